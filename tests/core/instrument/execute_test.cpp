// The instrument's cycle step: the restart countdown, USB LEDs, module status, upgrade start and
// lock, adjustment refresh, and the visibility of block instances.
#include <atomic>
#include <map>

#include "blockgen/qv_instrument.h"
#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/io_fitting.h"
#include "instrument_fixture.h"
#include "kernel/clock.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "testsupport/kernel_task.h"
#include "testsupport/param_hooks.h"

namespace instrument_test {
namespace {

// The hook lambdas below capture nothing, so what they answer and what they count lives at
// namespace scope. SetUp puts these back before each test, except g_diagnostics, which the one
// test that changes it leaves false.
int g_resets = 0;
bool g_usb_in = false;
bool g_overcurrent = false;
std::map<u8, u8> g_leds;
int g_upgrades = 0;
u8 g_copy_status = 0;
int g_inputs_read = 0;
// Atomic because the diagnostics test stores it from a spawned task as well as from its own
// thread, and the hook reads it during the cycle.
std::atomic<bool> g_diagnostics{false};

// Runs the cycle step against hooks that answer from the globals above. A test sets the globals or
// the block's RAM, calls cycle(), then looks at the RAM and the counters.
class ExecuteTest : public InstrumentTest {
protected:
    void SetUp() override {
        InstrumentTest::SetUp();
        g_resets = 0;
        g_usb_in = g_overcurrent = false;
        g_leds.clear();
        g_upgrades = 0;
        g_copy_status = 0;
        g_inputs_read = 0;
        instrument_block::reset_usb_activity();
        // Starts from the hooks already installed and replaces only those named here, so the
        // others keep what the base fixture or the defaults gave them.
        InstrumentHooks hooks = instrument_hooks();
        hooks.reset_now = [] { ++g_resets; };
        hooks.usb_inserted = [] { return g_usb_in; };
        hooks.usb_overcurrent = [] { return g_overcurrent; };
        hooks.set_led = [](u8 led, u8 state) { g_leds[led] = state; };
        hooks.upgrade_initiate = [] { ++g_upgrades; };
        hooks.upgrade_copy_status = [] { return g_copy_status; };
        // Only module 3, channel 5 reports an adjusted input. A single odd one out shows that the
        // flag lands at index 3 * 8 + 5 = 29 and that module and channel are not swapped.
        hooks.input_adjusted = [](u8 m, u8 c) -> u8 {
            ++g_inputs_read;
            return m == 3 && c == 5 ? 1 : 0;
        };
        // Slot 2 differs from the rest, with 3 and 10 against 1 and 2, so a version stored under
        // the wrong slot shows up.
        hooks.module_major_version = [](u8 slot) -> u8 { return slot == 2 ? 3 : 1; };
        hooks.module_minor_version = [](u8 slot) -> u8 { return slot == 2 ? 10 : 2; };
        hooks.module_process_word = [](u8 slot) -> u16 { return static_cast<u16>(0x1000 + slot); };
        hooks.max_modules = []() -> u8 { return 4; };
        hooks.diagnostics_mode = [] { return g_diagnostics.load(); };
        instrument_set_hooks(hooks);
    }
    void TearDown() override {
        // The parameter lock is not part of the block memory, so it is released here; a test that
        // ended with it set would otherwise leave parameters locked for the next one.
        lock_all_parameters_for_device_upgrade(0);
        InstrumentTest::TearDown();
    }
    // Mode 0 is a plain cycle; tests that need an initialisation pass the FBLOCK_MODE flags. The
    // block is always run as instance 0.
    void cycle(u8 mode = 0) { qv_instrument_execute(mode, ram_bytes(), nv_bytes(), nullptr, 0); }
};

TEST_F(ExecuteTest, RestartRequestRestartsTheBoardInTheNinthCycle) {
    cycle();
    EXPECT_EQ(g_resets, 0) << "no request, no restart";
    g_cstart_pending.store(1);
    // Eight cycles pass without a reset and the ninth one resets. The request repeated after cycle
    // 4 must not reload the countdown, or the reset would come only in cycle 13.
    for (int k = 1; k <= 8; ++k) {
        cycle();
        ASSERT_EQ(g_resets, 0) << "cycle " << k;
        if (k == 4) g_cstart_pending.store(1);  // a second request changes nothing
    }
    cycle();
    EXPECT_EQ(g_resets, 1);
}

TEST_F(ExecuteTest, UsbLedsFollowThePortAndTheArchiversCopies) {
    const struct {
        bool inserted;
        int copies;  // setUsbFlash calls before the cycle
        bool overcurrent;
        u8 usb_led, overcurrent_led;
        u8 count_after;
    } cases[] = {
        {false, 0, false, 0, 0, 0}, {true, 0, false, 1, 0, 0}, {true, 1, false, 2, 0, 1},
        {false, 2, true, 0, 1, 0},  {true, 0, true, 1, 1, 0},
    };
    for (const auto& c : cases) {
        // The activity count outlives a cycle while the stick stays in: the third row leaves it at
        // 1. Without this reset the next rows would start from that count.
        instrument_block::reset_usb_activity();
        g_usb_in = c.inserted;
        g_overcurrent = c.overcurrent;
        for (int k = 0; k < c.copies; ++k) setUsbFlash();
        cycle();
        EXPECT_EQ(g_leds[8], c.usb_led) << c.inserted << c.copies << c.overcurrent;
        EXPECT_EQ(g_leds[9], c.overcurrent_led) << c.inserted << c.copies << c.overcurrent;
        EXPECT_EQ(instrument_block::usb_activity(), c.count_after) << "a removed stick drops the count";
    }
}

TEST_F(ExecuteTest, ModuleStatusUpToTheBaseSizeWithVersionsInFull) {
    cycle(FBLOCK_MODE_START | FBLOCK_MODE_CONFIG);
    EXPECT_EQ(ram()->base_size, 4);
    // Major and minor are joined as major * 100 + minor: 3 and 10 give 310, and 1 and 2 give 102,
    // so a one-digit minor keeps its leading zero.
    EXPECT_EQ(static_cast<i16>(ram()->mod_software_version[2]), 310);
    EXPECT_EQ(static_cast<i16>(ram()->mod_software_version[0]), 102);
    EXPECT_EQ(static_cast<i16>(ram()->mod_process_word[3]), 0x1003);
    // max_modules answers 4, so slots 0 to 3 are filled and index 4 is the first one left alone.
    EXPECT_EQ(static_cast<i16>(ram()->mod_software_version[4]), 0) << "beyond the backplane";
    // Parameter names count modules from 1, so Mod_3 reads array index 2.
    EXPECT_EQ(PA_Get_Value(qv_instrument_param::S4_Mod_3_Software_Version), 310.0f);
}

TEST_F(ExecuteTest, ProcessWordsToWriteClearWhileNoCalibrationRuns) {
    ram()->write_process_word[1] = 77;
    // Any calibration command in progress must keep the word: the same cycle that leaves 77 in
    // place here clears it once cal_command is 0.
    ram()->cal_command = 1;
    cycle();
    EXPECT_EQ(static_cast<i16>(ram()->write_process_word[1]), 77);
    ram()->cal_command = 0;
    cycle();
    EXPECT_EQ(static_cast<i16>(ram()->write_process_word[1]), 0);
}

TEST_F(ExecuteTest, UpgradeLocksParametersAndAFailedCopyReleasesThem) {
    ram()->initiate = 1;
    // Copy status 1 stands for a copy still under way, so the lock taken in this cycle holds until
    // the status changes.
    g_copy_status = 1;
    cycle();
    EXPECT_EQ(g_upgrades, 1);
    EXPECT_EQ(ram()->initiate, 0);
    EXPECT_EQ(get_parameter_lock_status(), 1);
    EXPECT_EQ(ram()->upgrade_copy_status, 1);
    g_copy_status = 3;
    // The cycle cleared initiate when it took the request, so this second one starts no further
    // upgrade; it only sees status 3 and releases the lock.
    cycle();
    EXPECT_EQ(get_parameter_lock_status(), 0);
    EXPECT_EQ(g_upgrades, 1);
}

TEST_F(ExecuteTest, WithoutAnUpgradeTaskInitiateFailsAndLocksNothing) {
    InstrumentHooks hooks = instrument_hooks();
    // With both hooks null the cycle has nobody to start the upgrade or to report on it, so it has
    // to produce the failed status itself and must not take a lock that nothing would release.
    hooks.upgrade_initiate = nullptr;
    hooks.upgrade_copy_status = nullptr;
    instrument_set_hooks(hooks);
    ram()->initiate = 1;
    cycle();
    EXPECT_EQ(get_parameter_lock_status(), 0) << "parameters stay writable";
    EXPECT_EQ(ram()->initiate, 0);
    EXPECT_EQ(ram()->upgrade_copy_status, 3) << "Failed";
    cycle();
    EXPECT_EQ(ram()->upgrade_copy_status, 3) << "until the next initialisation";
    cycle(FBLOCK_MODE_CONFIG);
    EXPECT_EQ(ram()->upgrade_copy_status, 0);
}

TEST_F(ExecuteTest, AdjustedFlagsAreReadInFiveCyclesAfterEachInitialisation) {
    cycle(FBLOCK_MODE_CONFIG);
    ram()->ip_adj_state = 2;
    // Eight cycles are run but only five read inputs: 5 * 128 = 640 calls. The last three add
    // nothing, which shows that the refresh count stops at 0 and does not wrap.
    for (int k = 0; k < 8; ++k) cycle();
    EXPECT_EQ(g_inputs_read, 5 * 128);
    EXPECT_EQ(ram()->ip_adjusted[3 * 8 + 5], 1);
    EXPECT_EQ(ram()->ip_adj_refresh, 0);
}

TEST_F(ExecuteTest, EngineerAtThePanelSeesConfigurationMode) {
    testsupport::set_ui_sources([](void*) -> u8 { return 3; }, nullptr);
    cycle();
    EXPECT_EQ(ram()->ui_im, 2);
    testsupport::set_ui_sources([](void*) -> u8 { return 2; }, nullptr);
    cycle();
    EXPECT_EQ(ram()->ui_im, 0);
    // The panel source is put back here because it is set outside the hooks this fixture installs.
    testsupport::set_ui_sources(nullptr, nullptr);
}

TEST_F(ExecuteTest, FittedTypesMapToModuleCodes) {
    // Types 1, 5, 7 and 44 give 0 just as the unknown types 99 and 255 do, so a result of 0 does
    // not by itself mean an empty slot.
    const std::map<u8, u8> codes = {{0, 0},  {1, 0},   {2, 1},   {3, 2},   {4, 3},   {5, 0},  {6, 4},  {7, 0},  {8, 6},
                                    {26, 5}, {40, 10}, {41, 11}, {42, 12}, {43, 13}, {44, 0}, {99, 0}, {255, 0}};
    for (const auto& [type, code] : codes) {
        slot_types()[9] = type;
        EXPECT_EQ(instrument_get_QV_module_fitted(9), code) << "type " << int{type};
    }
    EXPECT_EQ(instrument_get_QV_module_fitted(16), 0) << "no slot 16";
}

TEST_F(ExecuteTest, VisibilityByInstanceCountAndVisBits) {
    // A block key holds the class in its high byte and the instance in its low byte. Instances
    // count from 0, so 0xE700 is group 1 and 0xE708 is group 9. Each Vis byte covers eight
    // instances, with bit 0 for the first.
    nv()->vis[2] = 0x01;  // Vis 3: groups 1 to 8, only group 1 shown
    EXPECT_EQ(Block_Is_Visible(0xE700), 1);
    EXPECT_EQ(Block_Is_Visible(0xE701), 0);
    EXPECT_EQ(Block_Is_Visible(0xE708), 1) << "group 9 lies beyond the one Vis byte of the groups";
    EXPECT_EQ(Block_Is_Visible(0xE71E), 0) << "there is no group 31";
    EXPECT_EQ(Get_Instance_Visibility_Param(0xE700), qv_instrument_param::S6_Vis3);
    EXPECT_EQ(Get_Instance_Visibility_Param(0xE708), CISP_NONE);
    // 0x80 is bit 7, which belongs to instance 7, virtual channel 8; its neighbour 0xE606 uses bit
    // 6 and stays hidden.
    nv()->vis[1] = 0x80;  // Vis 2: virtual channels 1 to 8
    EXPECT_EQ(Block_Is_Visible(0xE607), 1);
    EXPECT_EQ(Block_Is_Visible(0xE606), 0);
    EXPECT_EQ(Get_Instance_Enable_Bit_No(0xE607), 7);
    // I/O module classes count the points of the module expected in their slot.
    InstrumentHooks hooks = instrument_hooks();
    // Four points in class 0x8E make instances 0 to 3 visible, so 0x8E04 is the first one hidden.
    // Class 0x8F answers 0 and shows nothing, not even its first instance.
    hooks.io_module_instances = [](u8 cls) -> u8 { return cls == 0x8E ? 4 : 0; };
    instrument_set_hooks(hooks);
    EXPECT_EQ(Block_Is_Visible(0x8E03), 1);
    EXPECT_EQ(Block_Is_Visible(0x8E04), 0);
    EXPECT_EQ(Block_Is_Visible(0x8F00), 0);
}

// Modbus and web tasks ask for diagnostics mode while the engine's cycle sets the flag.
TEST_F(ExecuteTest, DiagnosticsModeIsAskedWhileTheCycleSetsIt) {
    kernel::clockStart(kernel::ClockMode::Real);  // the two tasks really at once
    std::atomic<bool> done{false};
    // The task uses done and the fixture by reference, so the test must not return before done is
    // set; the loop below waits for that.
    testsupport::spawnTask([&] {
        for (int i = 0; i < 200; ++i) {
            g_diagnostics.store(i % 2 == 0);
            cycle();
        }
        // The loop's last pass, i = 199, stored false. Setting true and running one more cycle
        // before done gives the check after the wait a known answer.
        g_diagnostics.store(true);
        cycle();
        done.store(true);
    });
    // While both tasks run either answer is correct, so only the range is checked.
    while (!done.load()) {
        const u8 mode = instInDiagnosticsMode();
        EXPECT_LE(mode, 1);
    }
    EXPECT_EQ(instInDiagnosticsMode(), 1);
    g_diagnostics.store(false);
    cycle();
    EXPECT_EQ(instInDiagnosticsMode(), 0);
    EXPECT_EQ(ram()->diagnostics_enabled, 0);
    kernel::clockShutdown();
}

}  // namespace
}  // namespace instrument_test
