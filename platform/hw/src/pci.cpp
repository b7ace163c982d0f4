/*
 * Answers PCI configuration lookups for one simulated FPGA at a fixed bus and slot, with two
 * functions. A search yields the location, which is then passed back to read registers; both fail
 * with -1 while the presence flag is cleared. The flag is atomic, so one thread may switch it
 * while others look up.
 */
#include "hw/pci.h"

#include <atomic>

#include "hw/regs/fpga.h"

namespace hw {
namespace {
constexpr int kFpgaBus = 0;
constexpr int kFpgaSlot = 0x11;
std::atomic<bool> g_fpgaPresent{true};
}  // namespace

// On failure the three output pointers are not written.
int pciFindDevice(int vendorId, int deviceId, int index, int* bus, int* device, int* function) {
    if (!g_fpgaPresent.load() || vendorId != regs::fpga::kPciVendorId || deviceId != regs::fpga::kPciDeviceId ||
        index < 0 || index > 1)
        return -1;
    *bus = kFpgaBus;
    *device = kFpgaSlot;
    *function = index;
    return 0;
}

int pciConfigInLong(int bus, int device, int function, int reg, std::uint32_t* value) {
    if (!g_fpgaPresent.load() || bus != kFpgaBus || device != kFpgaSlot || function < 0 || function > 1) return -1;
    using namespace regs::fpga;
    // A register not handled here reads 0 and still succeeds.
    if (reg == kPciIdRegister) {
        *value = static_cast<std::uint32_t>(kPciDeviceId) << 16 | static_cast<std::uint32_t>(kPciVendorId);
    } else if (reg == kPciWindowBase) {
        *value = function == kPciFunctionSpi ? kSpiWindowAddress : kControlWindowAddress;
    } else if (reg == kPciBufferBase && function == kPciFunctionSpi) {
        *value = kBufferWindowAddress;
    } else {
        *value = 0;
    }
    return 0;
}

void setFpgaPresent(bool present) { g_fpgaPresent.store(present); }

}  // namespace hw
