#pragma once
// The FPGA control window as mapped by the watchdog and power-fail initialisations.
#include <cstdint>

namespace board {
std::uint32_t watchdogControlBase();
void watchdogSetControlBase(std::uint32_t base);
}  // namespace board
