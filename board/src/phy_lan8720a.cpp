// Ethernet PHY driver (SMSC LAN8720A) over the MII management registers.
#include <algorithm>

#include "board/leds.h"
#include "board/phy.h"
#include "hw/bus.h"
#include "hw/regs/mii.h"

namespace {

namespace mii = hw::regs::mii;

// Bounds the wait for the PHY's reset bit by a number of register reads, so a PHY that never
// clears it cannot hang start-up.
constexpr int kResetPolls = 1000;

// Runs one management cycle at a time through the controller's registers. It takes no lock, so
// callers must not overlap.
class TsecMiiBus : public board::MiiBus {
public:
    // The address register holds the PHY in the upper byte and the register below it: PHY 1,
    // register 2 gives 0x102. The command is cleared first because the controller starts a read
    // when the bit goes from 0 to 1.
    std::uint16_t read(int phy, int reg) override {
        hw::busWrite32(mii::Miim::kAdd, static_cast<std::uint32_t>(phy << 8 | reg));
        hw::busWrite32(mii::Miim::kCom, 0);
        hw::busWrite32(mii::Miim::kCom, mii::kMiimComRead);
        waitIdle();
        return static_cast<std::uint16_t>(hw::busRead32(mii::Miim::kStat));
    }
    void write(int phy, int reg, std::uint16_t value) override {
        hw::busWrite32(mii::Miim::kAdd, static_cast<std::uint32_t>(phy << 8 | reg));
        // Writing the data register starts the cycle, so the address must be set before it.
        hw::busWrite32(mii::Miim::kCon, value);
        waitIdle();
    }

private:
    // Gives up after 1000 polls without reporting it, so the caller continues in either case.
    static void waitIdle() {
        for (int i = 0; i < 1000 && (hw::busRead32(mii::Miim::kInd) & mii::kMiimIndBusy) != 0; ++i) {
        }
    }
};

bool g_phyRegistered = false;
int g_nextUnit = 0;
Smsc8720aPhy g_phy;
bool g_attached = false;

std::uint16_t rd(Smsc8720aPhy* p, int reg) { return p->bus->read(p->address, reg); }
void wr(Smsc8720aPhy* p, int reg, std::uint16_t v) { p->bus->write(p->address, reg, v); }

// Restarts the PHY and lets it negotiate. Settings made earlier may be lost in the reset, which is
// why miiModeSet writes its own after calling this.
void reset(Smsc8720aPhy* p) {
    const std::uint16_t bmsr = rd(p, mii::kBmsr);
    wr(p, mii::kBmcr, mii::kBmcrIsolate);
    wr(p, mii::kBmcr, 0);
    wr(p, mii::kBmcr, mii::kBmcrReset);
    // The PHY clears the reset bit itself when it is done.
    for (int i = 0; i < kResetPolls && (rd(p, mii::kBmcr) & mii::kBmcrReset) != 0; ++i) {
    }
    // The gigabit control register is written only if the PHY reports extended status.
    if ((bmsr & mii::kBmsrExtStatus) != 0) wr(p, mii::kGtcr, mii::kGtcrAdv1000Full | mii::kGtcrAdv1000Half);
    wr(p, mii::kBmcr, mii::kBmcrAutoNeg | mii::kBmcrRestartAutoNeg);
}

}  // namespace

namespace board {
MiiBus& tsecMiiBus() {
    static TsecMiiBus bus;
    return bus;
}
}  // namespace board

int smsc8720APhyRegister() {
    g_phyRegistered = true;
    return 0;
}

int mvPhyRegister() { return smsc8720APhyRegister(); }

// Both ID registers must match; the bits of the second one outside the mask may differ.
bool smsc8720APhyProbe(board::MiiBus& bus, int address) {
    return bus.read(address, mii::kPhyId2) == mii::kLan8720aId2 &&
           (bus.read(address, mii::kPhyId3) & mii::kLan8720aId3Mask) == mii::kLan8720aId3Model;
}

// Numbers count up with each instance and are not given back by vxbDrvUnlink.
void smsc8720APhyInstInit(Smsc8720aPhy* phy) { phy->unit = g_nextUnit++; }

