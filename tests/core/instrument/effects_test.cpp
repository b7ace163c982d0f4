/*
 * Drives write effects by rule number: a test puts the new value straight into RAM or non-volatile
 * data, runs the effect through write() and then checks results such as the return code, stored
 * bytes, clock, pending restart, commits and service calls. The order matters, because the effect
 * works on the value already stored and may take it back. Recorded calls and commits pile up
 * within a test, so they are cleared before a later case compares them.
 */
#include <string>
#include <vector>

#include "effects_fixture.h"
#include "instrument/instrument.h"

namespace instrument_test {
namespace {

using instrument_effects::kDone;

class ClockEffectsTest : public EffectsTest {
protected:
    void set_date(const std::string& text) { set_text(ram()->date, std::size(ram()->date), text); }
};

// 13:05:09 is 47109 seconds, held as 47109000 milliseconds since midnight.
constexpr i32 kTime130509 = (13 * 3600 + 5 * 60 + 9) * 1000;

struct DateCase {
    u8 format;
    const char* text;
    u32 expected;  // 0: refused, clock untouched
};

// Two-digit years count from 2000, so "69" is 2069, while a full 1969 or 2100 is refused. Day and
// month need two digits, hence "1/2/24" fails. The 2069 result, 3124271109, exceeds a signed
// 32-bit number, so the seconds have to stay unsigned.
TEST_F(ClockEffectsTest, DateTextsByFormatSetTheClockOnlyWhenValid) {
    const u32 feb29 = 1709211909;  // 2024-02-29 13:05:09 UTC
    const u32 mar5 = 1709643909;   // 2024-03-05 13:05:09
    const DateCase cases[] = {
        {0, "29/02/24", feb29},
        {0, "29/02/2024", feb29},
        {1, "02/29/24", feb29},
        {1, "02/29/2024", feb29},
        {2, "2024/03/05", mar5},
        {2, "24/03/05", mar5},
        {0, "01/01/69", 3124271109},  // 2069
        {0, "31/12/2099", 4102405509},
        {0, "29/02/23", 0},
        {0, "31/04/2024", 0},
        {0, "01/01/1969", 0},
        {0, "01/01/2100", 0},
        {0, "1/2/24", 0},
        {0, "0:/01/24", 0},    // a non-digit day character
        {0, "01/01/2:::", 0},  // non-digit year characters
        {0, "01/01/24xx", 0},
        {0, "01/13/24", 0},
        {0, "00/01/24", 0},
        {0, "", 0},
        {2, "24/3/05", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " format " + std::to_string(c.format));
        // Set back for each case, so a refused date can be told by the clock still reading 12345.
        instrument_set_epoch_seconds(12345);
        calls().clear();
        nv()->date_format = c.format;
        set_date(c.text);
        ram()->time_of_day = kTime130509;
        EXPECT_EQ(write(0), c.expected != 0 ? kDone : EFFECT_REFUSED);
        EXPECT_EQ(instrument_get_epoch_seconds(), c.expected != 0 ? c.expected : 12345u);
        EXPECT_EQ(calls(), c.expected != 0 ? std::vector<std::string>{"rtc"} : std::vector<std::string>{});
    }
}

// ram()->dst tells whether daylight saving holds now, and both halves set it opposite to the
// season entered: the offset must come from the rules for the entered instant.
TEST_F(ClockEffectsTest, EnteredLocalTimeUsesTheDaylightSavingOfThatInstant) {
    nv()->dst_enable = 1;
    nv()->start_month = 2;  // last Sunday of March 01:00 to last Sunday of October 02:00
    nv()->start_on = 4;
    nv()->start_day = 0;
    nv()->start_time = 3600000;
    nv()->end_month = 9;
    nv()->end_on = 4;
    nv()->end_day = 0;
    nv()->end_time = 7200000;
    ram()->time_of_day = kTime130509;

    ram()->dst = 0;  // winter now, entering a summer time
    set_date("01/07/24");
    ASSERT_EQ(write(0), 1);
    // 13:05:09 local summer time is 12:05:09 UTC; using the present winter flag would leave out
    // the 3600 seconds.
    EXPECT_EQ(instrument_get_epoch_seconds(), 1719839109u - 3600);  // 2024-07-01 12:05:09 UTC

    ram()->dst = 1;  // summer now, entering a winter time
    set_date("15/01/24");
    ASSERT_EQ(write(0), 1);
    EXPECT_EQ(instrument_get_epoch_seconds(), 1705323909u);  // 2024-01-15 13:05:09 UTC
}

struct ModeCase {
    u8 prev, written, permission, expected_im;
    u8 clone_after;
    const char* exit_call;  // nullptr: none
    u8 result;
};

// Entering or leaving mode 2 needs the permission; a refused write puts im back to the previous
// mode. clone_mode starts at 1 and ends at 0 exactly where the resulting mode is 0, even when the
// write was refused, as in the first row.
TEST_F(EffectsTest, InstrumentModeGateTable) {
    constexpr u8 kRefused = EFFECT_NOT_PERMITTED;
    const ModeCase cases[] = {
        {0, 2, 0, 0, 0, nullptr, kRefused},  // nobody without Full Configuration enters configuration
        {1, 2, 0, 1, 1, nullptr, kRefused}, {2, 0, 0, 2, 1, nullptr, kRefused},  // ... nor leaves it
        {2, 1, 0, 2, 1, nullptr, kRefused}, {0, 1, 0, 1, 1, nullptr, kDone},     // 0 <-> 1 needs nothing
        {1, 0, 0, 0, 0, nullptr, kDone},    {0, 2, 1, 2, 1, nullptr, kDone},    {2, 0, 1, 0, 0, "exit 0 0", kDone},
        {2, 1, 1, 1, 1, "exit 0 1", kDone}, {2, 2, 0, 2, 1, nullptr, kDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prev " + std::to_string(c.prev) + " written " + std::to_string(c.written) + " perm " +
                     std::to_string(c.permission));
        calls().clear();
        recorder().full_configuration = c.permission;
        ram()->prevIM = c.prev;
        ram()->im = c.written;
        ram()->clone_mode = 1;
        EXPECT_EQ(write(2, 7), c.result);
        EXPECT_EQ(ram()->im, c.expected_im);
        EXPECT_EQ(ram()->prevIM, c.expected_im);
        EXPECT_EQ(ram()->clone_mode, c.clone_after);
        // The user is looked up for connection 7 in each case, also where no permission is needed;
        // the exit call follows when mode 2 is left with permission.
        std::vector<std::string> expected{"user 7 0"};
        if (c.exit_call != nullptr) expected.emplace_back(c.exit_call);
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(EffectsTest, RestartCommandsActOnlyOnNonZeroWrites) {
    struct Case {
        u16 rule;
        u8* byte;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {6, &ram()->default_security, {"default security"}},
        {7, &ram()->default_ssl, {"remove /system/certs", "remove /startup/certs/user"}},
        {8, &ram()->generate_cert, {"remove /startup/certs/server.pem", "remove /startup/certs/cacert.pem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        g_cstart_pending.store(0);
        calls().clear();
        *c.byte = 0;
        EXPECT_EQ(write(c.rule), 1);
        EXPECT_EQ(g_cstart_pending.load(), 0);
        EXPECT_TRUE(calls().empty());

        *c.byte = 1;
        EXPECT_EQ(write(c.rule), 1);
        EXPECT_EQ(g_cstart_pending.load(), 1);
        EXPECT_EQ(calls(), c.calls);
        // The command byte falls back to 0 after acting, unlike default_config in the next test.
        EXPECT_EQ(*c.byte, 0);
    }
}

TEST_F(EffectsTest, DefaultConfigKeepsItsFlagAndRestartsOnlyWhenSet) {
    nv()->default_config = 0;
    write(5);
    EXPECT_EQ(g_cstart_pending.load(), 0);
    EXPECT_TRUE(commits().empty());

    nv()->default_config = 1;
    write(5);
    EXPECT_EQ(g_cstart_pending.load(), 1);
    EXPECT_EQ(nv()->default_config, 1);
}

TEST_F(EffectsTest, WiringValidClearsVisibilityInCrossReferenceOrderThenAsksAction6) {
    for (auto& v : nv()->vis) v = 0x0F;
    ram()->wiring_mode[0] = 4;
    write(30);
    const std::size_t vis0 = offsetof(qv_instrument_nv_t, vis);
    ASSERT_EQ(commits().size(), 5u);
    // With mode 4 the five visibility bytes are cleared one commit at a time in this order, not by
    // ascending offset; mode 2 below leaves them alone and passes on its own number.
    const std::size_t order[] = {0, 2, 1, 3, 4};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(commits()[i].nv_offset, vis0 + order[i]);
        EXPECT_EQ(commits()[i].bytes, std::vector<u8>{0});
        EXPECT_EQ(commits()[i].source, 6);
    }
    EXPECT_EQ(calls(), std::vector<std::string>{"wiring 6"});

    for (auto& v : nv()->vis) v = 0x0F;
    commits().clear();
    calls().clear();
    ram()->wiring_mode[0] = 2;
    write(30);
    EXPECT_TRUE(commits().empty());
    EXPECT_EQ(nv()->vis[0], 0x0F);
    EXPECT_EQ(calls(), std::vector<std::string>{"wiring 2"});
}

TEST_F(EffectsTest, UnsupportedExpectedModuleCodeBecomesNotFitted) {
    nv()->mod_expected[4] = 8;
    // Refused, yet the byte does change: rule 572 + 4 serves index 4, and its code 8 is replaced
    // by 0.
    EXPECT_EQ(write(572 + 4), EFFECT_REFUSED);
    EXPECT_EQ(nv()->mod_expected[4], 0);
    nv()->mod_expected[15] = 12;
    EXPECT_EQ(write(587), 1);
    EXPECT_EQ(nv()->mod_expected[15], 12);
}

TEST_F(EffectsTest, RulesWithoutEffectOnlyStore) {
    // Mode 2 against a prevIM of 0 and a set default_ssl are bait: if one of these rules ran the
    // mode or certificate effect, the checks below would see a changed byte or a call.
    ram()->im = 2;
    ram()->default_ssl = 1;
    for (const u16 rule : {u16{1}, u16{9}, u16{32}, u16{456}, u16{613}, u16{621}, u16{0xFFFF}}) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(write(rule), 1);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(commits().empty());
    EXPECT_EQ(ram()->im, 2);
    EXPECT_EQ(ram()->prevIM, 0);
    EXPECT_EQ(g_cstart_pending.load(), 0);
}

}  // namespace
}  // namespace instrument_test
