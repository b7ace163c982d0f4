// The board's start-up on a fresh state directory: every self-test step in order, ticks running.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/board_startup.h"
#include "board/flash_drives.h"
#include "board/identity.h"
#include "board/leds.h"
#include "board/memory_map.h"
#include "board/redundancy.h"
#include "board/storm.h"
#include "board/ticks.h"
#include "board/watchdog.h"
#include "hw/pci.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "net/boot_line.h"
#include "net/end_device.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// Start-up options on dir's state folder, without LED prints or a power-fail signal.
BoardStartupOptions quietOptions(const testsupport::TempDir& dir) {
    // The state folder is named but not created: start-up makes it, and a test that wants its own
    // board.toml has to create the folder first.
    BoardStartupOptions options;
    options.stateDir = dir.path().string() + "/state";
    options.printLedChanges = false;
    options.powerFailSignal = false;
    return options;
}

// Runs the board's start-up in one of its tasks; it must succeed.
void startInTask(testboard::TestBoard& board, const BoardStartupOptions& options) {
    // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well. rc starts at 99 so that a start-up that did not run is not taken for a
    // success.
    std::string error;
    int rc = 99;
    ASSERT_TRUE(board.runInTask([&] { rc = boardStart(options, &error); }));
    ASSERT_EQ(rc, 0) << error;
}

TEST(BoardStartup, FreshStateDirectoryComesUpWithEverySelfTestStep) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    BoardStartupOptions options = quietOptions(dir);
    // Static so that the hook, a lambda without captures, can write to it.
    static int schedulerSlots = 0;
    options.spiSchedulerInit = [](int slots) { schedulerSlots = slots; };
    ASSERT_NO_FATAL_FAILURE(startInTask(board, options));
    EXPECT_EQ(schedulerSlots, 128);
    // The steps are listed in the order they run, which is not the order of their numbers: 166
    // comes before 155, and the battery's 163 is last.
    const char* steps[] = {"POST 130 QUICC\r\n",  "POST 131 PCI\r\n",       "POST 135 PCI AUTO CONFIG\r\n",
                           "POST 137 LED\r\n",    "POST 138 SERIAL\r\n",    "POST 166 RTC\r\n",
                           "POST 155 PTI\r\n",    "POST 156 REDUNDANT\r\n", "POST 161 KVN ADDRESS\r\n",
                           "POST 164 PFI\r\n",    "POST 165 WATCHDOG\r\n",  "POST 167 COMPLETED sysHwInit2()\r\n",
                           "POST 163 BATTERY\r\n"};
    const std::string console = board.console();
    std::size_t at = 0;
    for (const char* step : steps) {
        // Each search starts where the previous step was found, so a line that is printed too
        // early counts as missing.
        const std::size_t found = console.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " in\n" << console;
        at = found;
    }
    EXPECT_EQ(console.find("FAILED"), std::string::npos);
    for (const char* f : {"board.toml", "sram.bin", "nor.bin"}) {
        EXPECT_TRUE(std::filesystem::exists(options.stateDir + "/" + f)) << f;
    }
    for (const char* d : {"startup", "system", "usb0"}) {
        EXPECT_TRUE(std::filesystem::is_directory(options.stateDir + "/" + d)) << d;
    }
    EXPECT_STREQ(sysQuillmereGetBootromVersion(), "1.00");

    // 2048 ticks are two seconds, and the counter is expected to grow by about 2048, not 2000: it
    // counts in 1/1024 s and not in true milliseconds. Unsigned subtraction keeps both differences
    // right if a counter wraps.
    const std::uint32_t ms = MessageSchedulerGetMSCounter();
    const std::uint32_t ticks = hw::fpgaTickCount();
    kernel::clockAdvanceTicks1024(2048);
    EXPECT_NEAR(static_cast<double>(MessageSchedulerGetMSCounter() - ms), 2048.0, 2.0);
    EXPECT_EQ(hw::fpgaTickCount() - ticks, 2048u);
    // After 2048 ticks a count that falls from 10240 by one a tick stands near 8192, just under
    // the limit of 8240.
    EXPECT_LT(sysQuillmereWatchdogIdleCount.load(), 10240u - 2000u);
    EXPECT_EQ(board.resets(), 0);
    EXPECT_EQ(sysQuillmereBatteryGetStatus(), QUILLMERE_BATTERY_GOOD);

    // Nobody pats the idle counter here: the watchdog restarts the board.
    kernel::clockAdvanceTicks1024(20 * 1024);
    // Twenty seconds is well past what is left of the ten-second count, and still exactly one
    // restart is expected.
    EXPECT_EQ(board.resets(), 1);
    boardStop();
    EXPECT_FALSE(hw::simBoardActive());
}

