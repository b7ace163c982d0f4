// The FPGA sender: buffer words, the transfer through the simulated backplane, overruns, the
// bus-release placeholder, backplane sizing and power-down.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/module_wire.h"
#include "board/fpga_int.h"
#include "board/redundancy.h"
#include "board/spi_fpga_format.h"
#include "board/spi_scheduler.h"
#include "board/spi_sender.h"
#include "board/ticks.h"
#include "hw/bus.h"
#include "hw/regs/fpga.h"
#include "hw/sim_board.h"
#include "hw/sim_modules.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

using namespace hw::regs::fpga;
using module_wire::device;

// The expected pairs fit a 62,500,000 Hz base clock with the divisor rounded up, so the bit clock
// does not exceed the requested rate: 1000000 gives 62.5, hence 63 and 992063 Hz. The edge of the
// 8-bit field lies between the rows 245099, which still rounds up to 255, and 245098, which would
// need 256 and so yields 0.
TEST(SpiFpgaFormat, BaudToDivisor) {
    const struct {
        std::uint32_t baud, divisor, hz;
    } cases[] = {
        {1000000, 63, 992063},
        {1216000, 52, 1201923},
        {2000000, 32, 1953125},
        {2300000, 28, 2232142},
        {500000, 125, 500000},
        {245099, 255, 245098},
        // Divisors beyond 8 bits are refused, not wrapped into a fast clock.
        {245098, 0, 0},
        {9600, 0, 0},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spi_fpga::clockDivisor(c.baud), c.divisor) << c.baud;
        EXPECT_EQ(spi_fpga::bitClockHz(c.divisor), c.hz) << c.baud;
    }
    SpiScheduledMessage m(0, 1, 0, SPI_MODE);
    EXPECT_FALSE(m.setBaud(9600));
    EXPECT_EQ(m.getBaud(), 1000000u);
    EXPECT_TRUE(m.setBaud(500000));
}