// Builds the media list from the abilities the PHY reports, then resets it. mediaPublished makes a
// second call return without another reset, which would drop the link.
int smsc8720APhyInstInit2(Smsc8720aPhy* phy) {
    if (phy->mediaPublished) return 0;
    const std::uint16_t bmsr = rd(phy, mii::kBmsr);
    phy->media.clear();
    if ((bmsr & mii::kBmsrExtStatus) != 0) {
        phy->media.push_back(IFM_ETHER | IFM_1000_T);
        phy->media.push_back(IFM_ETHER | IFM_1000_T | IFM_FDX);
    }
    if ((bmsr & mii::kBmsr100Half) != 0) phy->media.push_back(IFM_ETHER | IFM_100_TX);
    if ((bmsr & mii::kBmsr100Full) != 0) phy->media.push_back(IFM_ETHER | IFM_100_TX | IFM_FDX);
    if ((bmsr & mii::kBmsr10Half) != 0) phy->media.push_back(IFM_ETHER | IFM_10_T);
    if ((bmsr & mii::kBmsr10Full) != 0) phy->media.push_back(IFM_ETHER | IFM_10_T | IFM_FDX);
    if ((bmsr & mii::kBmsrAutoNegAbility) != 0) phy->media.push_back(IFM_ETHER | IFM_AUTO);
    phy->defaultMedia = IFM_ETHER | IFM_AUTO;
    reset(phy);
    phy->mediaPublished = true;
    sysQuillmerePostMessage(POST_TSEC1, 1, "TSEC1 ENABLED");
    return 0;
}

// Selects a mode by limiting what the PHY advertises; even a fixed speed is still negotiated. An
// unsupported medium returns -1 before the PHY is reset, so the present link stays up.
int miiModeSet(Smsc8720aPhy* phy, std::uint32_t media) {
    const bool ext = (rd(phy, mii::kBmsr) & mii::kBmsrExtStatus) != 0;
    const bool full = (media & IFM_GMASK) == IFM_FDX;
    std::uint16_t adv = 0, gt = 0, bmcr = 0;
    switch (media & IFM_TMASK) {
        case IFM_AUTO:
            adv = mii::kAnar100Full | mii::kAnar100Half | mii::kAnar10Full | mii::kAnar10Half;
            gt = ext ? mii::kGtcrAdv1000Full | mii::kGtcrAdv1000Half : 0;
            bmcr = mii::kBmcrAutoNeg | mii::kBmcrRestartAutoNeg;
            break;
        case IFM_10_T:
            adv = full ? mii::kAnar10Full : mii::kAnar10Half;
            bmcr = static_cast<std::uint16_t>(mii::kBmcrAutoNeg | mii::kBmcrRestartAutoNeg |
                                              (full ? mii::kBmcrFullDuplex : 0));
            break;
        case IFM_100_TX:
            adv = full ? mii::kAnar100Full : mii::kAnar100Half;
            bmcr = static_cast<std::uint16_t>(mii::kBmcrSpeed100 | mii::kBmcrAutoNeg | mii::kBmcrRestartAutoNeg |
                                              (full ? mii::kBmcrFullDuplex : 0));
            break;
        case IFM_1000_T:
            // Gigabit needs the extended registers.
            if (!ext) return -1;
            gt = mii::kGtcrAdv1000Full | mii::kGtcrAdv1000Half;
            bmcr = mii::kBmcrAutoNeg | mii::kBmcrRestartAutoNeg;
            break;
        default: return -1;
    }
    // Comes first because it writes its own advertisement and starts negotiation; the writes below
    // then replace both.
    reset(phy);
    // The mask clears the four 10 and 100 Mbit/s ability bits and keeps the others. For
    // full-duplex 100 Mbit/s, an old value of 0x01E1 becomes 0x0001 and then 0x0101.
    wr(phy, mii::kAnar, static_cast<std::uint16_t>((rd(phy, mii::kAnar) & 0xFE1F) | adv));
    // For 10 and 100 Mbit/s gt is 0, which withdraws the gigabit abilities so that the partner
    // cannot settle on them.
    if (ext) wr(phy, mii::kGtcr, static_cast<std::uint16_t>((rd(phy, mii::kGtcr) & 0xFCFF) | gt));
    // Written last, since restarting negotiation is what sends the new advertisement to the
    // partner.
    wr(phy, mii::kBmcr, static_cast<std::uint16_t>((rd(phy, mii::kBmcr) & 0xCCFF) | bmcr));
    return 0;
}

