// The Ethernet PHY driver against the simulated LAN8720A.
#include <gtest/gtest.h>

#include <string>

#include "board/phy.h"
#include "hw/phy.h"
#include "hw/regs/mii.h"
#include "hw/sim_board.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

namespace mii = hw::regs::mii;

// Attaches the driver before each test, so every test starts with a PHY that has been reset and
// told to negotiate. The register helper reads over the MII bus itself and so checks the driver's
// work independently of its own view.
class PhyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(sysQuillmerePhyAttach(), 0);
        phy = sysQuillmerePhy();
        ASSERT_NE(phy, nullptr);
    }
    std::uint16_t reg(int r) { return board::tsecMiiBus().read(hw::kPhyAddress, r); }
    // Returns the medium alone; tests that also care about the status bits call miiModeGet
    // themselves.
    std::uint32_t mediaNow() {
        std::uint32_t media = 0, status = 0;
        EXPECT_EQ(miiModeGet(phy, &media, &status), 0);
        return media;
    }
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
    Smsc8720aPhy* phy = nullptr;
};

TEST_F(PhyTest, ProbeTable) {
    struct Case {
        std::uint16_t id2, id3;
        bool match;
    };
    // 0xC0F1 and 0xC000 both match although bits 0 and 4 to 7 differ, so the model and revision
    // bits are not compared in full. 0xC400 differs in bit 10, which belongs to the vendor's part
    // of the id, and is refused.
    const Case cases[] = {{0x0007, 0xC0F1, true},
                          {0x0007, 0xC000, true},
                          {0x0022, 0x1556, false},
                          {0x0007, 0xC400, false},
                          {0x0008, 0xC0F1, false}};
    for (const Case& c : cases) {
        hw::boardPhy().setIds(c.id2, c.id3);
        EXPECT_EQ(smsc8720APhyProbe(board::tsecMiiBus(), hw::kPhyAddress), c.match)
            << std::hex << c.id2 << "/" << c.id3;
    }
    EXPECT_FALSE(smsc8720APhyProbe(board::tsecMiiBus(), hw::kPhyAddress + 1));  // nobody there
}

TEST_F(PhyTest, AttachPublishesMediaAndReportsTheSelfTestStep) {
    EXPECT_EQ(phy->address, hw::kPhyAddress);
    EXPECT_EQ(phy->unit, 0);
    EXPECT_TRUE(phy->mediaPublished);
    // The order counts in this comparison: the four fixed media come first and auto-negotiation,
    // which is also the default, comes last.
    EXPECT_EQ(phy->media,
              (std::vector<std::uint32_t>{IFM_ETHER | IFM_100_TX, IFM_ETHER | IFM_100_TX | IFM_FDX,
                                          IFM_ETHER | IFM_10_T, IFM_ETHER | IFM_10_T | IFM_FDX, IFM_ETHER | IFM_AUTO}));
    EXPECT_EQ(phy->defaultMedia, IFM_ETHER | IFM_AUTO);
    EXPECT_NE(board.console().find("TSEC1 ENABLED"), std::string::npos) << board.console();
    EXPECT_EQ(reg(mii::kBmcr) & mii::kBmcrAutoNeg, mii::kBmcrAutoNeg);
    std::uint32_t media = 0, status = 0;
    EXPECT_EQ(miiModeGet(phy, &media, &status), 0);
    EXPECT_EQ(media, IFM_ETHER | IFM_100_TX | IFM_FDX);
    EXPECT_EQ(status, IFM_AVALID | IFM_ACTIVE);
    EXPECT_EQ(vxbDrvUnlink(phy), 0);
    // The first call has already taken the driver off the device, so a second one is reported as
    // an error.
    EXPECT_EQ(vxbDrvUnlink(phy), -1);
}