TEST(SpiFpgaFormat, DelaysToTimingFields) {
    struct Case {
        const char* name;
        std::uint16_t start, inter, post;
        bool firstOnly;
        SpiDeselectModeEnum deselect;
        std::uint32_t baud;
        std::uint32_t word;
        bool fits;
    };
    // Builds the expected word independently of the code under test. The fields sit next to each
    // other, end in bits 9 to 12, each in 13 to 18, first in 19 to 24 and start in 25 to 29.
    // Nothing is masked here, so an argument wider than its field would spill into its neighbour.
    auto w = [](std::uint32_t start, std::uint32_t first, std::uint32_t each, std::uint32_t end, std::uint32_t hold) {
        return kTimBit30 | kTimBit0 | start << 25 | first << 19 | each << 13 | end << 9 | hold << 2;
    };
    // Start delays count in steps of 4 us, rounded up: 12 gives 3, 70 gives 18, and 200 would need
    // 50, so it stops at 31. The other delays go in as whole microseconds, up to 63 and 15. The
    // deselect-drive row differs: with an inter-character delay of 1 and no post delay it expects
    // 2, 3 and a hold of 37.
    const Case cases[] = {
        {"digital input at 1 MHz", 12, 40, 15, false, SPI_DESELECT_NORMAL, 1000000, w(3, 40, 40, 15, 0), true},
        {"first character only", 12, 40, 15, true, SPI_DESELECT_NORMAL, 1000000, w(3, 40, 0, 15, 0), true},
        {"null message", 2, 0, 0, false, SPI_DESELECT_NORMAL, 1000000, w(1, 0, 0, 0, 0), true},
        {"ident start at 70 us", 70, 40, 15, false, SPI_DESELECT_NORMAL, 1000000, w(18, 40, 40, 15, 0), true},
        {"changed deselect drive", 2, 1, 0, true, SPI_DESELECT_DRIVE, 1216000, w(1, 2, 0, 3, 37), true},
        // A 16 us post delay does not fit 4 bits: the longest end delay, not a short one.
        {"post delay too long", 2, 0, 16, false, SPI_DESELECT_NORMAL, 1000000, w(1, 0, 0, 15, 0), false},
        {"inter-character delay too long", 2, 64, 0, false, SPI_DESELECT_NORMAL, 1000000, w(1, 63, 63, 0, 0), false},
        {"start delay too long", 200, 0, 0, false, SPI_DESELECT_NORMAL, 1000000, w(31, 0, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpiScheduledMessage m(0x1A00, 2, c.inter, SPI_MODE);
        m.setStartDelay(c.start);
        m.setPostMessageDelay(c.post);
        m.setDelayOnlyAfterFirstByte(c.firstOnly ? 1 : 0);
        m.setDeselectAction(c.deselect);
        ASSERT_TRUE(m.setBaud(c.baud));
        bool fits = true;
        EXPECT_EQ(spi_fpga::timingWord(m, &fits), c.word);
        EXPECT_EQ(fits, c.fits);
    }
}

// The words can be read by field. The top byte is the clock divisor, 0x3F for 63 at the default
// rate and 0x34 for 52 at 1216000; the next byte is the length, 0, 4 and 3; bits 12 to 15 are the
// slot, 0, 3 and 2.
TEST(SpiFpgaFormat, ControlWords) {
    SpiScheduledMessage null(device(0, module_wire::kChipController), 0, 0, SPI_MODE);
    EXPECT_EQ(spi_fpga::controlWord(null), 0x3F000A18u);
    SpiScheduledMessage sci(device(3, module_wire::kChipEeprom), 4, 40, SCI_MODE);
    EXPECT_EQ(spi_fpga::controlWord(sci), 0x3F043F1Cu);
    SpiScheduledMessage drive(device(2, module_wire::kChipController), 3, 0, SCI_MODE);
    drive.setDeselectAction(SPI_DESELECT_DRIVE);
    drive.setInvertPolarity(1);
    ASSERT_TRUE(drive.setBaud(1216000));
    EXPECT_EQ(spi_fpga::controlWord(drive), 0x34032814u);  // chip-select bits 8 and 9 cleared
}

// A message that records its sent() calls.
class Probe : public SpiScheduledMessage {
public:
    // The log is borrowed, not owned, so it must outlive the probe and the transfers that carry
    // it. Several probes share one log, and their ids show the order of completion.
    Probe(std::uint16_t dev, std::uint16_t length, std::vector<int>* log, int id)
        : SpiScheduledMessage(dev, length, 0, SPI_MODE), log_(log), id_(id) {}
    void sent() override { log_->push_back(id_); }

private:
    std::vector<int>* log_;
    int id_;
};

class ResetProbe : public SpiScheduledMessage {
public:
    explicit ResetProbe(unsigned module) : SpiScheduledMessage(device(module, 0), 0, 0, SPI_MODE) { setResetMessage(); }
};

std::vector<std::string> g_hookTexts;
void recordHook(char* text) { g_hookTexts.emplace_back(text); }

// SetUp prepares what the sender depends on, and start() creates the sender itself. The two are
// apart because the scheduler test brings up the system's own scheduler and does not call start().
class SenderTest : public ::testing::Test {
protected:
    // Slot 1 holds a module with ident 8 and inputs 0x5A, slot 2 one with ident 22, and slot 3
    // stays empty; the replies expected below depend on this layout.
    explicit SenderTest(
        const std::string& toml = "[backplane]\nsize = 4\n[slot_1]\nident = 8\ninputs = 0x5A\n[slot_2]\nident = 22\n")
        : board(dir.path(), options(toml)) {}
    static testboard::Options options(const std::string& toml) {
        testboard::Options o;
        o.boardToml = toml;
        return o;
    }
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        // The texts are global and would otherwise carry over from the test before.
        g_hookTexts.clear();
        ASSERT_EQ(sysFpgaIntInit(), 0);
        sysQuillmereRedundantInit();
    }
    void start() {
        owned = std::make_unique<SysQuillmereQ5810SpiMessageSender>();
        sender = owned.get();
        sysQuillmereSpiBackplaneFailHookAdd(recordHook);
    }
    // Sends one list and lets the transfer-complete interrupt run.
    void sendList(ScheduledMessage* head) {
        sender->send(head);
        // Without this the transfer would still be outstanding, and the next send() would count as
        // an overrun.
        kernel::clockSettle();
    }
    static std::uint32_t bufferWord(int buffer, hw::regs::RegArray<4, Buffers> field) {
        return hw::busRead32(hw::regs::Window<Buffers>::at(kBufferWindowAddress),
                             field[static_cast<std::uint32_t>(buffer)]);
    }
    static std::uint8_t spiReg(hw::regs::Reg<1, Spi> reg) { return hw::busRead8(kSpi, reg); }
    static constexpr hw::regs::Window<Spi> kSpi = hw::regs::Window<Spi>::at(kSpiWindowAddress);
    // GoogleTest calls this before it destroys the fixture, so the drivers are reset while the
    // board and the sender still exist.
    void TearDown() override { boardDriversResetForTest(); }

    // The order of these members matters: the board is built on the directory's path, and as
    // destruction runs backwards the sender goes first and the directory last.
    testsupport::TempDir dir;
    testboard::TestBoard board;
    std::unique_ptr<SysQuillmereQ5810SpiMessageSender> owned;
    SysQuillmereQ5810SpiMessageSender* sender = nullptr;
};

TEST_F(SenderTest, StartUpSizesTheBackplaneAndSetsTheSubslotTiming) {
    start();
    EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::getBackplaneSize(), 4);
    EXPECT_EQ(spiReg(Spi::kSubslotTiming), 0x46u);
    EXPECT_NE(board.console().find("BACKPLANE SIZE 4 DETECTED"), std::string::npos);
    EXPECT_EQ(board.halts(), 0);
}

