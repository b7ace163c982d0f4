#pragma once
// The processor core's own registers that the board's first initialisation sets: special-purpose
// registers by number, and the machine state register's bits.
#include <cstdint>

namespace hw::regs::e300 {

constexpr int kSprHid0 = 1008;
constexpr int kSprHid2 = 1011;
constexpr std::uint32_t kHid0AtInit = 0x80000000u;
constexpr std::uint32_t kHid2AtInit = 0x04E00000u;  // ORed in
constexpr std::uint32_t kMsrRecoverable = 0x2;

}  // namespace hw::regs::e300