TEST_F(PhyTest, ModeSetTable) {
    struct Case {
        std::uint32_t media;
        int rc;
        std::uint16_t anar;  // the advertised abilities afterwards (bits 5..8)
        std::uint16_t bmcr;  // speed, auto-negotiation and duplex bits afterwards
    };
    // The rows run in order on one PHY, so a refused row expects the registers of the row before
    // it. A fixed medium is reached by advertising a single ability, not by switching negotiation
    // off: 10 Mbit/s half duplex is 0x0020, full 0x0040, 100 Mbit/s half 0x0080, full 0x0100, and
    // automatic is their sum 0x01E0. The control value 0x3100 is 0x1000 negotiation, 0x2000 speed
    // and 0x0100 duplex.
    const Case cases[] = {
        {IFM_ETHER | IFM_AUTO, 0, 0x01E0, 0x1000},
        {IFM_ETHER | IFM_10_T | IFM_FDX, 0, 0x0040, 0x1100},
        {IFM_ETHER | IFM_10_T, 0, 0x0020, 0x1000},
        {IFM_ETHER | IFM_100_TX | IFM_FDX, 0, 0x0100, 0x3100},
        {IFM_ETHER | IFM_100_TX | IFM_HDX, 0, 0x0080, 0x3000},
        {IFM_ETHER | IFM_1000_T, -1, 0x0080, 0x3000},  // no extended status: refused, nothing changed
        {IFM_ETHER | 9, -1, 0x0080, 0x3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        EXPECT_EQ(miiModeSet(phy, c.media), c.rc);
        EXPECT_EQ(reg(mii::kAnar) & 0x01E0, c.anar);
        EXPECT_EQ(reg(mii::kBmcr) & 0x3140, c.bmcr);
    }
}

TEST_F(PhyTest, NegotiatedMediumResolution) {
    struct Case {
        std::uint32_t local;
        std::uint16_t partner;
        std::uint32_t expected;
    };
    // The best ability that both sides offer wins. 0x0061 holds 10 Mbit/s half (0x0020) and full
    // (0x0040), so full duplex is chosen; 0x00A1 adds 100 Mbit/s half (0x0080) to 10 half, and
    // speed decides. The lowest bit is the selector and names no medium.
    const Case cases[] = {
        {IFM_ETHER | IFM_AUTO, 0x0021, IFM_ETHER | IFM_10_T | IFM_HDX},
        {IFM_ETHER | IFM_AUTO, 0x0061, IFM_ETHER | IFM_10_T | IFM_FDX},
        {IFM_ETHER | IFM_AUTO, 0x00A1, IFM_ETHER | IFM_100_TX | IFM_HDX},
        {IFM_ETHER | IFM_10_T, 0x0181, IFM_ETHER | IFM_NONE},  // nothing in common
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partner);
        // The partner is set first because miiModeSet starts the negotiation that has to meet it.
        hw::boardPhy().setPartner(c.partner);
        ASSERT_EQ(miiModeSet(phy, c.local), 0);
        EXPECT_EQ(mediaNow(), c.expected);
    }
    // Auto-negotiation off: the control register decides.
    board::tsecMiiBus().write(hw::kPhyAddress, mii::kBmcr, mii::kBmcrSpeed100);
    EXPECT_EQ(mediaNow(), IFM_ETHER | IFM_100_TX | IFM_HDX);
    board::tsecMiiBus().write(hw::kPhyAddress, mii::kBmcr, mii::kBmcrFullDuplex);
    EXPECT_EQ(mediaNow(), IFM_ETHER | IFM_10_T | IFM_FDX);
    // Without link: no medium, status valid only.
    hw::boardPhy().setLink(false);
    std::uint32_t media = 0, status = 0;
    // A missing link is no error of the call: it still returns 0, and the lack of IFM_ACTIVE tells
    // the caller.
    EXPECT_EQ(miiModeGet(phy, &media, &status), 0);
    EXPECT_EQ(media, IFM_ETHER | IFM_NONE);
    EXPECT_EQ(status, IFM_AVALID);
}

TEST_F(PhyTest, GigabitPartsAndAHungReset) {
    // The same request is refused in ModeSetTable, where the PHY has no extended status. Here the
    // partner's 1000 Mbit/s full duplex ability settles the result.
    hw::boardPhy().setGigabit(true, mii::kGtsrPartner1000Full);
    ASSERT_EQ(miiModeSet(phy, IFM_ETHER | IFM_1000_T), 0);
    EXPECT_EQ(mediaNow(), IFM_ETHER | IFM_1000_T | IFM_FDX);
    hw::boardPhy().setGigabit(false);
    hw::boardPhy().setResetStuck(true);
    EXPECT_EQ(miiModeSet(phy, IFM_ETHER | IFM_AUTO), 0);  // gives up waiting and still negotiates
    EXPECT_EQ(reg(mii::kBmcr) & mii::kBmcrAutoNeg, mii::kBmcrAutoNeg);
}

}  // namespace