// The factory formats the history drive of a new instrument only: a NOR image that exists already
// keeps what it holds.
TEST(BoardStartup, ANewNorImageGetsItsHistoryRegionFormattedOnce) {
    testsupport::TempDir dir;
    BoardStartupOptions options = quietOptions(dir);
    static int calls = 0;
    static std::uint32_t region = 0;
    static std::uint32_t block = 0;
    // The statics keep their values when the test is repeated in one process.
    calls = 0;
    // program takes offsets within the region, not bus addresses. Marking the start of the first
    // and of the last block shows that both ends of the region can be reached.
    options.formatNewHistoryRegion = [](std::uint32_t regionBytes, std::uint32_t blockBytes,
                                        const FlashRegionProgram& program) {
        ++calls;
        region = regionBytes;
        block = blockBytes;
        const std::uint8_t mark[] = {'H', 'F', 'F', 'S'};
        program(0, mark, sizeof mark);
        program(regionBytes - blockBytes, mark, sizeof mark);
    };
    auto markAt = [](std::uint32_t bus) {
        std::string got(4, '\0');
        hw::boardNor().read(bus, got.data(), 4);
        return got;
    };
    // Both runs use the same directory with a new board, so the second finds the NOR image the
    // first left. calls staying at 1 and the marks still being there show that it was not
    // formatted again.
    for (int run = 0; run < 2; ++run) {
        testboard::TestBoard board(dir.path());
        ASSERT_NO_FATAL_FAILURE(startInTask(board, options));
        const FlashLayout history = *bspGetFlashLayout(2);
        EXPECT_EQ(calls, 1) << "run " << run;
        EXPECT_EQ(region, history.size) << "the whole region, as far as the chip reaches";
        EXPECT_EQ(block, 0x20000u);
        EXPECT_EQ(markAt(history.start), "HFFS");
        EXPECT_EQ(markAt(history.start + region - block), "HFFS");
        // The second block was not marked, so it must still read as erased flash, four 0xFF bytes.
        EXPECT_EQ(markAt(history.start + block), std::string(4, '\xFF'));
        boardStop();
    }
}

TEST(BoardStartup, PortsMovedByTheBoardDescription) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    const BoardStartupOptions options = quietOptions(dir);
    std::filesystem::create_directories(options.stateDir);
    // The temporary stream is flushed and closed at the end of this statement, so start-up finds a
    // complete file.
    std::ofstream(options.stateDir + "/board.toml")
        << "[identity]\nmac = \"02:10:20:30:40:50\"\n[ports]\nmodbus = 1502\n";
    ASSERT_NO_FATAL_FAILURE(startInTask(board, options));
    EXPECT_EQ(boardPortOverride("modbus", 502), 1502);
    // http is not in the description, so the caller's default comes back.
    EXPECT_EQ(boardPortOverride("http", 80), 80);
    boardStop();
}

// The driver the boot line names is loaded with the board's own address: the stack seeds from it.
TEST(BoardStartup, TheBootLinesDriverCarriesTheBoardsAddress) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    const BoardStartupOptions options = quietOptions(dir);
    std::filesystem::create_directories(options.stateDir);
    std::ofstream(options.stateDir + "/board.toml") << "[identity]\nmac = \"02:10:20:30:40:50\"\n";
    ASSERT_NO_FATAL_FAILURE(startInTask(board, options));
    BOOT_PARAMS boot{};
    ASSERT_EQ(bootStringToStruct(sysBootLineGet(), &boot), 0) << sysBootLineGet();
    // The driver is looked up by what the boot line says rather than by a fixed name, so the test
    // follows whatever device that line names.
    const END_OBJ* driver = endFindByName(boot.bootDev, boot.unitNum);
    ASSERT_NE(driver, nullptr) << sysBootLineGet();
    const std::uint8_t mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(driver->addressLength, 6);
    EXPECT_EQ(std::memcmp(driver->stationAddress, mac, 6), 0);
    boardStop();
}

