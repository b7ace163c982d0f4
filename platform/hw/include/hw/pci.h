#pragma once
// The PCI configuration view of the board: the FPGA is a two-function device (vendor 0x4321,
// device 5810); register 0x10 of each function is its window base.
#include <cstdint>

namespace hw {

constexpr int kFpgaVendorId = 0x4321;
constexpr int kFpgaDeviceId = 5810;

// 0 (OK) with the location of the index-th function of that device, -1 when absent.
int pciFindDevice(int vendorId, int deviceId, int index, int* bus, int* device, int* function);
// 0 with the 32-bit configuration register, -1 for an unknown location.
int pciConfigInLong(int bus, int device, int function, int reg, std::uint32_t* value);

// Test input: the FPGA does not answer on PCI (a board fault).
void setFpgaPresent(bool present);

}  // namespace hw
