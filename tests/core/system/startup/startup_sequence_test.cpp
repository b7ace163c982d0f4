// The start-up order over recording services: every step once in the instrument's order, a waiting
// upgrade keeps the engine from starting, unusable parameter storage only warns, and the
// certificate is generated only for a valid MAC address without one on the drive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "startup/app_start.h"
#include "startup/startup_steps.h"

namespace {

// Runs run_startup_sequence against a StartupSteps table whose entries do no real work and only
// append their names to g_calls, so the order and number of calls can be compared with kFullOrder.
// The lambdas capture nothing: they read the globals below at the moment they are called, so a
// test sets its MAC address and flags before it runs the sequence. What the sequence passes on or
// prints comes back through g_certMac, c_in_diagnostics_mode and the captured standard output.
// SetUp puts the inputs and records back to their defaults, which describe a start that runs
// through to certificate generation.
std::vector<std::string> g_calls;
u32 g_mac = 0x02AABBCC;
bool g_storageInvalid = false;
bool g_upgradeWaiting = false;
bool g_certificatePresent = false;
bool g_keyPresent = false;
u8 g_certMac[6] = {};

void call(const char* name) { g_calls.emplace_back(name); }

StartupSteps recordingSteps() {
    StartupSteps s{};
    // The comma operator records the call first and then yields the value after it, so one
    // expression both logs the step and reports its success.
    s.create_engine_started_sem = [] { return call("engine_started_sem"), true; };
    s.attach_network = [] { call("attach_network"); };
    s.print_nv_ram = [] { call("print_nv_ram"); };
    // Stands in for the real copy by filling both forms of the address, the 32-bit word and the
    // six bytes. The word is split from its high byte down and two fixed bytes follow, so
    // 0x02AABBCC becomes 02 AA BB CC 44 55.
    s.copy_mac_address = [] {
        call("copy_mac");
        g_macAddress_ul = g_mac;
        const u8 mac[6] = {static_cast<u8>(g_mac >> 24),
                           static_cast<u8>(g_mac >> 16),
                           static_cast<u8>(g_mac >> 8),
                           static_cast<u8>(g_mac),
                           0x44,
                           0x55};
        std::memcpy(g_macAddress, mac, 6);
    };
    // True means trouble here, unlike the steps around it that return true for success.
    s.nvol_storage_invalid = [] { return call("storage_check"), g_storageInvalid; };
    s.install_watchdog = [] { return call("watchdog"), true; };
    s.fram_initialise = [] { call("fram"); };
    s.start_io_task = [] { return call("io_task"), true; };
    s.create_power_fail_task = [] { call("power_fail"); };
    s.hook_storm_protection = [] { call("storm_hook"); };
    s.post_complete = [] { call("post_complete"); };
    s.set_io_operating_mode = [] { call("io_mode"); };
    s.list_fitted_modules = [] { call("modules"); };
    s.start_database = [] { return call("database"), true; };
    s.serial_tools_menu = [] { call("tools_menu"); };
    s.serial_port_init = [] { call("serial_port"); };
    s.user_serial_menu = [] { call("user_menu"); };
    s.verify_checksums = [] { call("checksums"); };
    s.create_exchanges = [] { call("exchanges"); };
    s.start_ftp_server = [] { call("ftp"); };
    s.endian_initialise = [] { call("endian"); };
    s.auto_install = [] { call("auto_install"); };
    // True ends the sequence at this step with StartupOutcome::UpgradeWaiting.
    s.upgrade_waiting = [] { return call("upgrade_check"), g_upgradeWaiting; };
    s.create_queues_blocks_tasks = [] { return call("queues_blocks_tasks"), true; };
    s.start_history_services = [] { call("history_services"); };
    s.install_history_drive = [] { call("history_drive"); };
    s.load_user_security = [] { call("security"); };
    s.diagnostics_key_present = [] { return call("diagnostics_key"), g_keyPresent; };
    s.start_engine = [] { return call("engine"), true; };
    s.certificate_present = [] { return call("certificate_check"), g_certificatePresent; };
    // The array parameter is really a pointer, so the bytes are copied out for the test to compare
    // once the sequence has returned.
    s.generate_certificate = [](const u8 mac[6]) {
        call("certificate_generate");
        std::memcpy(g_certMac, mac, 6);
    };
    return s;
}

// The last entry is reached only with a valid MAC address and no certificate present, which is
// what SetUp arranges. A step added or removed before "upgrade_check" also shifts the count of 23
// used by the waiting-upgrade test.
const std::vector<std::string> kFullOrder = {"engine_started_sem",
                                             "attach_network",
                                             "print_nv_ram",
                                             "copy_mac",
                                             "storage_check",
                                             "watchdog",
                                             "fram",
                                             "io_task",
                                             "power_fail",
                                             "storm_hook",
                                             "post_complete",
                                             "io_mode",
                                             "modules",
                                             "database",
                                             "tools_menu",
                                             "serial_port",
                                             "user_menu",
                                             "checksums",
                                             "exchanges",
                                             "ftp",
                                             "endian",
                                             "auto_install",
                                             "upgrade_check",
                                             "queues_blocks_tasks",
                                             "history_services",
                                             "history_drive",
                                             "security",
                                             "diagnostics_key",
                                             "engine",
                                             "certificate_check",
                                             "certificate_generate"};

class StartupSequence : public ::testing::Test {
protected:
    // Also called by hand in the middle of a test that runs the sequence twice, so it must stay
    // repeatable. The diagnostics flag belongs to the code under test and outlives a test, hence
    // the explicit store.
    void SetUp() override {
        g_calls.clear();
        g_mac = 0x02AABBCC;
        g_storageInvalid = g_upgradeWaiting = g_certificatePresent = g_keyPresent = false;
        std::memset(g_certMac, 0, sizeof g_certMac);
        c_in_diagnostics_mode.store(0);
    }

