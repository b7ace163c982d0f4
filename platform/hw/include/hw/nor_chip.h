#pragma once
// The NOR flash chip as the bus sees it: a 16-bit command state machine (unlock cycles, CFI query,
// autoselect, word and buffer programming, sector erase with suspend and resume) over the cells of
// a NorFlash image. Programming is immediate; a sector erase takes eraseTimeNs of kernel-clock
// time, during which reads return status (DQ7 0, DQ6 toggling, DQ2 toggling in the erasing sector)
// and, once suspended, array data outside the erasing sector. Failures (a bit that would have to
// go from 0 to 1, a bad sector, a stuck bit) leave the chip showing DQ5 until a read/reset command.
//
// Fault injection stays on the NorFlash underneath: bad sectors and power cuts apply to every
// word this chip programs and every sector it erases.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "hw/bus.h"
#include "hw/memories.h"

namespace hw {

struct NorChipIds {
    std::uint16_t manufacturer;
    std::uint16_t device1;
    std::uint16_t device2;
    std::uint16_t device3;
    bool answersCfi;
};

class NorChip : public BusDevice {
public:
    explicit NorChip(NorFlash& cells);

    std::uint16_t read16(std::uint32_t busAddress);
    void write16(std::uint32_t busAddress, std::uint16_t value);
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;
    // In array mode, away from a running or suspended erase, a run is read from the cells at once.
    void busReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t length) override;

    // The identification the chip answers with; by default a Numonyx part of the image's size.
    void setIds(const NorChipIds& ids);
    NorChipIds ids() const;
    void setEraseTimeNs(std::uint64_t ns);
    // Bits of the word at the address that stay 1 whatever is programmed (0 clears the fault).
    void setStuckBits(std::uint32_t busAddress, std::uint16_t mask);
    // An erase that never completes (the chip hangs busy) in the sector holding the address.
    void setEraseHangs(bool hangs);
    bool eraseInProgress() const;
    bool eraseSuspended() const;
    std::uint32_t writeBufferBytes() const;
    // Word counts of the buffer programs confirmed since the last call (oldest first).
    std::vector<std::uint32_t> takeBufferLog();
    NorFlash& cells() { return cells_; }

private:
    enum class Mode { Read, Cfi, Autoselect, Unlock1, Unlock2, ProgramWord, BufferCount, BufferData, Status };
    enum class Erase { None, Running, Suspended };

    std::uint16_t statusRead(std::uint32_t offset);
    void command(std::uint32_t offset, std::uint16_t value);
    void unlocked(std::uint32_t offset, std::uint16_t value);
    void programWord(std::uint32_t offset, std::uint16_t value);
    void programBuffer();
    void startErase(std::uint32_t offset);
    void fail(std::uint32_t offset, std::uint16_t data, std::uint16_t extra);
    bool eraseDone();
    std::uint16_t identityWord(std::uint32_t offset) const;
    std::uint16_t cfiWord(std::uint32_t offset) const;
    std::uint16_t baseMode() const;  // what a read/reset returns to
    bool inEraseSector(std::uint32_t offset) const;
    std::uint32_t bufferBytesLocked() const;
    void clearBuffer();

    NorFlash& cells_;
    NorChipIds ids_;
    mutable std::mutex lock_;
    Mode mode_ = Mode::Read;
    Mode back_ = Mode::Read;  // the mode an unlock sequence started from
    bool eraseSetup_ = false;
    Erase erase_ = Erase::None;
    std::uint32_t eraseSector_ = 0;
    std::uint64_t eraseRemainingNs_ = 0;
    std::uint64_t eraseResumedAt_ = 0;
    std::uint64_t eraseTimeNs_ = 250'000'000u;
    bool eraseHangs_ = false;
    bool eraseFailed_ = false;
    std::uint16_t toggle_ = 0;  // flips DQ6 (and DQ2) on every status read
    // Buffer programming.
    std::uint32_t bufferSector_ = 0;
    std::uint32_t bufferLeft_ = 0;
    // The words loaded, by place in the buffer's window (a word loaded again replaces its value):
    // fixed storage, since every buffer program of a drive fills one.
    static constexpr std::uint32_t kMaxBufferWords = 256;
    std::uint32_t bufferWindow_ = 0;  // chip offset of the window's first byte
    std::uint32_t bufferLoaded_ = 0;  // distinct words loaded
    std::array<std::uint16_t, kMaxBufferWords> bufferWords_{};
    std::array<bool, kMaxBufferWords> bufferHas_{};
    std::vector<std::uint32_t> bufferLog_;
    // Status mode after a failure: DQ7 complemented data, DQ5 (and DQ1 for a buffer abort).
    std::uint16_t statusData_ = 0;
    std::uint16_t statusExtra_ = 0;
    std::map<std::uint32_t, std::uint16_t> stuck_;
};

}  // namespace hw
