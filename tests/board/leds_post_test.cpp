// Status LEDs, self-test codes and the address switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/leds.h"
#include "board/redundancy.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// Drives the status LEDs through the self-test reporter and directly, then compares three views of
// them: the states the LED driver remembers, the output levels and the console text. Each test
// gets a freshly started board. States can be set and read back before the driver's init call, but
// the outputs stay dark until that call has mapped them, so tests of output levels start the
// driver first. Completing the self-test is a one-way step within a test: later codes are ignored
// after it.
class LedsPostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.ok()) << board.error(); }
    // Bits of the LEDs that are on (bit i = LED i).
    static int litLeds() {
        int lit = 0;
        for (int led = 0; led < QUILLMERE_LED_COUNT; ++led) {
            // Only LED_ON counts, so a flashing LED reads as dark here whatever its output is
            // doing.
            if (sysQuillmereGetLedState(led) == LED_ON) lit |= 1 << led;
        }
        return lit;
    }
    // Declared before the board because members are built in this order: the board needs the path,
    // and it is torn down before its directory goes.
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

TEST_F(LedsPostTest, SelfTestCodesShowOnLedsAndConsole) {
    struct Case {
        int code;
        const char* text;
        // For code 9 this is 137, or 10001001 in binary, so LEDs 0, 3 and 7 light.
        int leds;  // code + 128 in binary
        const char* line;
        bool polled;
    };
    const Case cases[] = {
        {9, "LED", 137, "POST 137 LED\r\n", true},
        {28, "REDUNDANT", 156, "POST 156 REDUNDANT\r\n", true},
        {39, "COMPLETED sysHwInit2()", 167, "POST 167 COMPLETED sysHwInit2()\r\n", true},
        {47, "TSEC1 ENABLED", 175, "POST 175 TSEC1 ENABLED\r\n", false},
    };
    std::string polled;
    std::string buffered;
    // Keeps the two console channels apart, so the test can tell which route a line took. Code 39
    // still goes out polled, while code 47 goes through the buffered channel.
    hw::setConsoleSink([&](hw::ConsoleChannel channel, const std::string& text) {
        (channel == hw::ConsoleChannel::Polled ? polled : buffered) += text;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        polled.clear();
        buffered.clear();
        sysQuillmerePostMessage(c.code, 1, c.text);
        // The mask keeps bits 0 to 9, one for each valid LED number.
        EXPECT_EQ(litLeds(), c.leds & 0x3FF);
        EXPECT_EQ(c.polled ? polled : buffered, c.line);
        EXPECT_EQ(c.polled ? buffered : polled, "");
        polled.clear();
        sysQuillmerePostMessage(c.code, 1, c.text);  // the same code again shows nothing new
        EXPECT_EQ(polled, "");
    }
    EXPECT_EQ(hw::ledLevels(), 0);  // outputs are not mapped before the LED driver starts
}

TEST_F(LedsPostTest, OutputsFollowOnceMapped) {
    ASSERT_GT(sysQuillmereLedsInit(50, 1000), 0);  // reports its own step: code 9
    kernel::clockSettle();
    EXPECT_EQ(hw::ledLevels(), 137);
    // The picture numbers its bits the other way round from the levels: 137 is 10001001 and this
    // is 10010001, its mirror image, which fits LED i sitting at bit 7 - i.
    EXPECT_EQ(hw::ledPicture().state, 0x080 | 0x010 | 0x001);
}

TEST_F(LedsPostTest, FailedStepPrintsAndHalts) {
    // A zero status marks the step as failed. The code is shown as 37 + 128 = 165, and the plain
    // line comes out before the FAILED line and the halt.
    sysQuillmerePostMessage(37, 0, "WATCHDOG (PCI)");
    EXPECT_NE(board.console().find("POST 165 WATCHDOG (PCI)\r\nPOST 165 WATCHDOG (PCI) FAILED\r\n"), std::string::npos);
    EXPECT_EQ(board.halts(), 1);
}

TEST_F(LedsPostTest, FailedLateStepWaitsTenTicksBeforeHalting) {
    std::uint32_t before = 0, after = 0;
    // The wait is counted in system ticks, so the call is made from a task that can be delayed.
    ASSERT_TRUE(board.runInTask([&] {
        before = tickGet();
        sysQuillmerePostMessage(50, 0, "LATE");
        after = tickGet();
    }));
    EXPECT_EQ(after - before, 10u);
    EXPECT_EQ(board.halts(), 1);
    EXPECT_NE(board.console().find("POST 178 LATE FAILED\r\n"), std::string::npos);
}

TEST_F(LedsPostTest, PostCompleteEndsSelfTest) {
    sysQuillmerePostMessage(9, 1, "LED");
    sysQuillmerePostMessage(255, 1, "POST COMPLETE");
    EXPECT_EQ(litLeds(), 1);
    EXPECT_NE(board.console().find("POST COMPLETE\r\n"), std::string::npos);
    board.clearConsole();
    sysQuillmerePostMessage(37, 0, "WATCHDOG (PCI)");
    // Once code 255 has been reported, even a failing step prints nothing, does not halt the board
    // and leaves LED 0 as the only one lit.
    EXPECT_EQ(board.console(), "");
    EXPECT_EQ(board.halts(), 0);
    EXPECT_EQ(litLeds(), 1);
}

TEST_F(LedsPostTest, StatesAndFreezing) {
    sysQuillmereSetLedState(2, LED_FLASHING);
    EXPECT_EQ(sysQuillmereGetLedState(2), LED_FLASHING);
    sysQuillmereSetLedState(2, LED_ON);
    EXPECT_EQ(sysQuillmereGetLedState(2), LED_ON);
    sysQuillmereSetLedState(3, 7);  // not a state: nothing changes
    sysQuillmereSetLedState(10, LED_ON);
    // Only LED 2 is on, at bit 7 - 2 = 5. The driver has not been started here, so the picture
    // follows the remembered states and not the output levels.
    EXPECT_EQ(hw::ledPicture().state, 0x020);
    sysQuillmereLedsAllOn();
    sysQuillmereSetLedState(1, LED_FLASHING);
    // Turning all LEDs on freezes them: the request to flash LED 1 is dropped. The calls below
    // that act on the whole panel still take effect.
    EXPECT_EQ(sysQuillmereGetLedState(1), LED_ON);
    sysQuillmereLedsAllOff();
    EXPECT_EQ(sysQuillmereGetLedState(1), LED_OFF);
    sysQuillmereLedsShowReset();
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_FLASHING);
}