TEST_F(SenderTest, LoadsEnabledMessagesWithSubslotDeltasAndStoresReplies) {
    start();
    std::vector<int> log;
    Probe a(device(1, module_wire::kChipController), 2, &log, 0);
    Probe off(device(1, module_wire::kChipController), 2, &log, 9);
    Probe b(device(2, module_wire::kChipEeprom), 4, &log, 1);
    Probe c(device(3, module_wire::kChipController), 2, &log, 2);
    off.setEnable(0);
    MessageScheduler s(128, 4, sender);
    s.scheduleMessageAtSubslot(7, 0, &a);
    s.scheduleMessageAtSubslot(7, 0, &off);
    s.scheduleMessageAtSubslot(7, 3, &c);
    // b is added last, but at subslot 0 it goes in front of a, which is why the log below starts
    // with 1 and then 0.
    s.scheduleMessageAtSubslot(7, 0, &b);
    b.getTxPtr()[0] = 0x03;  // EEPROM READ from address 0 on the synchronous line
    // A delta takes two bits and the first buffer's is lowest, so the third message's 3 lands at
    // bit 4: 3 << 4 is 0x30. The disabled message adds neither a delta nor a buffer.
    sendList(s.firstMessage(7));
    // Subslots {0, 0, 3}: deltas 0, 0, 3.
    EXPECT_EQ(hw::busRead32(kSpi, Spi::kSubslotDeltas), 0x30u);
    // The register holds the index of the last buffer, so three loaded messages read as 2.
    EXPECT_EQ(spiReg(Spi::kBufferCount), 2u);
    EXPECT_EQ(log, (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(b.getRxPtr()[2], 22);  // the module in slot 2 identifies as 22
    EXPECT_EQ(a.getRxPtr()[0], 0x5A);
    // The second byte is the bitwise complement of the first: 0x5A inverted is 0xA5.
    EXPECT_EQ(a.getRxPtr()[1], 0xA5);
    EXPECT_EQ(c.getRxPtr()[0], 0xFF);  // empty slot
    EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::numberOfMessages(), 0);
    // A list with only disabled messages starts nothing.
    const std::uint32_t transfers = hw::spiTransfers();
    a.setEnable(0), b.setEnable(0), c.setEnable(0);
    // The messages are still linked in the slot; the sender has to skip them and leave the
    // transfer count as it was.
    sendList(s.firstMessage(7));
    EXPECT_EQ(hw::spiTransfers(), transfers);
}

TEST_F(SenderTest, ProgrammingErrorsAreRefusedNotLoaded) {
    start();
    std::vector<int> log;
    std::vector<std::unique_ptr<Probe>> many;
    for (int i = 0; i < 17; ++i)
        many.push_back(std::make_unique<Probe>(device(1, module_wire::kChipController), 2, &log, i));
    for (int i = 0; i < 16; ++i)
        many[static_cast<std::size_t>(i)]->setNext(many[static_cast<std::size_t>(i) + 1].get());
    sendList(many[0].get());
    EXPECT_EQ(spiReg(Spi::kBufferCount), 15u);
    EXPECT_EQ(log.size(), 16u);  // the 17th never went out
    EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::refusedMessages(), 1u);
    // 57 bytes is more than the sender accepts, and the second entry is no SPI message at all. The
    // count goes from 1 to 3, so the sender carries on past the first refusal, and nothing is
    // loaded.
    Probe tooLong(device(1, module_wire::kChipController), 57, &log, 99);
    ScheduledMessage notSpi(device(1, module_wire::kChipController), 2, 2);
    tooLong.setNext(&notSpi);
    sendList(&tooLong);
    EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::refusedMessages(), 3u);
    EXPECT_EQ(log.size(), 16u);
    // A delay beyond its field goes out at the field's longest, and is counted.
    Probe slow(device(1, module_wire::kChipController), 2, &log, 7);
    slow.setPostMessageDelay(100);
    sendList(&slow);
    EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::clampedTimings(), 1u);
    // The shift binds tighter than the mask, so the field is moved down before it is cut out; the
    // 100 us have become the field's maximum of 15.
    EXPECT_EQ(bufferWord(0, Buffers::kTiming) >> kTimEndShift & kTimEndMask, kTimEndMask);
}

