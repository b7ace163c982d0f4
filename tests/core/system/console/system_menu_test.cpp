// The system tools menu over a scripted console on the test board: the space-bar window, the main
// menu's edge cases, the clock, the format requests (on the host's disk when made) and the factory
// clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "board/identity.h"
#include "board/memory_map.h"
#include "console/console_menus.h"
#include "flashvol/flash_vol.h"
#include "hw/sim_board.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "kernel/clock.h"
#include "menu_script.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "param/seams.h"
#include "systime/system_ticks.h"

namespace {

using menutest::MenuScript;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

constexpr const char* kMainTitle = "** SYSTEM TOOLS MENU - Please select an option **";

TEST(SystemMenu, OnlyTheSpaceBarOpensTheMenuAndChoiceSixDoesNothing) {
    {
        MenuScript s;
        ASSERT_TRUE(s.ok());
        s.typeAhead("x");
        ASSERT_TRUE(s.run(showSerialMenu, {}));
        EXPECT_EQ(s.console(), "x\r\nPRESS SPACE BAR TO ENTER TOOLS MENU...\r\n 1.0.");  // x echoed
    }
    MenuScript s;
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"6", "", "abc", std::string(300, '6'), "99"}));
    EXPECT_EQ(count(s.console(), kMainTitle), 5u);
    EXPECT_NE(s.console().find("99 - Start application (EXIT)\r\n\r\n->"), std::string::npos);
}

TEST(SystemMenu, TheEndOfTheInputLeavesEveryMenu) {
    MenuScript s;
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"5", "1"}));
    EXPECT_NE(s.console().find("** NETWORK SETUP - Please select an option      **"), std::string::npos);
}

TEST(SystemMenu, OnlyTheSpaceBarStopsTheTaskMonitor) {
    MenuScript s;
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"1", "q", "x", " ", "99"}, 6));
    const std::string out = s.console();
    EXPECT_NE(out.find("** TASK MONITOR - Press any key to stop       **"), std::string::npos);
    EXPECT_GE(count(out, "\r\n 5."), 3u) << out;  // a window for each key but the space
    EXPECT_EQ(count(out, kMainTitle), 2u);
}

struct ClockCase {
    const char* name;
    std::vector<std::string> answers;  // hour, minute, second, day, month, year
    const char* expected;              // "hh:mm dd/mm/yyyy" afterwards (the seconds run on)
    bool refused;
};

TEST(SystemMenu, SettingTheClockKeepsWhatIsOutOfRange) {
    const ClockCase cases[] = {
        {"all fields", {"13", "14", "15", "16", "7", "2030"}, "13:14 16/07/2030", false},
        {"month 13 and year 2100 kept", {"", "", "", "", "13", "2100"}, "00:00 01/01/2024", false},
        {"year 2099 taken", {"", "", "", "", "", "2099"}, "00:00 01/01/2099", false},
        {"31 February keeps the clock", {"", "", "", "31", "2", "2030"}, "00:00 01/01/2024", true},
        {"not numbers", {"x", "-1", "60", "0", "", ""}, "00:00 01/01/2024", false},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        MenuScript s;
        s.typeAhead(" ");
        std::vector<std::string> lines{"3"};
        lines.insert(lines.end(), c.answers.begin(), c.answers.end());
        lines.push_back("99");
        ASSERT_TRUE(s.run(showSerialMenu, lines, 1));
        EXPECT_NE(s.console().find("Enter day of month (Return to leave at 1): "), std::string::npos);
        EXPECT_EQ(s.console().find("is not a date") != std::string::npos, c.refused) << s.console();
        BrokenDownTime t{};
        ASSERT_TRUE(s.board().runInTask([&] { read_from_rtc(t); }));
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d %02d/%02d/%04d", t.hour, t.minute, t.day, t.month + 1, t.year);
        EXPECT_STREQ(text, c.expected);
    }
}

