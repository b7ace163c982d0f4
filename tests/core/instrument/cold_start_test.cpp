// Cold start of the instrument block: the factory values of its non-volatile record.
#include <span>

#include "blockgen/qv_instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/io_fitting.h"
#include "instrument_fixture.h"
#include "scrambler/scrambler.h"

namespace instrument_test {
namespace {

// Runs the cold start over the fixture's RAM and NV bytes, so each test can preset fields first
// and then see which ones it replaces or keeps.
class ColdStartTest : public InstrumentTest {
protected:
    void cold_start() { qv_instrument_cold_start(0, ram_bytes(), nv_bytes(), 0); }
    // Decryption works in place, so it is done on a copy; otherwise the stored field would change
    // and later comparisons of the scrambled forms would see plain text. The array reference
    // accepts only fields of exactly 49 units.
    static std::string unscrambled(const char16be (&field)[49]) {
        char16be copy[49];
        std::copy(std::begin(field), std::end(field), copy);
        SimpleEncryptionDecrypt(std::span<char16be>(copy));
        return narrow(copy);
    }
};

TEST_F(ColdStartTest, FactoryValues) {
    cold_start();
    struct Field {
        const char* what;
        long actual;
        long expected;
    } const fields[] = {
        {"Language", nv()->language, 0},
        {"Date Format", nv()->date_format, 0},
        {"Time Zone", nv()->time_zone, 13},
        {"DST Enable", nv()->dst_enable, 0},
        {"Start Time", nv()->start_time, 3600000},
        {"Start On", nv()->start_on, 4},
        {"Start Day", nv()->start_day, 0},
        {"Start Month", nv()->start_month, 2},
        {"End Time", nv()->end_time, 7200000},
        {"End On", nv()->end_on, 4},
        {"End Day", nv()->end_day, 0},
        {"End Month", nv()->end_month, 9},
        {"security byte", nv()->security_byte, 0},
        {"Encryption Nonce", nv()->encryption_nonce, 1},
        {"Batch Scope", nv()->batch_scope, 0},
        {"Enable Steriliser", nv()->enable_steriliser, 0},
    };
    // EXPECT lets the loop run on, so one run lists every wrong default by its name.
    for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.what;
    EXPECT_EQ(narrow(nv()->name), "fenlodax");
}

TEST_F(ColdStartTest, PasswordsAreEmptyInTwoScrambledForms) {
    cold_start();
    EXPECT_EQ(unscrambled(nv()->engineer_pass), "");
    EXPECT_EQ(unscrambled(nv()->supervisor_pass), "");
    EXPECT_EQ(unscrambled(nv()->operator_pass), "");
    // Supervisor and operator share one scrambled form of the empty password, while the engineer's
    // form differs, although all three decrypt to the same empty text.
    EXPECT_EQ(narrow(nv()->supervisor_pass), narrow(nv()->operator_pass));
    EXPECT_NE(narrow(nv()->engineer_pass), narrow(nv()->supervisor_pass));
    EXPECT_EQ(narrow(nv()->engineer_pass).size(), 8u);  // the random salt alone
}

TEST_F(ColdStartTest, EveryChangeIsADurableEngineWrite) {
    // These values differ from zero so that a cold start that cleared or reset the fields would be
    // noticed below.
    nv()->vis[1] = 0x5A;
    nv()->default_config = 1;
    nv()->home_page_timeout = 77;
    cold_start();
    // An empty list would let the loop below pass without checking anything, so at least one
    // commit is required first.
    ASSERT_FALSE(commits().empty());
    for (const Commit& c : commits()) EXPECT_EQ(c.source, 0) << "offset " << c.nv_offset;
    // Whole text fields are written at once, never a character at a time.
    int name_writes = 0;
    for (const Commit& c : commits()) name_writes += c.nv_offset == 30 ? 1 : 0;
    EXPECT_EQ(name_writes, 1);
    // Settings the cold start leaves to the store.
    EXPECT_EQ(nv()->vis[1], 0x5A);
    EXPECT_EQ(nv()->default_config, 1);
    EXPECT_EQ(nv()->home_page_timeout, 77);
}

TEST_F(ColdStartTest, NonceGrowsByOnePerColdStart) {
    // The nonce carries on from its stored value, unlike the settings that return to fixed
    // defaults: 41 becomes 42, then 43. The factory value of 1 is the same step taken from 0.
    nv()->encryption_nonce = 41;
    cold_start();
    EXPECT_EQ(nv()->encryption_nonce, 42);
    cold_start();
    EXPECT_EQ(nv()->encryption_nonce, 43);
    // Adding 1 to the largest i32 is undefined in signed arithmetic. The expected result is the
    // unsigned sum 0x80000000 read back as the most negative i32.
    nv()->encryption_nonce = 0x7FFFFFFF;  // wraps instead of overflowing
    cold_start();
    EXPECT_EQ(nv()->encryption_nonce, static_cast<i32>(0x80000000u));
}

// Two codes are kept for each slot: module_fitted follows the hardware, while mod_expected is
// filled from it only when nothing is expected yet. Slot 7 therefore keeps IO_DI16 beside a fitted
// IO_RLY8, and the difference stays visible.
TEST_F(ColdStartTest, EmptyExpectedSlotsAdoptTheFittedModules) {
    slot_types()[0] = 2;   // AI2
    slot_types()[3] = 43;  // AI8_FMA
    slot_types()[5] = 99;  // a type without a module code
    slot_types()[7] = 26;  // RLY8 in a slot that expects a DI16
    nv()->mod_expected[7] = IO_DI16;
    cold_start();
    EXPECT_EQ(nv()->mod_expected[0], IO_AI2);
    EXPECT_EQ(nv()->mod_expected[3], IO_AI8_FMA);
    EXPECT_EQ(nv()->mod_expected[5], IO_NOT_FITTED);
    EXPECT_EQ(nv()->mod_expected[7], IO_DI16);
    EXPECT_EQ(ram()->module_fitted[3], IO_AI8_FMA);
    EXPECT_EQ(ram()->module_fitted[5], IO_NOT_FITTED);
    EXPECT_EQ(ram()->module_fitted[7], IO_RLY8);
    // A module removed later leaves the expected code in place.
    slot_types()[0] = 0;
    // Only the module scan runs again here, not the whole cold start. Slot 0 now reads as not
    // fitted, but its expected code from the first scan remains.
    instrument_QV_IO_Module_Initialise(ram_bytes(), nv_bytes());
    EXPECT_EQ(nv()->mod_expected[0], IO_AI2);
    EXPECT_EQ(ram()->module_fitted[0], IO_NOT_FITTED);
}

// The hook lambdas capture nothing, so they count and answer through these globals. The test sets
// both before use because they outlive a single run of it.
int g_erased = 0;
bool g_adjusting = false;

TEST_F(ColdStartTest, WiringLayoutErasedUnlessTheStoreAdjusts) {
    InstrumentHooks hooks;
    hooks.erase_graphical_wiring = [] { ++g_erased; };
    hooks.adjusting_database = [] { return g_adjusting; };
    instrument_set_hooks(hooks);
    g_erased = 0;
    g_adjusting = false;
    cold_start();
    EXPECT_EQ(g_erased, 1);
    g_adjusting = true;
    cold_start();
    // The count stays at 1 because the second cold start finds the adjusting hook true and skips
    // the erase.
    EXPECT_EQ(g_erased, 1);
}

}  // namespace
}  // namespace instrument_test
