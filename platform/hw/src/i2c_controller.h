#pragma once
// The processor's I2C controller (master side, registers in hw/regs/i2c.h). Transfers complete at
// once; the status shows the completion flags, bus busy and the received acknowledge.
#include <cstdint>
#include <mutex>

#include "ds3231.h"
#include "hw/bus.h"
#include "hw/regs/i2c.h"

namespace hw {

class I2cController : public BusDevice {
public:
    explicit I2cController(I2cSlave* slave) : slave_(slave) {}
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;

private:
    void writeControl(std::uint8_t value);
    void writeData(std::uint8_t value);

    std::mutex lock_;
    I2cSlave* slave_;
    std::uint8_t adr_ = 0, fdr_ = 0, cr_ = 0, sr_ = regs::i2c::kSrAtReset, dr_ = 0, dfsrr_ = regs::i2c::kDfsrrDefault;
    bool addressPhase_ = false;
    bool selected_ = false;
    bool reading_ = false;
};

}  // namespace hw
