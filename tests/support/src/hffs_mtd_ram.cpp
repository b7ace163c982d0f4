#include "testsupport/hffs_mtd_ram.h"

#include <algorithm>
#include <cstring>

#include "hffs/hffs_services.h"
#include "kernel/kernel.h"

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
    valid_ = cells_.size() == std::size_t{blockSize_} * blockCount_ && blockSize_ > 0;
}

bool HffsMtdRam::inRange(u32 address, u32 length) const { return std::size_t{address} + length <= cells_.size(); }

bool HffsMtdRam::countdown(u64& n) {
    if (n == 0) return false;
    return --n == 0;
}

bool HffsMtdRam::countOperation() {
    ++operations_;
    if (cutTask_ != ERROR && taskIdSelf() != cutTask_) return false;
    return countdown(cutIn_);
}

void HffsMtdRam::cut() {
    // Only the test's own thread unwinds; a task (the collector) just sees a dead medium.
    if (taskIdSelf() == 0) throw HffsPowerCut{operations()};
}

HffsStatus HffsMtdRam::readBytes(u32 address, u32 length, u8* buffer) {
    if (!valid_) return hffsNoFlash;
    HffsSema4Guard guard(lock_);
    if (dead_ || !inRange(address, length)) return hffsReadFailed;
    std::memcpy(buffer, cells_.data() + address, length);
    return hffsOk;
}

void HffsMtdRam::program(u32 address, const u8* data, u32 length, bool* illegal) {
    for (u32 i = 0; i < length; ++i) {
        u8& cell = cells_[std::size_t{address} + i];
        if ((data[i] & ~cell) != 0) *illegal = true;
        cell &= data[i];
    }
}

HffsStatus HffsMtdRam::write(const u8* buffer, u32 address, u32 length, bool verify) {
    if (!valid_) return hffsNoFlash;
    bool cutNow = false;
    bool failed = false;
    {
        HffsSema4Guard guard(lock_);
        if (dead_ || !inRange(address, length)) {
            failed = true;
        } else if (countOperation()) {
            // Keep the first cutUnits_ atomic units of the write.
            const u32 unit = atomicWriteAlignSize_ == 0 ? 1 : atomicWriteAlignSize_;
            u32 keep = 0;
            for (u32 n = 0; n < cutUnits_ && keep < length; ++n)
                keep = std::min(length, (address + keep) / unit * unit + unit - address);
            bool illegal = false;
            program(address, buffer, keep, &illegal);
            dead_ = true;
            cutNow = true;
        } else if (countdown(failWrite_)) {
            std::snprintf(errorText_, sizeof errorText_, "RAM flash write failed at %08lX",
                          static_cast<unsigned long>(address));
            reported_ = false;
            failed = true;
        } else {
            bool illegal = false;
            program(address, buffer, length, &illegal);
            if (illegal) ++illegal_;
            const bool verifyFault = verify && countdown(failVerify_);
            if (verify && (illegal || verifyFault)) {
                std::snprintf(errorText_, sizeof errorText_, "RAM flash verify failed at %08lX",
                              static_cast<unsigned long>(address));
                reported_ = false;
                failed = true;
            }
        }
    }
    if (cutNow) {
        cut();
        return hffsWriteFailed;
    }
    if (failed) {
        if (verify) hffs_CriticalError();
        return hffsWriteFailed;
    }
    return hffsOk;
}

HffsStatus HffsMtdRam::blockErase(u32 address) {
    if (!valid_) return hffsNoFlash;
    bool cutNow = false;
    {
        HffsSema4Guard guard(lock_);
        const u32 index = address / blockSize_;
        if (dead_ || index >= blockCount_) return hffsEraseFailed;
        if (countOperation()) {
            dead_ = true;
            cutNow = true;
        } else if (countdown(failErase_) || bad_[index]) {
            std::snprintf(errorText_, sizeof errorText_, "RAM flash erase failed at %08lX",
                          static_cast<unsigned long>(address));
            reported_ = false;
            return hffsEraseFailed;
        } else {
            std::fill_n(cells_.begin() + std::size_t{index} * blockSize_, blockSize_, u8{0xFF});
            ++erases_[index];
        }
    }
    if (cutNow) cut();
    return cutNow ? hffsEraseFailed : hffsOk;
}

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

void HffsMtdRam::poke(u32 address, const void* data, u32 length) {
    HffsSema4Guard guard(lock_);
    if (length > 0 && inRange(address, length)) std::memcpy(cells_.data() + address, data, length);
}

u8 HffsMtdRam::peek(u32 address) const {
    HffsSema4Guard guard(lock_);
    return inRange(address, 1) ? cells_[address] : u8{0};
}

u64 HffsMtdRam::operations() const {
    HffsSema4Guard guard(lock_);
    return operations_;
}

u32 HffsMtdRam::eraseCount(u32 blockIndex) const {
    HffsSema4Guard guard(lock_);
    return blockIndex < erases_.size() ? erases_[blockIndex] : 0;
}

u64 HffsMtdRam::illegalPrograms() const {
    HffsSema4Guard guard(lock_);
    return illegal_;
}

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
void HffsMtdRam::setBadBlock(u32 blockIndex, bool bad) {
    HffsSema4Guard guard(lock_);
    if (blockIndex < bad_.size()) bad_[blockIndex] = bad;
}
void HffsMtdRam::countCutsOnlyFor(TASK_ID task) {
    HffsSema4Guard guard(lock_);
    cutTask_ = task;
}

void HffsMtdRam::cutPowerAt(u64 n, u32 units) {
    HffsSema4Guard guard(lock_);
    cutIn_ = n;
    cutUnits_ = units;
}
void HffsMtdRam::clearPowerCut() {
    HffsSema4Guard guard(lock_);
    cutIn_ = 0;
    dead_ = false;
}
bool HffsMtdRam::powerIsCut() const {
    HffsSema4Guard guard(lock_);
    return dead_;
}
