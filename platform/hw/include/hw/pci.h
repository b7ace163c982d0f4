#pragma once
// The PCI configuration view of the board: the FPGA is a two-function device whose identity and
// configuration registers are in hw/regs/fpga.h.
#include <cstdint>

namespace hw {

// 0 (OK) with the location of the index-th function of that device, -1 when absent.
int pciFindDevice(int vendorId, int deviceId, int index, int* bus, int* device, int* function);
// 0 with the 32-bit configuration register, -1 for an unknown location.
int pciConfigInLong(int bus, int device, int function, int reg, std::uint32_t* value);

// Test input: the FPGA does not answer on PCI (a board fault).
void setFpgaPresent(bool present);

}  // namespace hw
