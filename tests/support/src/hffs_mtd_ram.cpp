/*
 * Simulates a flash in RAM: erasing sets bytes to 0xFF and programming can only clear bits. Each
 * write or erase within range asks the power gate for a verdict, which lets it complete, tears it,
 * fails it or drops it silently; armed countdowns and bad blocks add failures of their own. One
 * lock guards the cells, counters and error text, and is released before a power cut or a critical
 * error is raised.
 */
#include "testsupport/hffs_mtd_ram.h"

#include <algorithm>
#include <cstring>

#include "base/power_gate.h"
#include "hffs/hffs_services.h"

HffsMtdRam::HffsMtdRam(HffsDriveServices* drive, const HffsMtdRamConfig& config)
    : HffsMtdRam(drive, config, std::vector<u8>(std::size_t{config.blockSize} * config.blockCount, 0xFF)) {}

HffsMtdRam::HffsMtdRam(HffsDriveServices* drive, const HffsMtdRamConfig& config, std::vector<u8> image)
    : HffsMtdBase(drive), cells_(std::move(image)), erases_(config.blockCount, 0), bad_(config.blockCount, false) {
    blockSize_ = config.blockSize;
    blockCount_ = config.blockCount;
    blockEraseLife_ = config.blockEraseLife;
    atomicWriteAlignSize_ = config.atomicWriteAlignSize;
    overwriteToZero_ = config.overwriteToZero;
    reentrantReads_ = config.reentrantReads;
    // An image of another size than the configured blocks leaves the flash invalid: reads, writes
    // and erases then return hffsNoFlash.
    valid_ = cells_.size() == std::size_t{blockSize_} * blockCount_ && blockSize_ > 0;
}

bool HffsMtdRam::inRange(u32 address, u32 length) const { return std::size_t{address} + length <= cells_.size(); }

// Zero means disarmed. Armed with 3, it returns false, false, then true, and is disarmed again.
bool HffsMtdRam::countdown(u64& n) {
    if (n == 0) return false;
    return --n == 0;
}

// Rounds a torn write down to units aligned on the flash, not on the write's start. With unit 8,
// address 4 and 9 bytes kept, the end 13 rounds to 8, so 4 bytes survive; with 3 kept, none do.
u32 HffsMtdRam::wholeUnits(u32 address, u32 length, u32 kept) const {
    if (atomicWriteAlignSize_ == 0) return std::min(kept, length);
    const u32 unit = atomicWriteAlignSize_;
    const u32 end = (address + std::min(kept, length)) / unit * unit;
    return end > address ? end - address : 0;
}

HffsStatus HffsMtdRam::readBytes(u32 address, u32 length, u8* buffer) {
    if (!valid_) return hffsNoFlash;
    HffsSema4Guard guard(lock_);
    ++reads_;
    if (!inRange(address, length)) return hffsReadFailed;
    std::memcpy(buffer, cells_.data() + address, length);
    return hffsOk;
}

void HffsMtdRam::program(u32 address, const u8* data, u32 length, bool* illegal) {
    for (u32 i = 0; i < length; ++i) {
        u8& cell = cells_[std::size_t{address} + i];
        // Illegal means setting a bit that is already clear: 0x3C over 0xF0 asks for 0x0C, and the
        // cell ends as 0x30. The flag is only ever set, so the caller must start it at false.
        if ((data[i] & ~cell) != 0) *illegal = true;
        cell &= data[i];
    }
}

HffsStatus HffsMtdRam::write(const u8* buffer, u32 address, u32 length, bool verify) {
    if (!valid_) return hffsNoFlash;
    bool torn = false;
    bool failed = false;
    {
        HffsSema4Guard guard(lock_);
        if (!inRange(address, length)) {
            // Out of range fails without counting an operation or leaving an error text.
            failed = true;
        } else {
            ++operations_;
            const power_gate::Verdict verdict = power_gate::write("hffs_ram", address, length);
            bool illegal = false;
            if (verdict.kind == power_gate::Verdict::Torn) {
                // Only whole atomic units of the kept bytes reach the cells.
                const u32 whole = wholeUnits(address, length, verdict.keep);
                program(address, buffer, whole, &illegal);
                // The byte after them half programmed: the flip's bits did not clear.
                if (verdict.flip != 0 && whole < length)
                    cells_[std::size_t{address} + whole] &= buffer[whole] | verdict.flip;
                torn = true;
            } else if (verdict.kind == power_gate::Verdict::Fail || countdown(failWrite_)) {
                std::snprintf(errorText_, sizeof errorText_, "RAM flash write failed at %08lX",
                              static_cast<unsigned long>(address));
                // Lets getErrorStrings() hand out this text once.
                reported_ = false;
                failed = true;
            } else if (verdict.kind == power_gate::Verdict::Whole) {
                program(address, buffer, length, &illegal);
                // Counted even without verify, though only a verifying write fails for it.
                if (illegal) ++illegal_;
                // Counts down only on verifying writes. The data is already in the cells when the
                // verify fails.
                const bool verifyFault = verify && countdown(failVerify_);
                if (verify && (illegal || verifyFault)) {
                    std::snprintf(errorText_, sizeof errorText_, "RAM flash verify failed at %08lX",
                                  static_cast<unsigned long>(address));
                    reported_ = false;
                    failed = true;
                }
            }
        }
    }
    if (torn) power_gate::cut();  // without the lock: the cut unwinds the caller
    if (failed) {
        if (verify) hffs_CriticalError();
        return hffsWriteFailed;
    }
    return hffsOk;
}

