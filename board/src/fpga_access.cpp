#include "fpga_access.h"

#include "hw/pci.h"
#include "hw/regs/fpga.h"
#include "kernel/kernel.h"

namespace board {

using namespace hw::regs::fpga;

bool fpgaFind(std::uint32_t* spiBase, std::uint32_t* controlBase) {
    int bus = 0, device = 0, function = 0;
    std::uint32_t spi = 0, control = 0;
    if (hw::pciFindDevice(kPciVendorId, kPciDeviceId, 0, &bus, &device, &function) != 0 ||
        hw::pciConfigInLong(bus, device, kPciFunctionSpi, kPciWindowBase, &spi) != 0 ||
        hw::pciConfigInLong(bus, device, kPciFunctionControl, kPciWindowBase, &control) != 0) {
        return false;
    }
    if (spiBase != nullptr) *spiBase = spi;
    if (controlBase != nullptr) *controlBase = control;
    return true;
}

bool fpgaFindBuffers(std::uint32_t* bufferBase) {
    int bus = 0, device = 0, function = 0;
    return hw::pciFindDevice(kPciVendorId, kPciDeviceId, 0, &bus, &device, &function) == 0 &&
           hw::pciConfigInLong(bus, device, kPciFunctionSpi, kPciBufferBase, bufferBase) == 0;
}

std::uint8_t fpgaControlByteModify(std::uint32_t controlBase, std::uint8_t clearBits, std::uint8_t setBits) {
    const int key = intLock();
    const auto value = static_cast<std::uint8_t>((hw::busRead8(controlBase + kControl) & ~clearBits) | setBits);
    hw::busWrite8(controlBase + kControl, value);
    const std::uint8_t readBack = hw::busRead8(controlBase + kControl);
    intUnlock(key);
    return readBack;
}

}  // namespace board

namespace board {

SEM_ID lazySemaphore(std::atomic<SEM_ID>& slot, bool mutex) {
    SEM_ID sem = slot.load();
    if (sem != nullptr) return sem;
    const int key = intLock();
    sem = slot.load();
    if (sem == nullptr) {
        sem = mutex ? semMCreate(SEM_Q_FIFO | SEM_INVERSION_SAFE) : semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        slot.store(sem);
    }
    intUnlock(key);
    return sem;
}

}  // namespace board