TEST(FormatMenu, RequestsAreSetOnlyAfterYes) {
    struct Case {
        const char* answer;
        int32_t historyFormat;
        u8 clearRevision;
    } const cases[] = {{"N", 0, 0}, {"", 0, 0}, {"yes", -1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        MenuScript s;
        hffsFormatReqd = 0;
        g_clear_fram_db_rev.store(0);
        s.typeAhead(" ");
        ASSERT_TRUE(s.run(showSerialMenu, {"7", "2", c.answer, "4", c.answer, "99", "99"}));
        EXPECT_EQ(hffsFormatReqd, c.historyFormat);
        EXPECT_EQ(g_clear_fram_db_rev.load(), c.clearRevision);
        EXPECT_EQ(s.console().find("The HISTORY drive will format") != std::string::npos, c.historyFormat != 0);
        EXPECT_EQ(count(s.console(), "** FORMAT MENU - Please select an option       **"), 3u);
    }
    hffsFormatReqd = 0;
    g_clear_fram_db_rev.store(0);
}

// The E2 format request (the instrument's Default Config.) is on the host's disk before the menu
// goes on, although the storage task does not run before the engine: a host power loss right after
// keeps it.
TEST(FormatMenu, TheE2FormatRequestIsOnTheDiskBeforeTheMenuGoesOn) {
    MenuScript s;
    ASSERT_TRUE(s.ok());
    // The block's writes go to the storage layer, as in the instrument.
    static const ParamHooks kStore = [] {
        ParamHooks h;
        nvol::fill_param_hooks(h);
        return h;
    }();
    param_ports::set_hooks(&kStore);
    ASSERT_TRUE(nvol_allocate_memory());
    instrument_nv()->default_config = 0;
    ASSERT_TRUE(sysMemoriesSync());
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"7", "3", "Y", "99", "99"}));
    EXPECT_EQ(instrument_clear_memory(), 1);
    EXPECT_EQ(s.console().find("not stored"), std::string::npos) << s.console();
    EXPECT_EQ(hw::loseUnsyncedMemoryWrites([](std::uint32_t) { return false; }), 0u) << "written, not synced";
    instrument_nv()->default_config = 0;
    g_cstart_pending.store(0);
    param_ports::set_hooks(nullptr);
    nvol::reset_state();
}

TEST(FormatMenu, VirginizeClearsMacRevisionAndHistoryThenRestarts) {
    // Rewriting the boot sector and erasing the history region are long steps without a wait: on a
    // loaded machine they outlast the default settle guard.
    kernel::clockSetSettleGuard(120000);
    struct GuardBack {
        ~GuardBack() { kernel::clockSetSettleGuard(5000); }
    } guardBack;
    MenuScript s;
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.board().runInTask([] { fram_initialise(); }));
    const u16 revision = 0x1234;
    ASSERT_TRUE(s.board().runInTask([&] { nvol_store_db_rev_in_fram(&revision); }));
    s.typeAhead(" ");
    const bool returned = s.run(showSerialMenu, {"7", "5", "Y"}, 10, 3600);  // the whole history region is erased
    const std::string out = s.console();
    ASSERT_TRUE(returned) << out;
    EXPECT_NE(out.find("** THIS PRODUCT IS NOW A VIRGIN **"), std::string::npos) << out;
    EXPECT_EQ(s.board().resets(), 1);
    const std::uint8_t* mac = getMACAddress();
    EXPECT_TRUE(std::all_of(mac, mac + 6, [](std::uint8_t b) { return b == 0xFF; }));
    const u8* stored = fram_n_byte_read(0, NVOL_FRAM_DB_REVISION, 2);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored[0] | stored[1], 0);
    // The next start's auto-install programs an address again.
    const std::uint8_t next[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    int rc = -1;
    ASSERT_TRUE(s.board().runInTask([&] { rc = writeMACAddress(next); }));
    EXPECT_EQ(rc, 0);
}

}  // namespace
