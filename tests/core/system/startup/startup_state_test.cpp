// The start-up module's own routines: the diagnostics key check, the fitted-module listing and the
// restart routine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/clock.h"
#include "startup/app_start.h"
#include "startup/diagnostics_key.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

namespace fs = std::filesystem;

// sha256sum of the 38 characters "{0123456789abcdef0123456789abcdef0123}".
constexpr u8 kTestDigest[32] = {0xb2, 0x1c, 0x73, 0xb1, 0x5c, 0xe5, 0x33, 0x0b, 0xca, 0x41, 0x48,
                                0xb1, 0x2c, 0xea, 0xc5, 0xb2, 0xd4, 0x6d, 0x28, 0xdd, 0x54, 0x68,
                                0xbf, 0x14, 0x59, 0x96, 0xbf, 0x40, 0xe7, 0xbb, 0xe2, 0x26};

// Gives each test a board on its own temporary folder, with a usb0 directory in which a key file
// can be placed.
class StartupState : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running on a board that did not come
        // up.
        ASSERT_TRUE(board_.ok()) << board_.error();
        fs::create_directories(dir_.path() / "usb0");
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // complete before the check reads it. It does not create directories, which is why SetUp makes
    // usb0.
    void writeKey(const std::string& text) { std::ofstream(dir_.path() / "usb0" / "mode.txt") << text; }

    testsupport::TempDir dir_;
    // Declared after dir_ because it is initialised from that path; it is also destroyed first,
    // while the folder still exists.
    testboard::TestBoard board_{dir_.str()};
};

struct KeyCase {
    const char* name;
    const char* file;  // nullptr: no file
    int result;
};

class DiagnosticsKey : public StartupState, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DiagnosticsKey, OnlyTheExactTokenOfTheReferenceDigestCounts) {
    // A null file leaves mode.txt absent, which differs from the empty string, where the file
    // exists with no content.
    if (GetParam().file != nullptr) writeKey(GetParam().file);
    EXPECT_EQ(diagnostics_key_check("/usb0/mode.txt", kTestDigest), GetParam().result);
}