TEST(BoardStartup, UnusableBoardDescriptionIsReported) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    BoardStartupOptions options;
    options.stateDir = dir.path().string() + "/state";
    std::filesystem::create_directories(options.stateDir);
    // The address has the same form as in the tests that start, so the refusal can be put down to
    // sram_size, and the message has to name that key.
    std::ofstream(options.stateDir + "/board.toml")
        << "[identity]\nmac = \"02:10:20:30:40:50\"\n[memory]\nsram_size = 12\n";
    std::string error;
    EXPECT_EQ(boardStart(options, &error), -1);
    EXPECT_NE(error.find("sram_size"), std::string::npos);
}

}  // namespace

namespace {

TEST(BoardStartup, MissingFpgaHaltsAtTheFailingStep) {
    struct Case {
        const char* line;
        void (*init)();
    };
    const Case cases[] = {
        {"POST 137 LED (PCI) FAILED\r\n", [] { sysQuillmereLedsInit(50, 1000); }},
        {"POST 156 REDUNDANT (PCI) FAILED\r\n", [] { sysQuillmereRedundantInit(); }},
        {"POST 161 KVN ADDRESS (PCI) FAILED\r\n", [] { sysQuillmereKvnAddressInit(); }},
        {"POST 163 BATTERY (PCI) FAILED\r\n", [] { sysQuillmereBatteryInit(200, 15); }},
        {"POST 164 PFI (PCI) FAILED\r\n", [] { sysQuillmerePfiInit(); }},
        {"POST 165 WATCHDOG (PCI) FAILED\r\n", [] { sysQuillmereWatchdogInit(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path());
        // The FPGA is taken away after the board object is built, so the single step called next
        // is the one that meets it missing.
        hw::setFpgaPresent(false);
        c.init();
        EXPECT_NE(board.console().find(c.line), std::string::npos) << board.console();
        // A halt is counted rather than stopping the test, and the fresh board per case makes 1
        // the count of this step alone.
        EXPECT_EQ(board.halts(), 1);
        hw::setFpgaPresent(true);
    }
}

}  // namespace

namespace {

// What the application's start hook finds when the board's start-up calls it.
struct AtAppInit {
    // Filled in inside the hook because the state at that moment counts: once boardStart returns,
    // later steps such as the battery have run too.
    bool called = false;
    bool volumesMounted = false;
    bool stormInstalled = false;
    std::string consoleBefore;
};
// Global, like the two below, because the hook has no captures through which to reach the test's
// locals.
AtAppInit g_atAppInit;
std::string g_stateDir;
testboard::TestBoard* g_board = nullptr;

TEST(BoardStartup, RootTaskStartsTheApplicationAfterDrivesAndStormProtection) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    g_board = &board;
    g_atAppInit = AtAppInit{};
    BoardStartupOptions options = quietOptions(dir);
    g_stateDir = options.stateDir;
    options.appInit = [] {
        g_atAppInit.called = true;
        g_atAppInit.volumesMounted = bspFlashDriveExists(0) == 1 && bspFlashDriveExists(1) == 1 &&
                                     std::filesystem::exists(g_stateDir + "/system.volume");
        g_atAppInit.stormInstalled = sysQuillmereEtherRateProtGetConD() == 600;
        g_atAppInit.consoleBefore = g_board->console();
        // 1 lets start-up go on, while the -1 in the second half of the test makes it fail.
        return 1;
    };
    ASSERT_NO_FATAL_FAILURE(startInTask(board, options));
    EXPECT_TRUE(g_atAppInit.called);
    EXPECT_TRUE(g_atAppInit.volumesMounted);
    EXPECT_TRUE(g_atAppInit.stormInstalled);
    EXPECT_NE(g_atAppInit.consoleBefore.find("POST 167 COMPLETED sysHwInit2()"), std::string::npos);
    EXPECT_NE(g_atAppInit.consoleBefore.find("TSEC1 ENABLED"), std::string::npos);
    EXPECT_EQ(g_atAppInit.consoleBefore.find("BATTERY"), std::string::npos);  // the battery comes last
    EXPECT_NE(board.console().find("POST 163 BATTERY"), std::string::npos);
    boardStop();

    // A start hook that cannot start the application fails the start-up.
    testsupport::TempDir other;
    // The second start on the same board comes after boardStop(), and the new state folder keeps
    // the first run's files out of it.
    options.stateDir = other.path().string() + "/state";
    options.appInit = [] { return -1; };
    std::string error;
    int rc = 99;
    ASSERT_TRUE(board.runInTask([&] { rc = boardStart(options, &error); }));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, "cannot start the application");
    boardStop();
    // The global would otherwise point to a board that is destroyed when the test returns.
    g_board = nullptr;
}

}  // namespace
