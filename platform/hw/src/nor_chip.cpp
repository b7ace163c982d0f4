/*
 * Emulates the command interface of a NOR flash chip over an array of cells: writes drive a state
 * machine, and reads return the array, identity words, CFI words or status bits according to its
 * mode. Bus accesses narrow to read16 and write16, which take the lock and then rely on helpers
 * that expect it held. Erase progress is kept apart from the command mode, so that a suspended
 * erase can coexist with reading and programming elsewhere. No timer runs: an erase ends when a
 * later access finds its time used up.
 */
#include "hw/nor_chip.h"

#include <algorithm>
#include <utility>

#include "hw/regs/nor_flash.h"
#include "kernel/clock.h"

namespace hw {
namespace {

namespace nor = regs::nor;

std::uint16_t defaultDevice2(std::uint32_t size) {
    switch (size) {
        case 32u << 20: return nor::kDeviceId2_32MiB;
        case 64u << 20: return nor::kDeviceId2_64MiB;
        case 128u << 20: return nor::kDeviceId2_128MiB;
        default: return 0;
    }
}

// The offset counts bytes while unlock addresses count 16-bit words, hence the shift: byte offset
// 0xAAA is word 0x555. The mask drops the upper address bits before the comparison.
bool isUnlockWord(std::uint32_t offset, std::uint32_t word) {
    return ((offset >> 1) & nor::kUnlockAddressMask) == word;
}
// Rounds down, and gives 0 for both 0 and 1. A 64 MiB chip gives 26, the exponent cfiWord reports
// as the device size.
std::uint32_t log2(std::uint32_t v) {
    std::uint32_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

}  // namespace

NorChip::NorChip(NorFlash& cells)
    : cells_(cells),
      ids_{nor::kManufacturerNumonyx, nor::kDeviceId1, defaultDevice2(cells.size()), nor::kDeviceId3, true} {}

void NorChip::setIds(const NorChipIds& ids) {
    std::lock_guard<std::mutex> guard(lock_);
    ids_ = ids;
}

NorChipIds NorChip::ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ids_;
}

// Takes effect at the next startErase, which copies it; an erase already begun keeps the time it
// has left.
void NorChip::setEraseTimeNs(std::uint64_t ns) {
    std::lock_guard<std::mutex> guard(lock_);
    eraseTimeNs_ = ns;
}

// The key is an even byte offset from the base, the same form programWord looks up, so either byte
// address of a word names it. A zero mask removes the entry.
void NorChip::setStuckBits(std::uint32_t busAddress, std::uint16_t mask) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint32_t word = (busAddress - NorFlash::kBase) & ~1u;
    if (mask == 0) {
        stuck_.erase(word);
    } else {
        stuck_[word] = mask;
    }
}

// Reaches an erase already running, since eraseDone tests the flag on each call. The clock is not
// held meanwhile: once the flag is cleared, the time that passed counts.
void NorChip::setEraseHangs(bool hangs) {
    std::lock_guard<std::mutex> guard(lock_);
    eraseHangs_ = hangs;
}

// True for a suspended erase too, and for one whose time is up until a bus access notices it
// through eraseDone.
bool NorChip::eraseInProgress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return erase_ != Erase::None;
}

bool NorChip::eraseSuspended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return erase_ == Erase::Suspended;
}

std::uint32_t NorChip::writeBufferBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bufferBytesLocked();
}

// The caller holds lock_. The size follows the ids, so setIds also changes which counts and
// windows command accepts.
std::uint32_t NorChip::bufferBytesLocked() const {
    if (ids_.manufacturer == nor::kManufacturerNumonyx) return 512;
    if (ids_.manufacturer == nor::kManufacturerSpansion && ids_.device2 == nor::kDeviceId2_128MiB) return 512;
    return 64;
}

// The bus is big-endian: the lower address supplies the high half of a 32-bit read, and an even
// byte address the high byte of its word. A 32-bit read is two chip reads, so in a status mode it
// flips the toggle bits twice.
std::uint32_t NorChip::busRead(std::uint32_t offset, int width) {
    if (width == 4)
        return static_cast<std::uint32_t>(read16(NorFlash::kBase + offset)) << 16 |
               read16(NorFlash::kBase + offset + 2);
    const std::uint16_t word = read16(NorFlash::kBase + (offset & ~1u));
    if (width == 1) return (offset & 1u) != 0 ? (word & 0xFFu) : (word >> 8);
    return word;
}

// Writes of other widths are dropped and never reach the command state machine.
void NorChip::busWrite(std::uint32_t offset, std::uint32_t value, int width) {
    if (width == 2) write16(NorFlash::kBase + offset, static_cast<std::uint16_t>(value));
}

