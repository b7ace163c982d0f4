#pragma once
// The processor's local bus controller (offsets from immr::kLbc): the chip-select base and option
// registers, the user-programmable machines (UPM) and the chip-select windows of the board.
#include <cstdint>

#include "hw/regs/immr.h"
#include "hw/regs/reg.h"

namespace hw::regs::lbc {

constexpr int kChipSelects = 4;

struct Lbc {
    static constexpr Window<Lbc> kWindow = Window<Lbc>::at(immr::kBase + immr::kLbc);
    static constexpr RegArray<4, Lbc> kBr{0, 8, kChipSelects};  // base register, by chip select
    static constexpr RegArray<4, Lbc> kOr{4, 8, kChipSelects};  // option register, by chip select
    static constexpr Reg<4, Lbc> kMamr{0x70};                   // UPM A mode
    static constexpr Reg<4, Lbc> kMbmr{0x74};                   // UPM B mode
    static constexpr Reg<4, Lbc> kMdr{0x88};                    // UPM data, the word an array write stores
};

// Base register: bank address, port size, machine select, valid.
constexpr std::uint32_t kBrBaseMask = 0xFFFF8000u;
constexpr std::uint32_t kBrPort16 = 0x1000;
constexpr std::uint32_t kBrMachineMask = 0xE0;
constexpr std::uint32_t kBrMachineGpcm = 0x00;
constexpr std::uint32_t kBrMachineUpmA = 0x80;
constexpr std::uint32_t kBrMachineUpmB = 0xA0;
constexpr std::uint32_t kBrValid = 0x1;

// Option register: the bank's address mask (its size) and timing attributes.
constexpr std::uint32_t kOrAddressMask = 0xFFFF8000u;
constexpr std::uint32_t kOrAttributes = 0x7FFF;
constexpr std::uint32_t kOrMask128MiB = 0xF8000000u;
constexpr std::uint32_t kOrMask4MiB = 0xFFC00000u;
constexpr std::uint32_t kOrMask2MiB = 0xFFE00000u;
constexpr std::uint32_t kOr0FlashAttributes = 0x100;

// UPM mode register: operation (an access to the bank then writes the array word MDR at the
// address field, which counts up), and the array address.
constexpr std::uint32_t kMxmrKeep = 0xCFFFFFC0u;
constexpr std::uint32_t kMxmrOpMask = 0x30000000u;
constexpr std::uint32_t kMxmrOpNormal = 0x00000000u;
constexpr std::uint32_t kMxmrOpWriteArray = 0x10000000u;
constexpr std::uint32_t kMxmrAddressMask = 0x3F;
constexpr int kUpmWords = 64;
constexpr std::uint32_t kMbmrFlash = 0x083C0000u;

// Chip-select windows of this board: 0 the NOR flash, 1 the battery-backed SRAM (2 or 4 MiB, fitted
// in a 4 MiB window whose upper half aliases a 2 MiB part).
constexpr int kFlashChipSelect = 0;
constexpr std::uint32_t kFlashBase = 0xF8000000u;
constexpr int kSramChipSelect = 1;
constexpr std::uint32_t kSramBase = 0x20000000u;
constexpr std::uint32_t kSramWindow = 0x400000u;

// The bytes of a chip-select bank that the board touches: the first (an access to it runs a UPM
// pattern) and, in the SRAM bank, the first byte a 2 MiB part aliases.
struct Bank {
    static constexpr Window<Bank> kFlash = Window<Bank>::at(kFlashBase);
    static constexpr Window<Bank> kSram = Window<Bank>::at(kSramBase);
    static constexpr Reg<1, Bank> kFirstByte{0};
    static constexpr Reg<1, Bank> kSramProbe{0x200000u};
};

}  // namespace hw::regs::lbc
