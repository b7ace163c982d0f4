#pragma once
// The FPGA control window as mapped by the watchdog and power-fail initialisations.
#include "fpga_access.h"

namespace board {
FpgaControlWindow watchdogControlBase();
void watchdogSetControlBase(FpgaControlWindow control);
}  // namespace board
