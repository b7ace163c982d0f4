/*
 * Locates the FPGA on PCI and turns the base addresses in its configuration space into register
 * windows, changes its output byte, and creates drivers' semaphores on first use. The last two
 * hold the interrupt lock from their read to their write, so no other user can slip in between.
 */
#include "fpga_access.h"

#include "hw/pci.h"
#include "hw/regs/fpga.h"
#include "kernel/kernel.h"

namespace board {

using namespace hw::regs::fpga;

// Either pointer may be null when only one window is wanted, but both bases must still be
// readable. Nothing is stored unless every read succeeded.
bool fpgaFind(FpgaSpiWindow* spiWindow, FpgaControlWindow* controlWindow) {
    int bus = 0, device = 0, function = 0;
    std::uint32_t spi = 0, control = 0;
    if (hw::pciFindDevice(kPciVendorId, kPciDeviceId, 0, &bus, &device, &function) != 0 ||
        hw::pciConfigInLong(bus, device, kPciFunctionSpi, kPciWindowBase, &spi) != 0 ||
        hw::pciConfigInLong(bus, device, kPciFunctionControl, kPciWindowBase, &control) != 0) {
        return false;
    }
    if (spiWindow != nullptr) *spiWindow = FpgaSpiWindow::at(spi);
    if (controlWindow != nullptr) *controlWindow = FpgaControlWindow::at(control);
    return true;
}

bool fpgaFindBuffers(FpgaBufferWindow* buffers) {
    int bus = 0, device = 0, function = 0;
    std::uint32_t base = 0;
    if (hw::pciFindDevice(kPciVendorId, kPciDeviceId, 0, &bus, &device, &function) != 0 ||
        hw::pciConfigInLong(bus, device, kPciFunctionSpi, kPciBufferBase, &base) != 0) {
        return false;
    }
    *buffers = FpgaBufferWindow::at(base);
    return true;
}

std::uint8_t fpgaControlByteModify(FpgaControlWindow control, std::uint8_t clearBits, std::uint8_t setBits) {
    const int key = intLock();
    // Bits are cleared before others are set, so a bit named in both masks ends up set: 0x0F with
    // clear 0x03 and set 0x01 gives 0x0D.
    const auto value = static_cast<std::uint8_t>((hw::busRead8(control, Control::kOutputs) & ~clearBits) | setBits);
    hw::busWrite8(control, Control::kOutputs, value);
    const std::uint8_t readBack = hw::busRead8(control, Control::kOutputs);
    intUnlock(key);
    return readBack;
}

}  // namespace board

namespace board {

SEM_ID lazySemaphore(std::atomic<SEM_ID>& slot, bool mutex) {
    SEM_ID sem = slot.load();
    if (sem != nullptr) return sem;
    const int key = intLock();
    // Read again under the lock, since another task may have created the semaphore after the first
    // look.
    sem = slot.load();
    if (sem == nullptr) {
        sem = mutex ? semMCreate(SEM_Q_FIFO | SEM_INVERSION_SAFE) : semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        slot.store(sem);
    }
    intUnlock(key);
    return sem;
}

}  // namespace board
