#pragma once
// The simulated Ethernet PHY (an SMSC LAN8720A-type part, 10/100) behind the processor's MII
// management registers. Its link partner and faults are set by tests.
#include <cstdint>
#include <mutex>

#include "hw/bus.h"

namespace hw {

class SimPhy {
public:
    SimPhy();
    std::uint16_t read(int reg);
    void write(int reg, std::uint16_t value);

    void setIds(std::uint16_t id2, std::uint16_t id3);
    void setLink(bool up);
    // The partner's advertisement (ANLPAR), e.g. 0x0021 for 10BASE-T half duplex only.
    void setPartner(std::uint16_t anlpar);
    // The reset bit never clears (a hung PHY).
    void setResetStuck(bool stuck);
    // Adds 1000BASE-T registers and the extended-status bit (a gigabit part).
    void setGigabit(bool gigabit, std::uint16_t partner1000 = 0);

private:
    std::mutex lock_;
    std::uint16_t regs_[32] = {};
    bool link_ = true;
    bool linkLatchedLow_ = false;
    bool resetStuck_ = false;
    bool gigabit_ = false;
    std::uint16_t partner1000_ = 0;
};

// The processor's MII management interface: one PHY at one address; other addresses read 0xFFFF.
class MiiManagement : public BusDevice {
public:
    MiiManagement(SimPhy* phy, int address) : phy_(phy), address_(address) {}
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;

private:
    std::mutex lock_;
    SimPhy* phy_;
    int address_;
    std::uint32_t add_ = 0;
    std::uint32_t stat_ = 0;
};

}  // namespace hw
