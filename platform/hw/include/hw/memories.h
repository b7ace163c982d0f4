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

// Battery-backed SRAM: sram.bin. Alone it is mapped shared, so a write is in the file without a
// copy step. With a journal (the board's), the process works on a private copy: every write passes
// the power gate, which hands the bytes stored to the journal (power_gate::stored), and the file
// changes only at the journal's checkpoints (writeBack), so the host never holds a write of it
// that is not in the journal before it.
class Sram {
public:
    Sram() = default;
    ~Sram();
    Sram(const Sram&) = delete;
    Sram& operator=(const Sram&) = delete;
    // Maps the file, creating it when missing or empty; false with a message on failure, and when
    // the file has another size (it is never resized).
    bool open(const std::string& path, std::uint32_t size, std::string* error, MemoryJournal* journal = nullptr);
    std::uint8_t* data() const { return data_; }
    std::uint32_t size() const { return size_; }
    // Bytes written other than through the power gate (the bus window): journalled as well.
    void noteWritten(std::uint32_t offset, std::uint32_t length);
    // A journal record put back at start.
    void apply(std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length, std::uint8_t fill);
    // With a journal: the whole image into the file and on the disk (a checkpoint's step).
    bool writeBack();
    // Alone: the mapping to the disk. With a journal the journal's checkpoint does it.
    void sync();

private:
    static void observe(const std::uint8_t* cells, std::uint32_t length);
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    int fd_ = -1;
    MemoryJournal* journal_ = nullptr;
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
    // Maps nor.bin as Sram::open maps its file (privately with a journal: each program and erase
    // is then appended to it, in the order the chip took them). A new (created) file first gets
    // fillNew's contents, written at bus addresses.
    bool open(const std::string& path, std::uint32_t size, std::string* error, const NorImageFill& fillNew = {},
              MemoryJournal* journal = nullptr);
    std::uint32_t size() const { return size_; }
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
    // With a journal, inside holdWrites: the pages written since the last write-back into the file
    // and on the disk.
    bool writeBackHeld();
    // Alone: the mapping to the disk.
    void sync();

    // Fault injection for tests. A bad sector fails every erase and program. Every write also
    // passes the power gate ("nor", chip offset), which may tear it (a power cut), fail or drop it.
    void setBadSector(std::uint32_t address, bool bad);

private:
    bool writeAllowed(std::uint32_t sector) const { return !bad_[sector]; }  // lock held
    // Whether [offset, offset + length) is read from the mapping rather than through the file; the
    // pages it covers are counted as read (lock held).
    bool readMapped(std::uint32_t offset, std::uint32_t length) const;
    void markMapped(std::uint32_t offset, std::uint32_t length);  // lock held
    // The cells changed: read from the mapping from now on, written back at the next checkpoint and
    // journalled (lock held).
    void changed(std::uint32_t offset, std::uint32_t length);
    void journal(std::uint32_t offset, std::uint32_t length);  // the cells as they are now (lock held)

    std::uint8_t* cells_ = nullptr;  // complemented
    int fd_ = -1;                    // the mapped file, for reads
    static constexpr std::uint32_t kPageSize = 4096;
    static constexpr std::uint8_t kMapped = 64;
    // Reads of each page through the file; kMapped once the page is in the mapping (written, or
    // read often enough that a fault costs less than further read calls).
    mutable std::vector<std::uint8_t> pageReads_;
    std::uint32_t size_ = 0;
    std::vector<std::uint32_t> erases_;
    std::vector<bool> bad_;
    MemoryJournal* journal_ = nullptr;
    std::vector<bool> dirtyPages_;  // with a journal: changed since the last write-back
    mutable std::mutex lock_;
};

}  // namespace hw