void NorChip::busReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
    {
        // The lock covers only the direct copy. It must be gone before the fallback, because
        // read16 takes it itself and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(lock_);
        const bool arrayMode = mode_ != Mode::Status && mode_ != Mode::Cfi && mode_ != Mode::Autoselect;
        // Tests the last byte, offset + length - 1, so a block that ends right at a sector
        // boundary does not touch the next sector. The check for zero length comes first, as the
        // subtraction would wrap at offset 0.
        const bool overlapsErase = length != 0 && eraseSector_ >= offset / nor::kSectorSize &&
                                   eraseSector_ <= (offset + length - 1) / nor::kSectorSize;
        const bool eraseAway = erase_ == Erase::None || (erase_ == Erase::Running && eraseDone()) ||
                               (erase_ == Erase::Suspended && !overlapsErase);
        if (length != 0 && arrayMode && eraseAway && cells_.read(NorFlash::kBase + offset, out, length)) return;
    }
    BusDevice::busReadBlock(offset, out, length);
}

bool NorChip::inEraseSector(std::uint32_t offset) const { return offset / nor::kSectorSize == eraseSector_; }

// Settles a running erase as a side effect, so callers must test erase_ before calling. With 500
// ns left at time 1000, a call at 1499 returns false and one at 1500 ends the erase. A failed or
// hanging erase does not end by time.
bool NorChip::eraseDone() {
    if (erase_ != Erase::Running || eraseHangs_ || eraseFailed_) return false;
    const std::uint64_t now = kernel::clockNowNs();
    if (now - eraseResumedAt_ < eraseRemainingNs_) return false;
    erase_ = Erase::None;
    return true;
}

std::uint16_t NorChip::read16(std::uint32_t busAddress) {
    const std::uint32_t offset = (busAddress - NorFlash::kBase) & ~1u;
    std::lock_guard<std::mutex> guard(lock_);
    // Status comes first, so a failed program or aborted buffer hides the array until it is reset.
    // The unfinished erase comes next and hides every sector, whereas a suspended one hides only
    // its own.
    if (mode_ == Mode::Status) return statusRead(offset);
    if (erase_ == Erase::Running && !eraseDone()) return statusRead(offset);
    if (erase_ == Erase::Suspended && inEraseSector(offset)) {
        toggle_ ^= 1;
        // DQ7 high with only DQ2 toggling tells a polling driver that the sector is suspended; a
        // running erase shows DQ7 low and DQ6 toggling.
        return static_cast<std::uint16_t>(nor::kDq7DataPolling | (toggle_ != 0 ? nor::kDq2SuspendToggle : 0));
    }
    if (mode_ == Mode::Cfi) return cfiWord(offset);
    if (mode_ == Mode::Autoselect) return identityWord(offset);
    return cells_.readWord(NorFlash::kBase + offset);
}

std::uint16_t NorChip::statusRead(std::uint32_t offset) {
    // Each status read flips the bit, so two reads in a row differ in DQ6, which is how software
    // sees that the chip has not returned to array data.
    toggle_ ^= 1;
    const std::uint16_t dq6 = toggle_ != 0 ? nor::kDq6Toggle : 0;
    if (mode_ == Mode::Status) {
        // DQ7 is the complement of that bit in the word written, so data polling does not mistake
        // the failure for a finished program.
        return static_cast<std::uint16_t>((~statusData_ & nor::kDq7DataPolling) | dq6 | statusExtra_);
    }
    // A running erase: DQ7 0, DQ3 set, DQ2 toggling in the erasing sector, DQ5 once it failed.
    std::uint16_t status = static_cast<std::uint16_t>(dq6 | nor::kDq3EraseTimer);
    if (inEraseSector(offset) && toggle_ != 0) status |= nor::kDq2SuspendToggle;
    if (eraseFailed_) status |= nor::kDq5Error;
    return status;
}

std::uint16_t NorChip::identityWord(std::uint32_t offset) const {
    switch ((offset >> 1) & 0xFF) {
        case nor::kIdManufacturerWord: return ids_.manufacturer;
        case nor::kIdDevice1Word: return ids_.device1;
        case nor::kIdDevice2Word: return ids_.device2;
        case nor::kIdDevice3Word: return ids_.device3;
        default: return 0;
    }
}

std::uint16_t NorChip::cfiWord(std::uint32_t offset) const {
    switch ((offset >> 1) & 0xFF) {
        case nor::kCfiQWord: return 'Q';
        case nor::kCfiRWord: return 'R';
        case nor::kCfiYWord: return 'Y';
        case nor::kCfiDeviceSizeWord: return static_cast<std::uint16_t>(log2(cells_.size()));
        case nor::kCfiWriteBufferWord: return 9;
        default: return 0;
    }
}

