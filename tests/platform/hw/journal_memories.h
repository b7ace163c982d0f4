/*
 * Builds both memories on a shared journal in a given directory and replays what the journal
 * holds, so constructing Memories again on that directory acts as a restart. Tests change the RAM
 * through sramWrite, carry changes to the memory files with checkpoint, and inspect or damage
 * files with the byte helpers. The journal must outlive both memories, which are given its
 * address.
 */
#pragma once
// A battery-backed RAM and a NOR flash on one journal, as the board holds them, for the journal's
// tests; and the state directory's files as bytes.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/memories.h"
#include "memory_journal.h"

namespace journaltest {

using hw::MemoryJournal;

constexpr std::uint32_t kSramSize = 64u << 10;
constexpr std::uint32_t kNorSize = 32u << 20;
constexpr std::uint32_t kBase = hw::NorFlash::kBase;

// Reopening replays the journal into the files as the board's start does.
struct Memories {
    // The memories are opened before the replay because its callback applies the records to them.
    // EXPECT is used since ASSERT cannot return from a constructor.
    explicit Memories(const std::string& dir, bool reserve = false, std::uint32_t capacity = 1u << 20) {
        std::string error;
        EXPECT_TRUE(journal.open(dir + "/memories.journal", capacity, reserve, &error)) << error;
        EXPECT_TRUE(sram.open(dir + "/sram.bin", kSramSize, &error, {&journal, reserve})) << error;
        EXPECT_TRUE(nor.open(dir + "/nor.bin", kNorSize, &error, {}, {&journal, reserve})) << error;
        found = journal.replay(
            [this](MemoryJournal::Device device, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length,
                   std::uint8_t fill) {
                if (device == MemoryJournal::kSram) {
                    sram.apply(offset, bytes, length, fill);
                } else {
                    nor.apply(offset, bytes, length, fill);
                }
            },
            {kSramSize, kNorSize, {}});
    }
    // The flash's writes are held throughout, as writeBackHeld expects. A failed RAM step skips
    // the flash's, and the checkpoint's result is returned.
    bool checkpoint() {
        bool ok = false;
        nor.holdWrites([&] {
            ok = journal.checkpoint({[&] { return sram.writeBack() && nor.writeBackHeld(); },
                                     [&] { return sram.syncBack() && nor.syncBack(); }});
        });
        return ok;
    }
    // data() is raw memory, so the changed range has to be reported separately, after the store.
    void sramWrite(std::uint32_t offset, std::uint8_t value) {
        sram.data()[offset] = value;
        sram.noteWritten(offset, 1);
    }
    MemoryJournal journal;
    hw::Sram sram;
    hw::NorFlash nor;
    hw::journal::Replay found;
};

// Opened at its end to learn the size; a missing file gives an empty vector.
inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Opening for both reading and writing keeps the other bytes and does not create a missing file.
inline void putBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace journaltest
