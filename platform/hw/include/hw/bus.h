#pragma once
// The simulated board's register bus. Drivers reach every on-chip peripheral and the FPGA through
// bus addresses, as on the target; the simulated devices behind them keep typed register values.
// Addresses are bus addresses, never dereferenced on the host; each device's registers are named in
// hw/regs/<device>.h.
#include <cstdint>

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

// Register access. An address no device answers reads as all ones and ignores writes (a bus error
// on the target), reported once on stderr.
std::uint8_t busRead8(std::uint32_t address);
std::uint16_t busRead16(std::uint32_t address);
std::uint32_t busRead32(std::uint32_t address);
// length bytes of 16-bit words from an even address (length even), as busRead16 one by one.
void busReadBlock(std::uint32_t address, std::uint8_t* out, std::uint32_t length);
void busWrite8(std::uint32_t address, std::uint8_t value);
void busWrite16(std::uint32_t address, std::uint16_t value);
void busWrite32(std::uint32_t address, std::uint32_t value);

}  // namespace hw