void NorChip::write16(std::uint32_t busAddress, std::uint16_t value) {
    const std::uint32_t offset = (busAddress - NorFlash::kBase) & ~1u;
    std::lock_guard<std::mutex> guard(lock_);
    if (erase_ == Erase::Running && !eraseDone()) {
        // A busy chip takes only the suspend command, or a reset once the erase has failed.
        if (value == nor::kEraseSuspend && !eraseFailed_ && !eraseHangs_) {
            // Only the time run since the last start or resume is taken off: 500 ns begun at 1000
            // and suspended at 1200 leaves 300. The clock is read again after eraseDone looked at
            // it, so the minimum keeps the unsigned subtraction from wrapping.
            eraseRemainingNs_ -= std::min(eraseRemainingNs_, kernel::clockNowNs() - eraseResumedAt_);
            erase_ = Erase::Suspended;
        } else if (value == nor::kEraseSuspend && eraseHangs_) {
            erase_ = Erase::Suspended;
        } else if (value == nor::kReadReset && eraseFailed_) {
            erase_ = Erase::None;
            eraseFailed_ = false;
            mode_ = Mode::Read;
        }
        return;
    }
    command(offset, value);
}

// Called with lock_ held and no erase running; a suspended one may be pending. Each write is one
// cycle, and mode_ remembers what the next is expected to be.
void NorChip::command(std::uint32_t offset, std::uint16_t value) {
    switch (mode_) {
        case Mode::Unlock1:
            if (isUnlockWord(offset, nor::kUnlock2Word) && value == nor::kUnlock2Data) {
                mode_ = Mode::Unlock2;
            } else {
                // A wrong second cycle drops the sequence and restores the mode it began in,
                // unless it was a reset.
                mode_ = value == nor::kReadReset ? Mode::Read : back_;
            }
            return;
        case Mode::Unlock2: unlocked(offset, value); return;
        case Mode::ProgramWord: programWord(offset, value); return;
        case Mode::BufferCount:
            // The cycle carries the number of words less one: a 512-byte buffer holds 256 words,
            // so 255 is the highest value accepted. The sum is 32 bits wide, so 0xFFFF does not
            // wrap to 0.
            if (offset / nor::kSectorSize != bufferSector_ || value + 1u > bufferBytesLocked() / 2) {
                fail(offset, value, nor::kDq1BufferAbort);
                return;
            }
            bufferLeft_ = value + 1u;
            clearBuffer();
            mode_ = Mode::BufferData;
            return;
        case Mode::BufferData:
            if (bufferLeft_ == 0) {
                if (value == nor::kBufferConfirm && offset / nor::kSectorSize == bufferSector_) {
                    programBuffer();
                } else {
                    fail(offset, value, nor::kDq1BufferAbort);
                }
                return;
            }
            if (bufferLoaded_ != 0 && offset / bufferBytesLocked() != bufferWindow_ / bufferBytesLocked()) {
                fail(offset, value, nor::kDq1BufferAbort);
                return;
            }
            // The first word fixes an aligned window that later words must share. With 512 bytes,
            // a first word at 0x1234 gives window 0x1200 and index 26; 0x13FE still fits, while
            // 0x1400 aborts.
            if (bufferLoaded_ == 0) bufferWindow_ = offset - offset % bufferBytesLocked();
            {
                const std::uint32_t word = (offset - bufferWindow_) / 2;
                // A word loaded twice keeps its last value and counts once here, though each write
                // uses up one of the announced cycles.
                if (!bufferHas_[word]) ++bufferLoaded_;
                bufferHas_[word] = true;
                bufferWords_[word] = value;
            }
            --bufferLeft_;
            return;
        case Mode::Status:
            if (value == nor::kReadReset) mode_ = Mode::Read;
            if (value == nor::kUnlock1Data && isUnlockWord(offset, nor::kUnlock1Word)) {
                // Makes unlocked accept nothing but a reset after this sequence, so a command
                // cannot slip past a pending failure.
                back_ = Mode::Status;
                mode_ = Mode::Unlock1;
            }
            return;
        case Mode::Read:
        case Mode::Cfi:
        case Mode::Autoselect:
            if (value == nor::kReadReset) {
                mode_ = Mode::Read;
                eraseSetup_ = false;
            } else if (value == nor::kCfiQuery && isUnlockWord(offset, nor::kCfiQueryWord) && ids_.answersCfi) {
                mode_ = Mode::Cfi;
            } else if (value == nor::kUnlock1Data && isUnlockWord(offset, nor::kUnlock1Word)) {
                back_ = mode_;
                mode_ = Mode::Unlock1;
            } else if (value == nor::kEraseResume && erase_ == Erase::Suspended && mode_ == Mode::Read) {
                // eraseRemainingNs_ already holds what suspension left, so only the starting time
                // is renewed.
                erase_ = Erase::Running;
                eraseResumedAt_ = kernel::clockNowNs();
            }
            return;
    }
}