    std::string run(StartupOutcome expected) {
        testing::internal::CaptureStdout();
        const StartupOutcome outcome = run_startup_sequence(recordingSteps());
        // The capture ends before the outcome is checked, so a failure message reaches the real
        // console, with the captured text attached to it.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, expected) << out;
        return out;
    }
};

TEST_F(StartupSequence, RunsEveryStepOnceInTheInstrumentsOrderAndEndsWithInitComplete) {
    const std::string out = run(StartupOutcome::Complete);
    // Comparing whole vectors catches a missing, repeated or swapped step alike.
    EXPECT_EQ(g_calls, kFullOrder);
    // An exact match also proves that no warning or failure line was printed on a normal start.
    EXPECT_EQ(out, "INIT COMPLETE\n");
    const u8 expectedMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0x44, 0x55};
    // The address filled in by copy_mac_address, the fourth step, must arrive unchanged at the
    // last one.
    EXPECT_EQ(std::memcmp(g_certMac, expectedMac, 6), 0);
}

TEST_F(StartupSequence, AWaitingUpgradeKeepsTheEngineAndEverythingAfterFromStarting) {
    g_upgradeWaiting = true;
    const std::string out = run(StartupOutcome::UpgradeWaiting);
    // Keeps entries 0 to 22, so the last expected call is "upgrade_check" and
    // "queues_blocks_tasks" must not appear.
    const std::vector<std::string> expected(kFullOrder.begin(), kFullOrder.begin() + 23);
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(out.find("INIT COMPLETE"), std::string::npos);
}

// The storage check only warns: the upgrade check after it carries the field fix for the tables
// that trip it, so stopping there would leave such an instrument unable ever to be mended.
TEST_F(StartupSequence, UnusableParameterStorageWarnsAndTheStartGoesOnThroughTheUpgradeCheck) {
    g_storageInvalid = true;
    const std::string out = run(StartupOutcome::Complete);
    EXPECT_EQ(g_calls, kFullOrder);
    EXPECT_EQ(out,
              "*** INVALID NVOL PARAMETER STORAGE     ***\n"
              "*** INSTRUMENT PREVENTED FROM STARTING ***\n"
              "INIT COMPLETE\n");
}

TEST_F(StartupSequence, AFailingServiceIsReportedAndTheSequenceGoesOn) {
    // Builds its own table and capture because run() takes the unmodified recording steps.
    StartupSteps steps = recordingSteps();
    // The replacement still records "database", so the call list can be compared with the same
    // kFullOrder and only the result differs.
    steps.start_database = [] { return call("database"), false; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_startup_sequence(steps), StartupOutcome::Complete);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "qv_main: parameter database failed\nINIT COMPLETE\n");
    EXPECT_EQ(g_calls, kFullOrder);
}

// One row of the certificate table: mac and present are the inputs, generated is the expected
// result. The name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
struct CertificateCase {
    const char* name;
    u32 mac;
    bool present;
    bool generated;
};

class Certificate : public StartupSequence, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(Certificate, IsGeneratedOnlyForAValidMacWhenNoneIsOnTheDrive) {
    // Set here, after SetUp has restored the defaults and before run() lets copy_mac_address read
    // it.
    g_mac = GetParam().mac;
    g_certificatePresent = GetParam().present;
    run(StartupOutcome::Complete);
    // The empty check comes first because back() on an empty vector is undefined.
    const bool generated = !g_calls.empty() && g_calls.back() == "certificate_generate";
    EXPECT_EQ(generated, GetParam().generated);
    // Looks at the last call apart from the generation itself. A valid address without a file
    // gives 31 calls, so index 29 is "certificate_check"; with a file there are 30 calls and index
    // 29 is the last. For an address of all zeros or all ones the list stops at "engine", so the
    // drive is not even asked for a certificate.
    EXPECT_EQ(g_calls[g_calls.size() - (generated ? 2 : 1)],
              GetParam().mac == 0 || GetParam().mac == 0xFFFFFFFF ? "engine" : "certificate_check");
}

INSTANTIATE_TEST_SUITE_P(Cases, Certificate,
                         ::testing::Values(CertificateCase{"ValidMacNoFile", 0x02AABBCC, false, true},
                                           CertificateCase{"ValidMacExistingFile", 0x02AABBCC, true, false},
                                           CertificateCase{"ErasedMac", 0xFFFFFFFF, false, false},
                                           CertificateCase{"ZeroMac", 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupSequence, DiagnosticsModeFollowsTheKeyCheck) {
    g_keyPresent = true;
    run(StartupOutcome::Complete);
    EXPECT_EQ(c_in_diagnostics_mode.load(), 1);
    // Clears the key flag, the mode and the call list, so the second run starts as a fresh test
    // would, without a key.
    SetUp();
    run(StartupOutcome::Complete);
    EXPECT_EQ(c_in_diagnostics_mode.load(), 0);
}

}  // namespace
