#pragma once
// The simulated board's register bus. Drivers reach every on-chip peripheral and the FPGA through
// bus addresses, as on the target; the simulated devices behind them keep typed register values.
// Addresses are bus addresses, never dereferenced on the host. A driver names a register only
// through its device's map in hw/regs/<device>.h: the accessors take a typed register (and the
// window of the device instance, where the device has no fixed one), never a number.
#include <cstdint>

#include "hw/regs/reg.h"

namespace hw {

// One memory-mapped device. Offsets are relative to the device's base; width is 1, 2 or 4 bytes.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual std::uint32_t busRead(std::uint32_t offset, int width) = 0;
    virtual void busWrite(std::uint32_t offset, std::uint32_t value, int width) = 0;
    // Consecutive 16-bit reads from an even offset, the even byte of each word first: what length/2
    // width-2 reads would give. A memory overrides it to answer a run at once.
    virtual void busReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t length);
};

// Maps [base, base + size) to a device (the simulated board does this when it is built).
void busMap(std::uint32_t base, std::uint32_t size, BusDevice* device);
void busUnmapAll();

template <class D>
std::uint8_t busRead8(regs::Window<D> window, regs::Reg<1, D> reg);
template <class D>
std::uint16_t busRead16(regs::Window<D> window, regs::Reg<2, D> reg);
template <class D>
std::uint32_t busRead32(regs::Window<D> window, regs::Reg<4, D> reg);
template <class D>
void busWrite8(regs::Window<D> window, regs::Reg<1, D> reg, std::uint8_t value);
template <class D>
void busWrite16(regs::Window<D> window, regs::Reg<2, D> reg, std::uint16_t value);
template <class D>
void busWrite32(regs::Window<D> window, regs::Reg<4, D> reg, std::uint32_t value);
template <class D>
void busReadBlock(regs::Window<D> window, regs::Reg<2, D> first, std::uint8_t* out, std::uint32_t length);

// The untyped bus, reached only through the typed accessors.
class BusPort {
    static std::uint32_t read(std::uint32_t address, int width);
    static void write(std::uint32_t address, std::uint32_t value, int width);
    static void readBlock(std::uint32_t address, std::uint8_t* out, std::uint32_t length);

    template <class D>
    friend std::uint8_t busRead8(regs::Window<D>, regs::Reg<1, D>);
    template <class D>
    friend std::uint16_t busRead16(regs::Window<D>, regs::Reg<2, D>);
    template <class D>
    friend std::uint32_t busRead32(regs::Window<D>, regs::Reg<4, D>);
    template <class D>
    friend void busWrite8(regs::Window<D>, regs::Reg<1, D>, std::uint8_t);
    template <class D>
    friend void busWrite16(regs::Window<D>, regs::Reg<2, D>, std::uint16_t);
    template <class D>
    friend void busWrite32(regs::Window<D>, regs::Reg<4, D>, std::uint32_t);
    template <class D>
    friend void busReadBlock(regs::Window<D>, regs::Reg<2, D>, std::uint8_t*, std::uint32_t);
};

// Register access. An address no device answers reads as all ones and ignores writes (a bus error
// on the target), reported once on stderr.
template <class D>
std::uint8_t busRead8(regs::Window<D> window, regs::Reg<1, D> reg) {
    return static_cast<std::uint8_t>(BusPort::read(window.base() + reg.offset(), 1));
}
template <class D>
std::uint16_t busRead16(regs::Window<D> window, regs::Reg<2, D> reg) {
    return static_cast<std::uint16_t>(BusPort::read(window.base() + reg.offset(), 2));
}
template <class D>
std::uint32_t busRead32(regs::Window<D> window, regs::Reg<4, D> reg) {
    return BusPort::read(window.base() + reg.offset(), 4);
}
template <class D>
void busWrite8(regs::Window<D> window, regs::Reg<1, D> reg, std::uint8_t value) {
    BusPort::write(window.base() + reg.offset(), value, 1);
}
template <class D>
void busWrite16(regs::Window<D> window, regs::Reg<2, D> reg, std::uint16_t value) {
    BusPort::write(window.base() + reg.offset(), value, 2);
}
template <class D>
void busWrite32(regs::Window<D> window, regs::Reg<4, D> reg, std::uint32_t value) {
    BusPort::write(window.base() + reg.offset(), value, 4);
}
// length bytes of 16-bit words from the first register on (length even), as busRead16 one by one.
template <class D>
void busReadBlock(regs::Window<D> window, regs::Reg<2, D> first, std::uint8_t* out, std::uint32_t length) {
    BusPort::readBlock(window.base() + first.offset(), out, length);
}

// A device at one fixed place (its map names D::kWindow) needs no window.
template <class D>
std::uint8_t busRead8(regs::Reg<1, D> reg) {
    return busRead8(D::kWindow, reg);
}
template <class D>
std::uint16_t busRead16(regs::Reg<2, D> reg) {
    return busRead16(D::kWindow, reg);
}
template <class D>
std::uint32_t busRead32(regs::Reg<4, D> reg) {
    return busRead32(D::kWindow, reg);
}
template <class D>
void busWrite8(regs::Reg<1, D> reg, std::uint8_t value) {
    busWrite8(D::kWindow, reg, value);
}
template <class D>
void busWrite16(regs::Reg<2, D> reg, std::uint16_t value) {
    busWrite16(D::kWindow, reg, value);
}
template <class D>
void busWrite32(regs::Reg<4, D> reg, std::uint32_t value) {
    busWrite32(D::kWindow, reg, value);
}
template <class D>
void busReadBlock(regs::Reg<2, D> first, std::uint8_t* out, std::uint32_t length) {
    busReadBlock(D::kWindow, first, out, length);
}

}  // namespace hw