TEST_F(SenderTest, FixedFormsOfResetAndNullMessages) {
    start();
    ResetProbe reset(2);
    reset.setStartDelay(200);  // ignored: the reset has its fixed timing
    SpiScheduledMessage null(device(0, module_wire::kChipController), 0, 0, SPI_MODE);
    reset.setNext(&null);
    sendList(&reset);
    // 0x2000 puts slot 2 in bits 12 to 15; the rest of the word is the constant.
    EXPECT_EQ(bufferWord(0, Buffers::kControl), kResetControl | 0x2000u);
    EXPECT_EQ(bufferWord(0, Buffers::kTiming), kResetTiming);
    EXPECT_EQ(bufferWord(1, Buffers::kControl), 0x3F000A18u);
    EXPECT_EQ(bufferWord(1, Buffers::kTiming), kTimBit30 | kTimBit0 | 1u << 25);
    EXPECT_EQ(hw::boardBackplane().withModule(2, [](hw::SimModule* m) { return m->resets(); }), 1);
}

TEST_F(SenderTest, PlaceholderReleasesTheBusAndCutsOffLaterReplies) {
    start();
    std::vector<int> log;
    Probe before(device(1, module_wire::kChipController), 2, &log, 0);
    SpiScheduledMessage placeholder(device(0, module_wire::kChipController), 0, 0, SPI_MODE);
    placeholder.setDeselectAction(SPI_DESELECT_RELEASE_BUS);
    Probe after(device(1, module_wire::kChipController), 2, &log, 2);
    before.setNext(&placeholder);
    placeholder.setNext(&after);
    SysQuillmereRedundantSetA_IO();
    sendList(&before);
    EXPECT_EQ(bufferWord(1, Buffers::kControl), kPlaceholderControl);
    EXPECT_EQ(bufferWord(1, Buffers::kTiming), kPlaceholderTiming);
    // The message behind the placeholder gets no sent() call, and its receive buffer reads 0 where
    // slot 1 would have answered 0x5A.
    EXPECT_EQ(log, (std::vector<int>{0}));
    EXPECT_EQ(after.getRxPtr()[0], 0);
    EXPECT_EQ(SysQuillmereRedundantGetA_REL_IO(), 1);
}

