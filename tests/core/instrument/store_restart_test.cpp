// The instrument over the real non-volatile store (in-memory devices): its values survive a
// restart, and its security fields drive the store's revisions through the hook table.
#include <cstring>
#include <vector>

#include "blockgen/classes.h"
#include "blockgen/qv_instrument.h"
#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/instrument_nvol_hooks.h"
#include "instrument_fixture.h"
#include "kernel/clock.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "param/param_access.h"
#include "param/passwords.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"

namespace instrument_test {
namespace {

using namespace qv_instrument_param;

// Durable memories kept across a modelled restart.
std::vector<u8> g_eeprom(0x80000);
// Two copies of the same size: a write goes to both, and a read names the one it wants.
std::vector<u8> g_fram[2] = {std::vector<u8>(0x8000), std::vector<u8>(0x8000)};

// Comparing length with the space left avoids adding two u32 values that could wrap. With offset
// 0x7FFF and length 0xFFFFFFFF in 0x8000 bytes, the sum would wrap to 0x7FFE and pass, while here
// the space left is 1 and the answer is false. The offset test must come first, or the subtraction
// could go below zero.
bool fits(const std::vector<u8>& m, u32 offset, u32 length) {
    return offset <= m.size() && length <= m.size() - offset;
}

// Builds the device table over the global vectors. Writes return 0 on success and 1 when the range
// doesn't fit; reads return nullptr in that case. A successful read points straight into the
// vector, so it sees later writes, and it stays valid because the vectors are refilled but not
// resized.
NvolDevices memory_devices() {
    NvolDevices d;
    d.eeprom_page_write = [](u32 offset, const void* source, u32 length) {
        if (!fits(g_eeprom, offset, length)) return 1;
        std::memcpy(g_eeprom.data() + offset, source, length);
        return 0;
    };
    d.eeprom_n_byte_read = [](u32 offset, u32 length) -> const u8* {
        return fits(g_eeprom, offset, length) ? g_eeprom.data() + offset : nullptr;
    };
    d.fram_n_byte_write = [](u32 offset, const void* source, u32 length) {
        if (!fits(g_fram[0], offset, length)) return 1;
        // The range was checked against copy 0 alone, which is enough while both copies have the
        // same size.
        for (auto& copy : g_fram) std::memcpy(copy.data() + offset, source, length);
        return 0;
    };
    d.fram_n_byte_read = [](u8 copy, u32 offset, u32 length) -> const u8* {
        // Any copy number other than 0 reads the second copy.
        const std::vector<u8>& m = g_fram[copy == 0 ? 0 : 1];
        return fits(m, offset, length) ? m.data() + offset : nullptr;
    };
    return d;
}

class StoreRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        g_ParameterDBSem = nullptr;
        ASSERT_TRUE(create_ParameterDBSem());
        // The memories are globals and outlive a test, so they are zeroed here; otherwise one test
        // would start with the values another one stored.
        std::fill(g_eeprom.begin(), g_eeprom.end(), 0);
        for (auto& copy : g_fram) std::fill(copy.begin(), copy.end(), 0);
        std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
        std::memset(reinterpret_cast<u8*>(instrument_ram()), 0, sizeof(qv_instrument_ram_t));
        clear_password_copies();
        qv_instrument_install();
        instrument_set_hooks(InstrumentHooks{});
        // The store's hooks and devices are installed before start_store() builds its state.
        // restart() doesn't install them again and goes on with the ones set here.
        NvolHooks hooks;
        instrument_fill_nvol_hooks(hooks);
        nvol::set_hooks(hooks);
        nvol::set_devices(memory_devices());
        start_store();
        instrument_ram()->max_im = 2;
        // Start-up's table, with an engineer on the front panel (front-panel writes).
        static const ParamHooks kParamHooks = [] {
            // The table is a static local because set_hooks is given its address, which must stay
            // valid after SetUp returns. It starts from the instrument's own hooks and replaces
            // just the access level.
            ParamHooks h = instrument_nvol_param_hooks();
            h.ui_access_level = [](void*) -> u8 { return ACCESS_ENGINEER; };
            return h;
        }();
        param_ports::set_hooks(&kParamHooks);
    }
    void TearDown() override {
        // The parameter layer is detached first, so it no longer points at the instrument's hooks
        // while the store beneath it is put back to its defaults and reset.
        param_ports::set_hooks(nullptr);
        nvol::set_hooks(NvolHooks{});
        nvol::set_devices(nvol::default_devices());
        nvol::reset_state();
        clear_password_copies();
        kernel::clockShutdown();
        g_ParameterDBSem = nullptr;
    }

    // The order is reset, allocate, fill the runtime table, then checksums. A failed ASSERT
    // returns from this helper only: the caller carries on, and the test is marked as failed.
    static void start_store() {
        nvol::reset_state();
        ASSERT_TRUE(nvol_allocate_memory());
        nvol_populate_runtime_nvol_table();
        nvol_generate_checksums();
    }

