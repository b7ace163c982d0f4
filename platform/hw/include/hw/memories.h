#pragma once
// The board's persistent memories: the battery-backed SRAM and the NOR flash chip, each a file of
// the state directory mapped into the process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/power_gate.h"

namespace hw {

class MemoryJournal;

// How a memory file is opened. A missing file is made: written whole beside its place, synced and
// renamed into it, so that no start finds it half made; reserve: its whole size is reserved on the
// host's disk (posix_fallocate) when it is made, and again at each open for a file made sparse,
// so that writing the memory back never needs room the disk may not have. A file of another size
// than the memory's, an empty one included, is refused and never resized.
struct MemoryFileOptions {
    MemoryJournal* journal = nullptr;
    bool reserve = false;
};

// Battery-backed SRAM: sram.bin, read whole into the process's own memory (the file is never
// mapped). With a journal (the board's) every write passes the power gate, which hands the bytes
// stored to the journal (power_gate::stored), and the file changes only at the journal's
// checkpoints (writeBack), so the host never holds a write of it that is not in the journal before
// it. Alone (tests) the file takes what changed at each sync.
class Sram {
public:
    Sram() = default;
    ~Sram();
    Sram(const Sram&) = delete;
    Sram& operator=(const Sram&) = delete;
    // Maps the file, creating it when missing; false with a message on failure, and when the file
    // has another size.
    bool open(const std::string& path, std::uint32_t size, std::string* error, const MemoryFileOptions& options = {});
    std::uint8_t* data() const { return data_; }
    std::uint32_t size() const { return size_; }
    // The file was made by this open (a new memory); its whole size is reserved on the disk.
    bool created() const { return created_; }
    bool reserved() const { return reserved_; }
    // Bytes written other than through the power gate (the bus window): journalled as well.
    void noteWritten(std::uint32_t offset, std::uint32_t length);
    // A journal record put back at start.
    void apply(std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length, std::uint8_t fill);
    // With a journal, a checkpoint's steps: the pages that differ from the file into it, then the
    // file on the disk.
    bool writeBack();
    bool syncBack();
    // Alone: what changed into the file and on the disk. With a journal its checkpoint does it.
    void sync();

private:
    static void observe(const std::uint8_t* cells, std::uint32_t length);
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    int fd_ = -1;
    bool created_ = false;
    bool reserved_ = false;
    MemoryJournal* journal_ = nullptr;
    std::vector<std::uint8_t> onDisk_;  // what the file holds, as read or last written back
};

// Thrown by a simulated memory when a test's power cut falls on a write; the same type for every
// memory (see base/power_gate.h, through which each write passes first).
using PowerCut = power_gate::PowerCut;

// NOR flash chip at bus address 0xF8000000 with NOR rules: erase sets a 128 KiB sector to 0xFF,
// programming can only clear bits. nor.bin holds the bitwise complement of the chip, so that a
// sparse (all-zero) file is an erased chip. Words are 16 bits, the even byte the high byte.
using NorImageProgram = std::function<void(std::uint32_t address, const void* bytes, std::uint32_t length)>;
// What the factory programs into a new, erased chip of chipBytes, through `program`.
using NorImageFill = std::function<void(std::uint32_t chipBytes, const NorImageProgram& program)>;

class NorFlash {
public:
    static constexpr std::uint32_t kBase = 0xF8000000u;
    static constexpr std::uint32_t kSectorSize = 0x20000u;

    NorFlash() = default;
    ~NorFlash();
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;
    // Opens nor.bin as Sram::open opens its file (with a journal each program and erase is
    // appended to it, in the order the chip took them). A new (created) file first gets fillNew's
    // contents, written at bus addresses.
    bool open(const std::string& path, std::uint32_t size, std::string* error, const NorImageFill& fillNew = {},
              const MemoryFileOptions& options = {});
    std::uint32_t size() const { return size_; }
    bool created() const { return created_; }
    bool reserved() const { return reserved_; }
    bool contains(std::uint32_t address, std::uint32_t length) const;

    // Reads length bytes from a bus address; false when outside the chip.
    bool read(std::uint32_t address, void* out, std::uint32_t length) const;
    std::uint16_t readWord(std::uint32_t address) const;
    // Programs one word at an even address: the cells become old AND value. False (the cells still
    // programmed as far as NOR allows) when the result differs from value, i.e. some bit would have
    // had to go from 0 to 1, or when the address is outside the chip.
    bool programWord(std::uint32_t address, std::uint16_t value);
    // Programs bytes from an even address in bus order (an odd tail pairs with 0xFF); false at the
    // first word that did not take.
    bool program(std::uint32_t address, const void* bytes, std::uint32_t length);
    // Erases the sector holding the address; false outside the chip.
    bool eraseSector(std::uint32_t address);
    // Erase count of the sector holding the address (wear).
    std::uint32_t eraseCount(std::uint32_t address) const;
    // A journal record put back at start (chip offsets, cells as stored: complemented).
    void apply(std::uint32_t offset, const std::uint8_t* cells, std::uint32_t length, std::uint8_t fill);
    // Runs f with every write held back (a checkpoint: nothing may change while it writes back).
    void holdWrites(const std::function<void()>& f);
    // Inside holdWrites (with a journal: a checkpoint's steps): the pages written since the last
    // write-back into the file; then the file on the disk.
    bool writeBackHeld();
    bool syncBack();
    // Alone: the pages written into the file and on the disk. With a journal its checkpoint does it.
    void sync();

    // Fault injection for tests. A bad sector fails every erase and program. Every write also
    // passes the power gate ("nor", chip offset), which may tear it (a power cut), fail or drop it.
    void setBadSector(std::uint32_t address, bool bad);

private:
    bool writeAllowed(std::uint32_t sector) const { return !bad_[sector]; }  // lock held
    // Whether [offset, offset + length) is read from memory rather than through the file; the pages
    // it covers are counted as read, and one read often enough is taken into memory (lock held).
    bool inMemory(std::uint32_t offset, std::uint32_t length) const;
    // A page into memory as the file holds it (lock held).
    void loadPage(std::uint32_t page) const;
    // The cells are about to change: in memory from now on (as the file holds them, but the pages
    // that change whole and are overwritten), written back with the next write-back (lock held).
    void changing(std::uint32_t offset, std::uint32_t length, bool overwritten = false);
    void journal(std::uint32_t offset, std::uint32_t length);  // the cells as they are now (lock held)

    // The chip's cells (complemented) in the process's own memory: a page is taken from the file
    // when it is first written or read often; the file is never mapped.
    std::uint8_t* cells_ = nullptr;
    int fd_ = -1;
    static constexpr std::uint32_t kPageSize = 4096;
    static constexpr std::uint8_t kInMemory = 64;
    // Reads of each page through the file; kInMemory once the page is in memory.
    mutable std::vector<std::uint8_t> pageReads_;
    std::uint32_t size_ = 0;
    bool created_ = false;
    bool reserved_ = false;
    std::vector<std::uint32_t> erases_;
    std::vector<bool> bad_;
    MemoryJournal* journal_ = nullptr;
    std::vector<bool> dirtyPages_;  // changed since the last write-back
    mutable std::mutex lock_;
};

}  // namespace hw