TEST_F(SenderTest, OverrunAndBackplaneErrorRestartTheBoard) {
    start();
    std::vector<int> log;
    Probe a(device(1, module_wire::kChipController), 2, &log, 0);
    sysFpgaIntDisable(FPGA_INT_SPI_DONE);  // the transfer never completes
    // The first list starts normally and stays outstanding, so there is no restart yet; the second
    // send() finds it unfinished, which is the overrun.
    sendList(&a);
    EXPECT_EQ(board.resets(), 0);
    sendList(&a);
    EXPECT_EQ(board.resets(), 1);
    EXPECT_EQ(g_hookTexts, (std::vector<std::string>{"Overrun"}));
    boardDriversResetForTest();
}

TEST_F(SenderTest, BackplaneErrorTellsTheHookItsCode) {
    start();
    // The hook is given the high byte as two hex digits: 0x0C00 becomes 0C.
    hw::spiError(0x0C00);
    kernel::clockSettle();
    EXPECT_EQ(board.resets(), 1);
    EXPECT_EQ(g_hookTexts, (std::vector<std::string>{"0C"}));
}

TEST_F(SenderTest, PowerDownResetsEveryModuleUnlessThePartnerRunsThem) {
    start();
    hw::setPartnerLines(0x0200);  // partner initialised
    SysQuillmereQ5810SpiMessageSender::powerDown();
    kernel::clockSettle();
    auto resets = [](int slot) {
        return hw::boardBackplane().withModule(slot, [](hw::SimModule* m) { return m->resets(); });
    };
    EXPECT_EQ(resets(1), 0);
    hw::setPartnerLines(0);
    SysQuillmereQ5810SpiMessageSender::powerDown();
    kernel::clockSettle();
    EXPECT_EQ(resets(1), 1);
    EXPECT_EQ(resets(2), 1);
    // Fifteen is the last of sixteen buffers: power-down loads them all although this backplane
    // has four slots.
    EXPECT_EQ(spiReg(Spi::kBufferCount), 15u);
}

TEST_F(SenderTest, SchedulerOnTheFpgaTickSendsOneSlotPerTick) {
    int rc = -1;
    ASSERT_TRUE(board.runInTask([&] {
        // The scheduler is created before the tick source that drives it, so the first tick
        // already finds one.
        sysQuillmereSpiMessageSchedulerInit(128);
        rc = sysQuillmereFpgaRTCPtiInit(1024);
    }));
    ASSERT_EQ(rc, 0);
    ASSERT_NE(sysQuillmereSpiMessageScheduler, nullptr);
    std::vector<int> log;
    Probe a(device(1, module_wire::kChipController), 2, &log, 5);
    // Ten slots ahead of the current one, wrapping at 128: from slot 120 this gives 2. The 128
    // ticks below are one full cycle, so the message goes out once, and three more cycles bring
    // the log to 4.
    const unsigned slot = (sysQuillmereSpiMessageScheduler->getCurrentSlot() + 10) % 128;
    sysQuillmereSpiMessageScheduler->scheduleMessageAtEnd(slot, &a);
    kernel::clockAdvanceTicks1024(128);
    EXPECT_EQ(log, (std::vector<int>{5}));
    kernel::clockAdvanceTicks1024(128 * 3);
    EXPECT_EQ(log.size(), 4u);
    EXPECT_EQ(a.getRxPtr()[0], 0x5A);
    // The scheduler outlives this test while the message is on the stack, so the message has to
    // come off the list first.
    sysQuillmereSpiMessageScheduler->descheduleMessage(slot, &a);
    // The entries on the system's scheduler: resync and time slip.
    sysQuillmereSpiMessageSchedulerResync(100);
    EXPECT_EQ(sysQuillmereSpiMessageScheduler->getCurrentSlot(), 100u);
    sysQuillmereSpiMessageSchedulerSetTimeSlipOffset(1000);
    sysQuillmereSpiMessageSchedulerTimeSlip(72);
    EXPECT_EQ(sysQuillmereSpiMessageScheduler->pendingTimeSlip(), 1023);
}

