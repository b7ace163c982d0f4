/*
 * Simulates an Ethernet PHY's registers and the MII management block through which a host reaches
 * them. A bus write to the address register selects PHY and register; a read command or data write
 * then runs the cycle at once, and a read's result waits in the status register. The set functions
 * change link, identity, partner and reset behaviour from outside. Each object has its own mutex,
 * and a management cycle takes the block's lock before the PHY's.
 */
#include "hw/phy.h"

#include "hw/regs/mii.h"

namespace hw {
namespace {
namespace mii = regs::mii;

constexpr std::uint16_t kAbilities = mii::kBmsr100Full | mii::kBmsr100Half | mii::kBmsr10Full | mii::kBmsr10Half |
                                     mii::kBmsrAutoNegAbility | mii::kBmsrExtCapability;
}  // namespace

SimPhy::SimPhy() {
    regs_[mii::kBmcr] = mii::kBmcrAutoNeg | mii::kBmcrSpeed100 | mii::kBmcrFullDuplex;
    regs_[mii::kPhyId2] = mii::kLan8720aId2;
    regs_[mii::kPhyId3] = mii::kLan8720aId3;
    regs_[mii::kAnar] =
        mii::kAnar100Full | mii::kAnar100Half | mii::kAnar10Full | mii::kAnar10Half | mii::kAnarSelector8023;
    // The partner starts out offering the same modes as the PHY itself.
    regs_[mii::kAnlpar] =
        mii::kAnar100Full | mii::kAnar100Half | mii::kAnar10Full | mii::kAnar10Half | mii::kAnarSelector8023;
}

std::uint16_t SimPhy::read(int reg) {
    std::lock_guard<std::mutex> guard(lock_);
    // All ones is also what the management block returns for an address other than this PHY's.
    if (reg < 0 || reg >= 32) return 0xFFFF;
    if (reg == mii::kBmsr) {
        std::uint16_t status = kAbilities;
        if (gigabit_) status |= mii::kBmsrExtStatus;
        // The link bit latches low: a drop shows once even when the link is back.
        if (link_ && !linkLatchedLow_) status |= mii::kBmsrLink | mii::kBmsrAutoNegComplete;
        // Clearing the latch while the link is still down loses nothing, since link_ itself keeps
        // the bits off.
        linkLatchedLow_ = false;
        return status;
    }
    // A value written to kGtcr is stored even without gigabit and becomes readable once gigabit is
    // on.
    if ((reg == mii::kGtcr || reg == mii::kGtsr) && !gigabit_) return 0;
    if (reg == mii::kGtsr) return partner1000_;
    return regs_[reg];
}

void SimPhy::write(int reg, std::uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (reg < 0 || reg >= 32 || reg == mii::kBmsr || reg == mii::kPhyId2 || reg == mii::kPhyId3 ||
        reg == mii::kAnlpar) {
        return;
    }
    if (reg == mii::kBmcr && (value & mii::kBmcrReset) != 0) {
        // A reset restores the defaults and, unless the part hangs, clears itself at once.
        regs_[mii::kBmcr] = static_cast<std::uint16_t>(mii::kBmcrAutoNeg | mii::kBmcrSpeed100 | mii::kBmcrFullDuplex |
                                                       (resetStuck_ ? mii::kBmcrReset : 0));
        return;
    }
    // Restarting auto-negotiation completes at once, so its bit reads back clear.
    regs_[reg] = reg == mii::kBmcr ? static_cast<std::uint16_t>(value & ~mii::kBmcrRestartAutoNeg) : value;
}

void SimPhy::setIds(std::uint16_t id2, std::uint16_t id3) {
    std::lock_guard<std::mutex> guard(lock_);
    regs_[mii::kPhyId2] = id2;
    regs_[mii::kPhyId3] = id3;
}

void SimPhy::setLink(bool up) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a fall sets the latch. Raising the link leaves it set, so the next status read still
    // reports the drop.
    if (link_ && !up) linkLatchedLow_ = true;
    link_ = up;
}

void SimPhy::setPartner(std::uint16_t anlpar) {
    std::lock_guard<std::mutex> guard(lock_);
    regs_[mii::kAnlpar] = anlpar;
}

void SimPhy::setResetStuck(bool stuck) {
    std::lock_guard<std::mutex> guard(lock_);
    // Looked at only when a reset is written, so a reset bit already stuck stays until the next
    // write to the control register.
    resetStuck_ = stuck;
}

void SimPhy::setGigabit(bool gigabit, std::uint16_t partner1000) {
    std::lock_guard<std::mutex> guard(lock_);
    gigabit_ = gigabit;
    partner1000_ = partner1000;
}

std::uint32_t MiiManagement::busRead(std::uint32_t offset, int) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
        case mii::Miim::kAdd.offset(): return add_;
        case mii::Miim::kStat.offset(): return stat_;
        case mii::Miim::kInd.offset(): return 0;  // never busy: each cycle completes at once
        default: return 0;
    }
}

void MiiManagement::busWrite(std::uint32_t offset, std::uint32_t value, int) {
    std::lock_guard<std::mutex> guard(lock_);
    // The PHY address is in bits 8 to 12 and the register in bits 0 to 4: 0x0102 is PHY 1,
    // register 2.
    const int phy = static_cast<int>((add_ >> 8) & 0x1F);
    const int reg = static_cast<int>(add_ & 0x1F);
    switch (offset) {
        case mii::Miim::kAdd.offset(): add_ = value & 0x1F1F; return;
        case mii::Miim::kCom.offset():
            // Each write with the read bit set runs one read; a command without it leaves stat_ as
            // it was.
            if ((value & mii::kMiimComRead) != 0) stat_ = phy == address_ ? phy_->read(reg) : 0xFFFF;
            return;
        case mii::Miim::kCon.offset():
            if (phy == address_) phy_->write(reg, static_cast<std::uint16_t>(value));
            return;
        default: return;
    }
}

}  // namespace hw