// The valid token has 38 characters, braces included. "OtherDigest" has the right shape and
// differs only in its last digit, so the digest alone rejects it. "LongWordCutAtThirtyNine" starts
// with the whole valid token but runs on to 46 characters, and must not pass on its beginning.
INSTANTIATE_TEST_SUITE_P(
    Tokens, DiagnosticsKey,
    ::testing::Values(KeyCase{"Valid", "{0123456789abcdef0123456789abcdef0123}", 1},
                      KeyCase{"ValidAfterBlanksWithMoreWords", "\n  {0123456789abcdef0123456789abcdef0123} more\n", 1},
                      KeyCase{"OtherDigest", "{0123456789abcdef0123456789abcdef0124}", 0},
                      KeyCase{"ThirtySevenCharacters", "{0123456789abcdef0123456789abcdef012}", 0},
                      KeyCase{"ThirtyNineCharacters", "{0123456789abcdef0123456789abcdef01234}", 0},
                      KeyCase{"LongWordCutAtThirtyNine", "{0123456789abcdef0123456789abcdef0123}xxxxxxxx", 0},
                      KeyCase{"NoOpeningBrace", "x0123456789abcdef0123456789abcdef0123}", 0},
                      KeyCase{"NoClosingBrace", "{0123456789abcdef0123456789abcdef0123x", 0},
                      KeyCase{"EmptyFile", "", 0}, KeyCase{"NoFile", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupState, TheInstrumentsOwnKeyIsNotTheTestToken) {
    writeKey("{0123456789abcdef0123456789abcdef0123}");
    // The same token passes against kTestDigest, so the 0 here shows that this routine compares
    // with a different digest.
    EXPECT_EQ(diagnostics_key_present(), 0);
}

int twoSlots() { return 2; }
int noSlots() { return 0; }
int typeOfSlot(int slot) { return slot == 0 ? 7 : 0; }
std::uint32_t g_identitiesReadAt = 0;
// Answers alike for each slot: unread until the tick set by the test, read from then on.
bool identityRead(int) { return tickGet() >= g_identitiesReadAt; }

// The listing comes as soon as the I/O task has read every slot's identity (about a second into
// the start), not after a fixed two seconds.
TEST_F(StartupState, FittedModulesListingWaitsForTheSlotsIdentitiesAndPrintsEachSlot) {
    set_io_module_query(twoSlots, typeOfSlot, identityRead);
    std::uint32_t before = 0, after = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(testsupport::runInTask([&] {
        before = tickGet();
        // Set inside the task, so the 40 ticks count from the moment the listing starts.
        g_identitiesReadAt = before + 40;
        IOModulesFitted();
        after = tickGet();
    }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nIO MODULES FOUND TO BE FITTED :-\n\nIO MODULE : 0 Type : 7\nIO MODULE : 1 Type : 0\n\n");
    // The listing must end on the very tick the identities become readable, with no further delay.
    EXPECT_EQ(after - before, 40u);

    set_io_module_query(noSlots, typeOfSlot, identityRead);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(testsupport::runInTask([&] {
        before = tickGet();
        IOModulesFitted();
        after = tickGet();
    }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nIO MODULES FOUND TO BE FITTED :-\n\n\n");
    // With no slots there is nothing to wait for, so not one tick may pass.
    EXPECT_EQ(after, before);
    // The query functions stay registered beyond the test, so they are taken out again.
    set_io_module_query(nullptr, nullptr, nullptr);
}

// A host that held the I/O task up leaves slot 1 unread after the two seconds: the listing waits
// for it (its module would otherwise be listed as absent), and a slot never read holds it only so
// long.
std::uint32_t g_slotOneReadAt = 0;
// Slot 1 reports type 9 only once it has been read and 0 before that, so a listing made too early
// shows up as a wrong type.
int typeOnceRead(int slot) { return slot == 1 && tickGet() >= g_slotOneReadAt ? 9 : 0; }
bool slotOneReadLate(int slot) { return slot != 1 || tickGet() >= g_slotOneReadAt; }

TEST_F(StartupState, FittedModulesListingWaitsForAnIdentityReadLate) {
    set_io_module_query(twoSlots, typeOnceRead, slotOneReadLate);
    // The longest wait is 120 + 600 = 720 ticks: 300 lies past the first two seconds but within
    // the limit, 100000 far beyond it.
    for (const std::uint32_t late : {300u, 100000u}) {
        SCOPED_TRACE(late);
        std::uint32_t before = 0, after = 0;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(testsupport::runInTask(
            [&] {
                before = tickGet();
                g_slotOneReadAt = before + late;
                IOModulesFitted();
                after = tickGet();
            },
            120 * 1024));
        const std::string listing = testing::internal::GetCapturedStdout();
        if (late == 300u) {
            EXPECT_NE(listing.find("IO MODULE : 1 Type : 9\n"), std::string::npos) << listing;
            EXPECT_GE(after - before, late);
        } else {
            EXPECT_NE(listing.find("IO MODULE : 1 Type : 0\n"), std::string::npos) << listing;
            // The wait gives up at exactly tick 720 and lists the unread slot with type 0.
            EXPECT_EQ(after - before, 120u + 600u);
        }
    }
    set_io_module_query(nullptr, nullptr, nullptr);
}

TEST_F(StartupState, RebootWaitsThreeHundredTicksThenRestartsTheBoard) {
    testing::internal::CaptureStdout();
    // Runs in a task of its own because the routine waits on ticks that this thread has to
    // advance.
    testsupport::spawnTask([] { rebootProduct(); }, "tReboot");
    // One tick short of the 300: the message must be out already and the board not yet reset.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(299));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rebooting System...\n");
    EXPECT_EQ(board_.resets(), 0);
    // Two more ticks make 301, just past the end of the wait, and exactly one reset is expected.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));
    EXPECT_EQ(board_.resets(), 1);
}

TEST_F(StartupState, StormHookFollowsTheProtection) {
    // Both directions are checked, since a hook that only ever set the flag would pass the first
    // half.
    etherRateProtection(1);
    EXPECT_EQ(g_broadcastStormActive.load(), 1);
    etherRateProtection(0);
    EXPECT_EQ(g_broadcastStormActive.load(), 0);
}

}  // namespace