HffsStatus HffsMtdRam::blockErase(u32 address) {
    if (!valid_) return hffsNoFlash;
    {
        HffsSema4Guard guard(lock_);
        // Any address inside a block selects all of it.
        const u32 index = address / blockSize_;
        if (index >= blockCount_) return hffsEraseFailed;
        ++operations_;
        const power_gate::Verdict verdict = power_gate::write("hffs_ram", std::size_t{index} * blockSize_, blockSize_);
        // Reports success although the cells and the erase count stay as they were.
        if (verdict.kind == power_gate::Verdict::Dropped) return hffsOk;
        const bool torn = verdict.kind == power_gate::Verdict::Torn;
        // A torn erase does not advance the countdown; an erase of a bad block does.
        if (!torn && (verdict.kind == power_gate::Verdict::Fail || countdown(failErase_) || bad_[index])) {
            std::snprintf(errorText_, sizeof errorText_, "RAM flash erase failed at %08lX",
                          static_cast<unsigned long>(address));
            reported_ = false;
            return hffsEraseFailed;
        }
        // A torn erase blanks only the first kept bytes; the rest of the block keeps its old
        // content.
        std::fill_n(cells_.begin() + std::size_t{index} * blockSize_,
                    torn ? std::min(verdict.keep, blockSize_) : blockSize_, u8{0xFF});
        if (!torn) {
            ++erases_[index];
            return hffsOk;
        }
    }
    power_gate::cut();  // without the lock: the cut unwinds the caller
    return hffsEraseFailed;
}

// text1 must have room for kErrorTextSize bytes. Each error is handed out once, and a newer one
// replaces an error not yet fetched.
void HffsMtdRam::getErrorStrings(char* text1, char* text2) {
    HffsSema4Guard guard(lock_);
    text1[0] = '\0';
    text2[0] = '\0';
    if (reported_) return;
    std::memcpy(text1, errorText_, kErrorTextSize);
    reported_ = true;
}

std::vector<u8> HffsMtdRam::image() const {
    HffsSema4Guard guard(lock_);
    return cells_;
}

// Bypasses the power gate, the counters and the clear-only rule, so it can set bits; a range that
// does not fit is ignored.
void HffsMtdRam::poke(u32 address, const void* data, u32 length) {
    HffsSema4Guard guard(lock_);
    if (length > 0 && inRange(address, length)) std::memcpy(cells_.data() + address, data, length);
}

// Out of range gives 0, not the erased value 0xFF.
u8 HffsMtdRam::peek(u32 address) const {
    HffsSema4Guard guard(lock_);
    return inRange(address, 1) ? cells_[address] : u8{0};
}

u64 HffsMtdRam::operations() const {
    HffsSema4Guard guard(lock_);
    return operations_;
}

u64 HffsMtdRam::reads() const {
    HffsSema4Guard guard(lock_);
    return reads_;
}

u32 HffsMtdRam::eraseCount(u32 blockIndex) const {
    HffsSema4Guard guard(lock_);
    return blockIndex < erases_.size() ? erases_[blockIndex] : 0;
}

u64 HffsMtdRam::illegalPrograms() const {
    HffsSema4Guard guard(lock_);
    return illegal_;
}

// Counts from now: 1 fails the next write, 0 disarms. The same holds for the erase and verify
// counters.
void HffsMtdRam::failNthWrite(u64 n) {
    HffsSema4Guard guard(lock_);
    failWrite_ = n;
}
void HffsMtdRam::failNthErase(u64 n) {
    HffsSema4Guard guard(lock_);
    failErase_ = n;
}
void HffsMtdRam::failNthVerify(u64 n) {
    HffsSema4Guard guard(lock_);
    failVerify_ = n;
}
// A bad block only refuses to be erased; reads and writes do not look at the mark.
void HffsMtdRam::setBadBlock(u32 blockIndex, bool bad) {
    HffsSema4Guard guard(lock_);
    if (blockIndex < bad_.size()) bad_[blockIndex] = bad;
}
