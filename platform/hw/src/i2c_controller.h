#pragma once
// An MPC8313-style I2C controller (master side): I2CADR 0x00, I2CFDR 0x04, I2CCR 0x08, I2CSR 0x0C,
// I2CDR 0x10, I2CDFSRR 0x14. Transfers complete at once; the status shows the completion flag
// (0x02), bus busy (0x20) and the received acknowledge (0x01 = no acknowledge).
#include <cstdint>
#include <mutex>

#include "ds3231.h"
#include "hw/bus.h"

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
    std::uint8_t adr_ = 0, fdr_ = 0, cr_ = 0, sr_ = 0x81, dr_ = 0, dfsrr_ = 0x10;
    bool addressPhase_ = false;
    bool selected_ = false;
    bool reading_ = false;
};

}  // namespace hw