// Sizing: every switch pattern, no backplane, and an FPGA that never finishes.
TEST(SpiSizing, SwitchPatternsAndFailures) {
    // The size column also carries failures: 0xFFFE for a switch that does not have exactly one
    // bit cleared, 0xFFFF for a sizing that does not finish. A missing backplane is size 0 and
    // does not halt the board.
    struct Case {
        const char* name;
        int rawSwitch;  // -1: the board's own switch
        bool present;
        bool stalls;
        int size;
        bool halts;
    };
    // The switch is active low, and one cleared bit gives the size as 2 * (8 - bit): 0x7F clears
    // bit 7 for 2 slots, 0xF7 clears bit 3 for 10. 0xFF clears none and 0xFC clears bits 0 and 1,
    // so neither names a size.
    const Case cases[] = {
        {"sixteen", -1, true, false, 16, false},
        {"two", 0x7F, true, false, 2, false},
        {"ten", 0xF7, true, false, 10, false},
        {"no bit", 0xFF, true, false, 0xFFFE, true},
        {"two bits", 0xFC, true, false, 0xFFFE, true},
        {"no backplane", -1, false, false, 0, false},
        {"sizing never done", -1, true, true, 0xFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path());
        ASSERT_TRUE(board.ok());
        ASSERT_EQ(sysFpgaIntInit(), 0);
        sysQuillmereRedundantInit();
        // The switch, the presence and the stall have to be set before the sender is constructed,
        // since its constructor does the sizing.
        if (c.rawSwitch >= 0) hw::boardBackplane().setSizeSwitch(static_cast<std::uint8_t>(c.rawSwitch));
        hw::boardBackplane().setPresent(c.present);
        hw::setSpiSizingStalls(c.stalls);
        // The object is not needed afterwards: the size read below is kept by the class.
        ASSERT_TRUE(board.runInTask([] { delete new SysQuillmereQ5810SpiMessageSender(); }));
        EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::getBackplaneSize(), c.size);
        EXPECT_EQ(board.halts() > 0, c.halts);
        boardDriversResetForTest();
    }
}

TEST(SpiSizing, ABackplanePluggedInLaterRestartsTheBoard) {
    testsupport::TempDir dir;
    testboard::Options o;
    o.boardToml = "[backplane]\nsize = 0\n";
    testboard::TestBoard board(dir.path(), o);
    ASSERT_TRUE(board.ok());
    ASSERT_EQ(sysFpgaIntInit(), 0);
    sysQuillmereRedundantInit();
    SysQuillmereQ5810SpiMessageSender sender;
    EXPECT_EQ(SysQuillmereQ5810SpiMessageSender::getBackplaneSize(), 0);
    // Nothing has changed since sizing, so this check must not restart the board; the restart
    // below can then be traced to the backplane appearing.
    SysQuillmereQ5810SpiMessageSender::checkBackplane();
    EXPECT_EQ(board.resets(), 0);
    hw::boardBackplane().setPresent(true);
    SysQuillmereQ5810SpiMessageSender::checkBackplane();
    EXPECT_EQ(board.resets(), 1);
    EXPECT_NE(board.console().find("#BP#"), std::string::npos);
    boardDriversResetForTest();
}

}  // namespace