void NorChip::unlocked(std::uint32_t offset, std::uint16_t value) {
    const bool suspended = erase_ == Erase::Suspended;
    // Set before the command is examined, so an unknown one falls back to reading the array.
    mode_ = Mode::Read;
    if (back_ == Mode::Status) {
        // Unlock, unlock, read/reset leaves a buffer abort.
        mode_ = value == nor::kReadReset ? Mode::Read : Mode::Status;
        return;
    }
    // An erase takes two unlock sequences, and this flag carries the setup from the first to the
    // second. It is cleared whatever command follows, so a stray one cancels the erase.
    if (eraseSetup_) {
        eraseSetup_ = false;
        if (value == nor::kSectorErase && !suspended) startErase(offset);
        return;
    }
    switch (value) {
        case nor::kAutoselect: mode_ = Mode::Autoselect; return;
        case nor::kWordProgram: mode_ = Mode::ProgramWord; return;
        case nor::kWriteToBuffer:
            bufferSector_ = offset / nor::kSectorSize;
            mode_ = Mode::BufferCount;
            return;
        case nor::kEraseSetup:
            if (!suspended) eraseSetup_ = true;
            return;
        default: return;
    }
}

// Leaves mode_ at Status on failure, which programBuffer relies on to stop.
void NorChip::programWord(std::uint32_t offset, std::uint16_t value) {
    mode_ = Mode::Read;
    if (erase_ == Erase::Suspended && inEraseSector(offset)) {
        fail(offset, value, nor::kDq5Error);
        return;
    }
    const auto stuck = stuck_.find(offset);
    const std::uint16_t mask = stuck == stuck_.end() ? 0 : stuck->second;
    // Stuck bits stay 1 in the cells, and the program fails if the data wanted any of them 0. With
    // mask 0x0004, 0x1230 is stored as 0x1234 at best and fails, while 0x1234 itself passes.
    const bool ok = cells_.programWord(NorFlash::kBase + offset, static_cast<std::uint16_t>(value | mask));
    if (!ok || (value & mask) != mask) fail(offset, value, nor::kDq5Error);
}

std::vector<std::uint32_t> NorChip::takeBufferLog() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(bufferLog_, {});
}

void NorChip::clearBuffer() {
    // The old words stay in bufferWords_; they are ignored because bufferHas_ decides which count.
    bufferHas_.fill(false);
    bufferLoaded_ = 0;
}

void NorChip::programBuffer() {
    mode_ = Mode::Read;
    // Logged before programming, so a buffer that fails partway is counted too.
    bufferLog_.push_back(bufferLoaded_);
    std::uint32_t last = 0;  // the word at the highest address, which the chip reports against
    for (std::uint32_t word = 0; word < kMaxBufferWords; ++word) {
        if (bufferHas_[word]) last = word;
    }
    for (std::uint32_t word = 0; word < kMaxBufferWords; ++word) {
        if (!bufferHas_[word]) continue;
        programWord(bufferWindow_ + 2 * word, bufferWords_[word]);
        if (mode_ == Mode::Status) {
            // fail recorded the word that went wrong, but DQ7 must be judged against the last one.
            // Words programmed before the failure stay in the cells, and the rest are skipped.
            statusData_ = bufferWords_[last];
            return;
        }
    }
}

void NorChip::startErase(std::uint32_t offset) {
    eraseSector_ = offset / nor::kSectorSize;
    eraseRemainingNs_ = eraseTimeNs_;
    eraseResumedAt_ = kernel::clockNowNs();
    // The cells are erased at once, and the running state merely hides them until the time is up.
    // A failure stays in the running state with DQ5 set until a reset.
    eraseFailed_ = !cells_.eraseSector(NorFlash::kBase + eraseSector_ * nor::kSectorSize);
    erase_ = Erase::Running;
}

// The status stays until a reset, either plain or after an unlock sequence, and reads the same at
// every address, so the offset is not kept.
void NorChip::fail(std::uint32_t offset, std::uint16_t data, std::uint16_t extra) {
    (void)offset;
    mode_ = Mode::Status;
    statusData_ = data;
    statusExtra_ = extra;
}

}  // namespace hw
