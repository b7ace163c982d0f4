/*
 * Emulates a memory controller and the windows that put its rules in front of each memory. A
 * window's single access first asks arrayAccess whether the controller takes it, then inBank
 * whether the bank reaches that far, and only then goes to the memory. The windows share the
 * controller's registers, so a register write changes how later memory accesses behave; the
 * controller's mutex guards them.
 */
#include "local_bus.h"

namespace hw {
namespace {

using namespace regs::lbc;

// What the boot ROM leaves: the flash on its general-purpose machine over 128 MiB, the SRAM on
// UPM A in a 2 MiB bank.
constexpr std::uint32_t kBr0AtBoot = kFlashBase | kBrPort16 | kBrMachineGpcm | kBrValid;
constexpr std::uint32_t kOr0AtBoot = kOrMask128MiB | kOr0FlashAttributes;
constexpr std::uint32_t kBr1AtBoot = kSramBase | kBrPort16 | kBrMachineUpmA | kBrValid;
constexpr std::uint32_t kOr1AtBoot = kOrMask2MiB;

// Width 1 gives 0xFF and width 2 gives 0xFFFF; width 4 is handled apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t onesOf(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1u; }

}  // namespace

LocalBus::LocalBus() {
    br_[kFlashChipSelect] = kBr0AtBoot;
    or_[kFlashChipSelect] = kOr0AtBoot;
    br_[kSramChipSelect] = kBr1AtBoot;
    or_[kSramChipSelect] = kOr1AtBoot;
}

std::uint32_t LocalBus::busRead(std::uint32_t offset, int) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int cs = 0; cs < kChipSelects; ++cs) {
        if (offset == Lbc::kBr[static_cast<std::uint32_t>(cs)].offset()) return br_[cs];
        if (offset == Lbc::kOr[static_cast<std::uint32_t>(cs)].offset()) return or_[cs];
    }
    if (offset == Lbc::kMamr.offset()) return mxmr_[0];
    if (offset == Lbc::kMbmr.offset()) return mxmr_[1];
    if (offset == Lbc::kMdr.offset()) return mdr_;
    return 0;
}

void LocalBus::busWrite(std::uint32_t offset, std::uint32_t value, int) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int cs = 0; cs < kChipSelects; ++cs) {
        if (offset == Lbc::kBr[static_cast<std::uint32_t>(cs)].offset()) br_[cs] = value;
        if (offset == Lbc::kOr[static_cast<std::uint32_t>(cs)].offset()) or_[cs] = value;
    }
    if (offset == Lbc::kMamr.offset()) mxmr_[0] = value;
    if (offset == Lbc::kMbmr.offset()) mxmr_[1] = value;
    if (offset == Lbc::kMdr.offset()) mdr_ = value;
}

bool LocalBus::inBank(int cs, std::uint32_t offset, std::uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    // The size is the inverted mask plus one: 0xFFE00000 gives 0x1FFFFF + 1, or 2 MiB. In 64 bits
    // a zero mask means 4 GiB instead of 0, and offset plus length cannot wrap.
    const std::uint64_t size = std::uint64_t{~(or_[cs] & kOrAddressMask)} + 1u;
    return std::uint64_t{offset} + length <= size;
}

bool LocalBus::arrayAccess(int cs) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint32_t machine = br_[cs] & kBrMachineMask;
    // Only a valid bank on UPM A or B can have its array written; other banks go on to the memory.
    if ((br_[cs] & kBrValid) == 0 || (machine != kBrMachineUpmA && machine != kBrMachineUpmB)) return false;
    std::uint32_t& mode = mxmr_[machine == kBrMachineUpmA ? 0 : 1];
    if ((mode & kMxmrOpMask) != kMxmrOpWriteArray) return false;
    const std::uint32_t address = mode & kMxmrAddressMask;
    upm_[machine == kBrMachineUpmA ? 0 : 1][address] = mdr_;
    // Only the address field advances, wrapping to 0 within its mask, so the mode stays set and
    // successive accesses fill successive words.
    mode = (mode & ~kMxmrAddressMask) | ((address + 1) & kMxmrAddressMask);
    return true;
}

std::uint32_t LocalBus::upmWord(int machine, int index) {
    std::lock_guard<std::mutex> guard(lock_);
    return upm_[machine][index];
}

std::uint32_t ChipSelectWindow::busRead(std::uint32_t offset, int width) {
    // The access was used up by the array, so the memory is not touched and the read gives 0.
    if (lbc_->arrayAccess(cs_)) return 0;
    // Past the end of the bank nothing answers, and the read returns all ones.
    return lbc_->inBank(cs_, offset, static_cast<std::uint32_t>(width)) ? memory_->busRead(offset, width)
                                                                        : onesOf(width);
}

void ChipSelectWindow::busWrite(std::uint32_t offset, std::uint32_t value, int width) {
    if (lbc_->arrayAccess(cs_)) return;
    if (lbc_->inBank(cs_, offset, static_cast<std::uint32_t>(width))) memory_->busWrite(offset, value, width);
}

void ChipSelectWindow::busReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
    // The whole block must fit in the bank to be handed over in one piece; otherwise the base
    // class's block read takes over.
    if (lbc_->inBank(cs_, offset, length)) {
        memory_->busReadBlock(offset, out, length);
    } else {
        BusDevice::busReadBlock(offset, out, length);
    }
}

std::uint32_t SramBus::busRead(std::uint32_t offset, int width) {
    std::uint32_t value = 0;
    // The lowest address supplies the most significant byte. The modulo is taken for each byte, so
    // an access across the end of the part continues at its start.
    for (int i = 0; i < width; ++i)
        value = value << 8 | sram_->data()[(offset + static_cast<std::uint32_t>(i)) % sram_->size()];
    return value;
}

void SramBus::busWrite(std::uint32_t offset, std::uint32_t value, int width) {
    // Runs from the last byte back, taking the low eight bits each time: 0x1234 puts 0x34 at
    // offset + 1 and 0x12 at offset. Each byte is noted separately because the addresses may wrap.
    for (int i = width - 1; i >= 0; --i) {
        const std::uint32_t at = (offset + static_cast<std::uint32_t>(i)) % sram_->size();
        sram_->data()[at] = static_cast<std::uint8_t>(value);
        sram_->noteWritten(at, 1);
        value >>= 8;
    }
}

}  // namespace hw
