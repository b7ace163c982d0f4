// The user-interface state block: level changes with and without level passwords, the page they
// lead to, the announcements, Exit History and the USB ASCII input line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "blockgen/velk_ui.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "strings/unicode.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "testsupport/text16.h"
#include "ui_state/velk_ui.h"

namespace {

// The rule number tells velk_ui_Effects which parameter was written and velk_ui_AvailAlt which one
// is asked about.
constexpr u16 kAccessRule = 0;
constexpr u16 kPasswordRule = 1;
constexpr u16 kExitHistoryRule = 2;
constexpr u16 kUsbAsciiRule = 4;

// The tests put a value into the block's RAM and then call its effect directly, without the
// parameter database. Results show up in the block's RAM, in the shared ui state and in the
// instrument's message flags.
class VelkUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The arrays are cleared whole, since tests here also write records outside this block,
        // such as the interval of group one.
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        std::memset(g_nv_mirror, 0, sizeof g_nv_mirror);
        ui.page.store(0);
        ui.mode.store(0);
        ui.return_page.store(0);
        g_instrument_msg_flags.store(0);
        // The start cycle comes last because it fills fields of the RAM just zeroed, the zoom
        // limit among them.
        block.run(1, FBLOCK_MODE_CONFIG | FBLOCK_MODE_START);
    }
    velk_ui_ram_t* ram() { return reinterpret_cast<velk_ui_ram_t*>(block.ram()); }
    // The text is widened to big-endian 16-bit characters, the form in which the passwords and the
    // entry field are kept.
    static void setPassword(char16be* field, const char* text) { unicode_fromAscii(field, text); }
    // Writes the Access parameter as a write would leave it, then runs its effect.
    void writeAccess(u8 level) {
        // The effect finds the requested level in this field, so the store has to come first.
        ram()->access = level;
        velk_ui_Effects(kAccessRule, block.ram(), block.nv(), 2, CONN_INTERNAL);
    }
    void writePassword(const char* text) {
        unicode_fromAscii(ram()->password, text);
        velk_ui_Effects(kPasswordRule, block.ram(), block.nv(), 2, CONN_INTERNAL);
    }
    // The password parameter can be reached just while a requested level waits for its password,
    // so this also tells whether a request is pending.
    bool passwordAvailable() { return velk_ui_AvailAlt(kPasswordRule, block.ram(), block.nv(), 2, CONN_INTERNAL) != 0; }

    testsupport::BlockRun block{velk_ui_CLASS_ID, 0};
};

TEST_F(VelkUiTest, LevelWithoutPasswordIsTakenAtOnceAndLeadsToItsPage) {
    struct Case {
        u8 level;
        u32 page;
        u8 flag;
    } const cases[] = {{1, 30, 0x40}, {2, 23, 0x20}, {3, 23, 0x10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.level));
        // A fresh start per case makes each level be entered from 0, and drops the message flags
        // that earlier cases raised.
        SetUp();
        writeAccess(c.level);
        EXPECT_EQ(velk_ui_level(), c.level);
        EXPECT_FALSE(passwordAvailable());
        EXPECT_EQ(ui.page.load(), c.page);
        EXPECT_EQ(ui.mode.load(), 4u);
        // The mask looks at the one bit of this level and lets other bits be as they are.
        EXPECT_EQ(g_instrument_msg_flags.load() & c.flag, c.flag);
    }
}

TEST_F(VelkUiTest, LevelWithPasswordWaitsForTheRightOne) {
    setPassword(instrument_get_unencrypted_engineer_pass(), "eng1");
    // Access holds the level asked for and velk_ui_level() the level in force; until the password
    // arrives they differ, here 3 against 0.
    writeAccess(3);
    EXPECT_EQ(velk_ui_level(), 0) << "the level is not changed before the password";
    EXPECT_TRUE(passwordAvailable());
    EXPECT_EQ(ui.page.load(), 0u);

    writePassword("wrong");
    EXPECT_EQ(velk_ui_level(), 0);
    EXPECT_EQ(ram()->access, 0) << "a wrong password sets Access back";
    EXPECT_EQ(ram()->password[0], 0) << "the entry is emptied";
    EXPECT_FALSE(passwordAvailable());

    // The wrong password ended the request, so Access must be written again before another
    // password counts.
    writeAccess(3);
    writePassword("eng1");
    EXPECT_EQ(velk_ui_level(), 3);
    EXPECT_EQ(ram()->access, 3);
    // The entry is emptied after the right password too, so it does not stay readable in RAM.
    EXPECT_EQ(ram()->password[0], 0);
    EXPECT_EQ(ui.page.load(), 23u);
    EXPECT_EQ(g_instrument_msg_flags.load() & 0x10, 0x10);
}