// Reports the mode in use. Without a link the status is valid but not active, and the medium is
// none.
int miiModeGet(Smsc8720aPhy* phy, std::uint32_t* media, std::uint32_t* status) {
    *media = IFM_ETHER;
    *status = IFM_AVALID;
    rd(phy, mii::kBmsr);  // the link bit latches low: the second read is the current state
    const std::uint16_t bmsr = rd(phy, mii::kBmsr);
    if ((bmsr & mii::kBmsrLink) == 0) {
        *media = IFM_ETHER | IFM_NONE;
        return 0;
    }
    *status |= IFM_ACTIVE;
    const std::uint16_t bmcr = rd(phy, mii::kBmcr);
    const std::uint16_t anar = rd(phy, mii::kAnar);
    const std::uint16_t anlpar = rd(phy, mii::kAnlpar);
    std::uint16_t gtcr = 0, gtsr = 0;
    // Without extended status both values stay 0, so the gigabit branches below cannot match.
    if ((bmsr & mii::kBmsrExtStatus) != 0) {
        gtcr = rd(phy, mii::kGtcr);
        gtsr = rd(phy, mii::kGtsr);
    }
    if ((bmcr & mii::kBmcrAutoNeg) != 0) {
        // Only abilities both sides advertise count, and the tests run from the fastest down.
        // 0x01E1 here and 0x0081 from the partner leave 0x0081 in common, which gives 100 Mbit/s
        // half duplex.
        const std::uint16_t common = anar & anlpar;
        if ((gtcr & mii::kGtcrAdv1000Full) != 0 && (gtsr & mii::kGtsrPartner1000Full) != 0) {
            *media |= IFM_1000_T | IFM_FDX;
        } else if ((gtcr & mii::kGtcrAdv1000Half) != 0 && (gtsr & mii::kGtsrPartner1000Half) != 0) {
            *media |= IFM_1000_T | IFM_HDX;
        } else if ((common & mii::kAnar100Full) != 0) {
            *media |= IFM_100_TX | IFM_FDX;
        } else if ((common & mii::kAnar100Half) != 0) {
            *media |= IFM_100_TX | IFM_HDX;
        } else if ((common & mii::kAnar10Full) != 0) {
            *media |= IFM_10_T | IFM_FDX;
        } else if ((common & mii::kAnar10Half) != 0) {
            *media |= IFM_10_T | IFM_HDX;
        } else {
            *media |= IFM_NONE;
        }
        return 0;
    }
    *media |= (bmcr & mii::kBmcrFullDuplex) != 0 ? IFM_FDX : IFM_HDX;
    // Without negotiation the mode is read from the control bits the PHY was set to.
    if ((bmcr & mii::kBmcrSpeed100) != 0 && (bmcr & mii::kBmcrSpeed1000) != 0) {
        *media |= IFM_1000_T;
    } else if ((bmcr & mii::kBmcrSpeed100) != 0) {
        *media |= IFM_100_TX;
    } else {
        *media |= IFM_10_T;
    }
    return 0;
}

// Clearing the flag lets smsc8720APhyInstInit2 publish the media and reset the PHY again. Returns
// -1 when nothing was published.
int vxbDrvUnlink(Smsc8720aPhy* phy) {
    if (!phy->mediaPublished) return -1;
    phy->media.clear();
    phy->mediaPublished = false;
    return 0;
}

int sysQuillmerePhyAttach() {
    if (!g_phyRegistered) mvPhyRegister();
    board::MiiBus& bus = board::tsecMiiBus();
    // Tries the 32 addresses the management bus can hold and takes the first PHY that matches; -1
    // means none answered with the right IDs.
    for (int address = 0; address < 32; ++address) {
        if (!smsc8720APhyProbe(bus, address)) continue;
        // Starts from a blank instance, so an attach after an earlier one publishes its media
        // anew.
        g_phy = Smsc8720aPhy{};
        g_phy.bus = &bus;
        g_phy.address = address;
        smsc8720APhyInstInit(&g_phy);
        g_attached = true;
        return smsc8720APhyInstInit2(&g_phy);
    }
    return -1;
}

// Null until an attach has found a PHY. The pointer refers to the one static instance, which a
// later attach overwrites in place.
Smsc8720aPhy* sysQuillmerePhy() { return g_attached ? &g_phy : nullptr; }

void phyResetForTest() {
    g_phyRegistered = false;
    g_nextUnit = 0;
    g_phy = Smsc8720aPhy{};
    g_attached = false;
}