    // What the next start finds: the RAM record rebuilt, the mirror loaded from the EEPROM area, the
    // fast-changing values from their primary FRAM slots, the journal record from FRAM.
    static void restart() {
        std::memset(reinterpret_cast<u8*>(instrument_ram()), 0, sizeof(qv_instrument_ram_t));
        // Wiping RAM and reloading the mirror means that a value which never reached the EEPROM
        // area is lost here, and this is what the restart tests rely on. The mirror is loaded
        // before start_store(), so the checksums are generated with the restored content in place.
        std::memcpy(g_nv_mirror, g_eeprom.data(), NV_MIRROR_BYTES);
        start_store();
        // Follows start_store(), which resets the store's state and builds the table the loop
        // below walks. The record lies at the start of the FRAM.
        std::memcpy(&nvol_write_record(), g_fram[0].data(), sizeof(NvolWriteRecord));
        const RuntimeEntry* table = runtime_nvol();
        for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
            for (u8 i = 0; i < table[e].instances; ++i) {
                const RuntimeSlot& s = table[e].slots[i];
                // An entry without storage has nowhere to be copied to and is skipped. The others
                // take their own size from their own offset in copy 0.
                if (s.storage != nullptr) std::memcpy(s.storage, g_fram[0].data() + s.fram_offset, s.size);
            }
        }
        // Runs once the non-volatile values are back, so the block initialises over restored data
        // and not over zeros.
        qv_instrument_init();
        // The wipe above set this to 0, so it is given the same value as in SetUp.
        instrument_ram()->max_im = 2;
    }

    // The returned type decides which member of the value is valid; types other than the two
    // 32-bit ones are read as a byte, which suits the parameters used here.
    static i32 read(CISP cisp) {
        ParamValue v;
        switch (get_parameter_value(cisp, &v)) {
            case PT_I32:
            case PT_TIME32: return v.i32v;
            default: return v.byte;
        }
    }
    // Writes as the front panel on the internal connection, so the access level hook installed in
    // SetUp applies.
    static u32 write(CISP cisp, i32 value) { return pa_write_long(value, PT_I32, cisp, WS_UI, 0, CONN_INTERNAL); }
};

TEST_F(StoreRestartTest, ColdStartValuesSurviveARestart) {
    qv_instrument_cold_start(0, reinterpret_cast<u8*>(instrument_ram()), reinterpret_cast<u8*>(instrument_nv()), 0);
    // Taken from the block after the cold start, so the test compares the nonce with itself across
    // the restart and needs no fixed value.
    const i32 nonce = instrument_nv()->encryption_nonce;
    restart();
    char16be name[21];
    instrument_get_name(name, std::size(name));
    EXPECT_EQ(narrow(name), "fenlodax");
    EXPECT_EQ(instrument_nv()->time_zone, 13);
    EXPECT_EQ(instrument_nv()->end_month, 9);
    EXPECT_EQ(instrument_nv()->encryption_nonce, nonce);
    EXPECT_EQ(narrow(instrument_get_unencrypted_engineer_pass()), "");
    EXPECT_FALSE(nvol_is_PAdatabase_invalid());
}

TEST_F(StoreRestartTest, WrittenParametersSurviveARestart) {
    // Mode 2 is configuration, which some of these parameters need to be writable. It lives in
    // RAM, so the restart clears it; the reads afterwards don't depend on it.
    instrument_ram()->im = 2;
    struct Case {
        CISP cisp;
        i32 value;
    } const cases[] = {
        {S2_Language, 8},         {S2_Time_Zone, 20},   {S2_DST_Enable, 1},        {S2_Start_Time, 7200000},
        {S10_Mod_3_Expected, 13}, {S11_Batch_Scope, 1}, {S3_Enable_Steriliser, 1},
    };
    // ASSERT stops at a refused write, so it can't show up later as a value lost in the restart.
    for (const Case& c : cases) ASSERT_EQ(write(c.cisp, c.value), WRITE_OK) << param_name(c.cisp);
    instrument_increment_encryption_nonce();  // lives in its own FRAM slot
    restart();
    for (const Case& c : cases) EXPECT_EQ(read(c.cisp), c.value) << param_name(c.cisp);
    // SetUp zeroes the memories and there was one increment, hence 1.
    EXPECT_EQ(instrument_nv()->encryption_nonce, 1);
    EXPECT_STREQ(instrument_get_language(), "IT");
}

TEST_F(StoreRestartTest, SecurityFieldsRaiseTheSecurityRevisionAndTheNonceNothing) {
    instrument_ram()->im = 2;
    const i32 security = instrument_get_security_revision();
    instrument_increment_encryption_nonce();
    // Checked before the password is written, so a rise caused by the nonce can't hide behind the
    // one the password causes.
    EXPECT_EQ(instrument_get_security_revision(), security);
    const char16be word[] = {u16{'a'}, u16{'b'}, 0};
    instrument_block::nv_write_text(instrument_nv()->operator_pass, 49, word, WS_UI);
    // Asks for a rise and not for an exact step, so it doesn't matter how many revisions one text
    // write takes.
    EXPECT_GT(instrument_get_security_revision(), security);
    const i32 config = instrument_get_config_revision();
    ASSERT_EQ(write(S2_Date_Format, 1), WRITE_OK);
    EXPECT_EQ(instrument_get_config_revision(), config);  // the block's copy catches up on leaving
    // The journal record already holds the new number while the block still shows the old one:
    // config + 1 here against config on the line above.
    EXPECT_EQ(static_cast<i32>(static_cast<u32>(nvol_write_record().config_revision)), config + 1);
}

}  // namespace
}  // namespace instrument_test