TEST_F(VelkUiTest, PasswordsOfOtherLevelsDoNotOpenALevel) {
    setPassword(instrument_get_unencrypted_operator_pass(), "op");
    setPassword(instrument_get_unencrypted_supervisor_pass(), "sup");
    // Level 1 belongs to the operator password and level 2 to the supervisor one. The operator's
    // text must fail for level 2 and then work for level 1.
    writeAccess(2);
    writePassword("op");
    EXPECT_EQ(velk_ui_level(), 0);
    writeAccess(1);
    writePassword("op");
    EXPECT_EQ(velk_ui_level(), 1);
    // Being at level 1 does not help: going up to 2 asks for the password of 2.
    writeAccess(2);
    EXPECT_TRUE(passwordAvailable());
    writePassword("sup");
    EXPECT_EQ(velk_ui_level(), 2);
}

TEST_F(VelkUiTest, LoweringTheLevelNeedsNoPasswordAndLoggingOutAnnounces) {
    setPassword(instrument_get_unencrypted_engineer_pass(), "eng1");
    setPassword(instrument_get_unencrypted_operator_pass(), "op");
    writeAccess(3);
    writePassword("eng1");
    // Page 99 is a marker that no level leads to, so a page change by the steps below would show.
    ui.page.store(99);
    // Level 1 has a password of its own here, yet coming down from 3 does not ask for it.
    writeAccess(1);
    EXPECT_EQ(velk_ui_level(), 1) << "lowering needs no password";
    EXPECT_FALSE(passwordAvailable());
    EXPECT_EQ(ui.page.load(), 99u) << "leaving Engineer leaves configuration and keeps the page";
    // Flags from the earlier level changes are dropped, so bit 0x80 below can come only from
    // logging out.
    g_instrument_msg_flags.store(0);
    writeAccess(0);
    EXPECT_EQ(velk_ui_level(), 0);
    EXPECT_EQ(g_instrument_msg_flags.load() & 0x80, 0x80);
    EXPECT_EQ(ui.page.load(), 99u);
}

TEST_F(VelkUiTest, ExitHistoryReturnsToTheRememberedPage) {
    ui.return_page.store(7);
    // Running the effect with 0 must leave the page alone; just the value 1 fetches the remembered
    // page 7.
    ram()->exit_history = 0;
    velk_ui_Effects(kExitHistoryRule, block.ram(), block.nv(), 2, CONN_INTERNAL);
    EXPECT_EQ(ui.page.load(), 0u);
    ram()->exit_history = 1;
    velk_ui_Effects(kExitHistoryRule, block.ram(), block.nv(), 2, CONN_INTERNAL);
    EXPECT_EQ(ui.page.load(), 7u);
    EXPECT_EQ(ui.mode.load(), 4u);
}

TEST_F(VelkUiTest, StartCycleLogsOutAndTakesTheZoomLimitFromGroupOne) {
    // Group one is instance 0 of the group block.
    auto* group1 = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, 0)));
    ASSERT_NE(group1, nullptr);
    struct Case {
        i32 interval;
        u8 limit;
    } const cases[] = {{1, 10}, {6, 15}, {12, 15}};
    for (const Case& c : cases) {
        // The start cycle works out the zoom limit from this interval, so it is set first.
        // Interval 1 gives 10, while 6 and 12 both end at 15, the highest limit.
        group1->interval_a = c.interval;
        // A level above 0 is needed for the logout to be seen. With no password set, 2 is taken at
        // once.
        writeAccess(2);
        block.run(1, FBLOCK_MODE_CONFIG);
        EXPECT_EQ(velk_ui_level(), 2) << "an ordinary configuration cycle keeps the level";
        block.run(1, FBLOCK_MODE_CONFIG | FBLOCK_MODE_START);
        EXPECT_EQ(velk_ui_level(), 0);
        EXPECT_EQ(ram()->zoom_limit_hi, c.limit) << "never beyond the last zoom text";
    }
    // The setter is capped as well: 200 becomes 15.
    velk_ui_set_zoom_limit_hi(200);
    EXPECT_EQ(ram()->zoom_limit_hi, 15);
}

TEST_F(VelkUiTest, UsbAsciiInputGoesToGroupOneUnlessTheInstrumentBlocksIt) {
    testsupport::GroupQueues queues;
    unicode_fromAscii(ram()->usb_ascii, "scanned 1234");
    velk_ui_Effects(kUsbAsciiRule, block.ram(), block.nv(), 2, CONN_INTERNAL);
    const auto records = queues.all(0);
    // This has to stop the test on failure, because records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::GroupQueues::text(records[0]), "scanned 1234");
    EXPECT_EQ(ram()->usb_ascii[0], 0);
    EXPECT_TRUE(queues.all(1).empty());

    // A value of 1 in this byte holds the line back: nothing is queued and the text stays in the
    // field, where the sent line above was emptied.
    instrument_nv()->ui_byte = 1;
    unicode_fromAscii(ram()->usb_ascii, "held");
    velk_ui_Effects(kUsbAsciiRule, block.ram(), block.nv(), 2, CONN_INTERNAL);
    EXPECT_TRUE(queues.all(0).empty());
    EXPECT_EQ(testsupport::narrow(ram()->usb_ascii), "held");
    // The byte belongs to the instrument's record and not to this block, so the test puts it back
    // itself.
    instrument_nv()->ui_byte = 0;
}

}  // namespace