TEST_F(LedsPostTest, FlashingLedBlinksAtOneHertz) {
    sysQuillmereLedsInit(50, 1000);  // the task has had its first turn and waits when this returns
    sysQuillmereSetLedState(4, LED_FLASHING);
    std::vector<int> changedAt;
    bool last = (hw::ledLevels() & (1 << 4)) != 0;
    // The driver's own start-up code lights LEDs 0, 3 and 7, so LED 4 must begin dark for the
    // first recorded change to be a switch-on.
    ASSERT_FALSE(last);
    for (int tick = 1; tick <= 180; ++tick) {  // 3 s in system ticks
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
        const bool now = (hw::ledLevels() & (1 << 4)) != 0;
        // Only edges are recorded. 180 ticks make 3 s, so a second is 60 ticks and each half
        // period is 30.
        if (now != last) changedAt.push_back(tick);
        last = now;
    }
    // The task's next turn to light it is at 60: from then on, half a second on, half a second off.
    EXPECT_EQ(changedAt, (std::vector<int>{60, 90, 120, 150, 180}));
}

TEST_F(LedsPostTest, LedNamesMatchWhole) {
    struct Case {
        const char* name;
        int length;
        int led;
    };
    // The length limits how much of the name is compared: "Primary" cut to 3 is "Pri" and matches
    // nothing, while 20 for "Fault" is harmless because the string ends first.
    const Case cases[] = {{"Primary", 7, 6}, {"Fault", 5, 1}, {"Fault", 20, 1},  {"P", 1, -1},
                          {"", 0, -1},       {"Prim", 4, -1}, {"Faultx", 6, -1}, {"Primary", 3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.length));
        EXPECT_EQ(sysQuillmereGetLedNumber(c.name, c.length), c.led);
    }
}

TEST_F(LedsPostTest, KvnAddressIsTheSwitchComplement) {
    hw::setAddressSwitch(0xF5);
    sysQuillmereKvnAddressInit();
    // In eight bits, 0xF5 is 11110101 and its complement 00001010 is 0x0A.
    EXPECT_EQ(sysQuillmereGetKvnAddress(), 0x0A);
    EXPECT_EQ(sysQuillmereKvnAddressSwitchesPresent(), 1);
    EXPECT_NE(board.console().find("POST 161 KVN ADDRESS\r\n"), std::string::npos);
}

TEST_F(LedsPostTest, EveryCodeHasItsText) {
    ASSERT_EQ(sysQuillmerePostCodeCount, 19);
    EXPECT_STREQ(sysQuillmerePostCodes[0].text, "QUICC");
    EXPECT_STREQ(sysQuillmerePostCodes[sysQuillmerePostCodeCount - 1].text, "POST COMPLETE");
    for (int i = 0; i < sysQuillmerePostCodeCount; ++i) EXPECT_NE(sysQuillmerePostCodes[i].text, nullptr);
}

}  // namespace
