// Accessors that other subsystems call on the instrument instance.
#include <thread>

#include "blockgen/qv_instrument.h"
#include "factory_access_code.h"
#include "instrument/instrument.h"
#include "instrument/io_fitting.h"
#include "instrument_fixture.h"
#include "param/rules.h"

namespace instrument_test {
namespace {

using AccessorsTest = InstrumentTest;

TEST_F(AccessorsTest, LanguageCodes) {
    struct Case {
        u8 language;
        const char* code;
        bool fr, de, it, es;
    } const cases[] = {
        {0, "EN", false, false, false, false}, {2, "FR", true, false, false, false},
        {4, "DE", false, true, false, false},  {8, "IT", false, false, true, false},
        {16, "ES", false, false, false, true}, {1, "EN", false, false, false, false},
        {3, "EN", false, false, false, false}, {255, "EN", false, false, false, false},
    };
    // The language is compared as a whole value, not tested bit by bit: 3 and 255 contain the bit
    // for French, yet both give EN and set no locale.
    for (const Case& c : cases) {
        // Converted to int because a u8 would be printed as a character.
        SCOPED_TRACE(int{c.language});
        nv()->language = c.language;
        EXPECT_STREQ(instrument_get_language(), c.code);
        EXPECT_EQ(instrument_locale_french(), c.fr);
        EXPECT_EQ(instrument_locale_german(), c.de);
        EXPECT_EQ(instrument_locale_italian(), c.it);
        EXPECT_EQ(instrument_locale_spanish(), c.es);
    }
    EXPECT_STREQ(instrument_get_country(), "GB");
}

TEST_F(AccessorsTest, ExpectedModuleOfASlot) {
    // Each slot gets its number plus one, so a result names the slot it came from and none of them
    // is 0.
    for (u8 k = 0; k < 16; ++k) nv()->mod_expected[k] = static_cast<u8>(k + 1);
    EXPECT_EQ(instrument_QV_get_expected_io_module(0), 1);
    EXPECT_EQ(instrument_QV_get_expected_io_module(15), 16);
    EXPECT_EQ(instrument_QV_get_expected_io_module(16), 1);  // out of range: slot 0
    EXPECT_EQ(instrument_QV_get_expected_io_module(255), 1);
    for (u8 code = 0; code < 16; ++code) {
        // Codes 7 to 9, 14 and 15 are the gaps that must be refused.
        const bool supported = code <= 6 || (code >= 10 && code <= 13);
        EXPECT_EQ(instrument_QV_supported_io_module(code), supported) << int{code};
    }
}

TEST_F(AccessorsTest, SecurityFieldsOfTheMirror) {
    const u8* base = nv_bytes();
    // The accessors classify a field by its offset in the mirror, so the rows sit on both sides of
    // the edges: 95 is outside and 96 inside, 136 inside and 137 outside. Offset 400, the
    // encryption nonce, is in the ignored class and not in the security one.
    struct Case {
        u16 offset;
        bool security;
        bool ignored;
    } const cases[] = {
        {95, false, false},  {96, true, false},   {136, true, false},  {137, false, false},
        {193, false, false}, {194, true, false},  {234, true, false},  {235, false, false},
        {292, true, false},  {332, true, false},  {333, false, false}, {389, false, false},
        {390, true, false},  {391, false, false}, {400, false, true},  {401, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(instrument_security_parameter(base + c.offset), c.security);
        EXPECT_EQ(instrument_ignored_security_parameter(base + c.offset), c.ignored);
    }
    // The clear-memory field directly follows the security field at 390, so an edge wrong by one
    // would mix up the two.
    EXPECT_TRUE(instrument_is_clear_memory_parameter(base + 391));
    EXPECT_FALSE(instrument_is_clear_memory_parameter(base + 390));
}

// One call has three effects: the value reads back as 1, a single commit is recorded for offset
// 391, and the pending flag is raised. The commit's source is 1, where the nonce's engine write
// below has 0.
TEST_F(AccessorsTest, ClearMemoryIsAFrontPanelWriteAndAsksForARestart) {
    instrument_set_clear_memory();
    EXPECT_EQ(instrument_clear_memory(), 1);
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].nv_offset, 391u);
    EXPECT_EQ(commits()[0].source, 1);
    EXPECT_EQ(g_cstart_pending.load(), 1);
}

TEST_F(AccessorsTest, EncryptionNonceIsADurableEngineWrite) {
    // Written directly into the mirror, which records no commit, so the one counted below comes
    // from the increment alone.
    nv()->encryption_nonce = 9;
    instrument_increment_encryption_nonce();
    EXPECT_EQ(nv()->encryption_nonce, 10);
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].nv_offset, 400u);
    // All four bytes are committed, highest first, and not just the one that changed.
    EXPECT_EQ(commits()[0].bytes, (std::vector<u8>{0, 0, 0, 10}));
    EXPECT_EQ(commits()[0].source, 0);
}

TEST_F(AccessorsTest, SystemTimeText) {
    // Milliseconds are dropped, not rounded, so 86399999 still shows 59 seconds. 3723000 is 3600 +
    // 120 + 3 seconds, or 01:02:03. Hours do not wrap at 24: 90000000 shows as 25:00:00.
    struct Case {
        i32 ms;
        const char* text;
    } const cases[] = {
        {0, "00:00:00"},
        {86399999, "23:59:59"},
        {3723000, "01:02:03"},
        {90000000, "25:00:00"},
    };
    char16be buf[12];
    for (const Case& c : cases) {
        ram()->time_of_day = c.ms;
        instrument_get_system_time(buf, std::size(buf));
        EXPECT_EQ(narrow(buf), c.text);
    }
    ram()->time_of_day = 3723000;
    // Room for three characters and the terminator, so the text is cut to 01: and stays
    // terminated.
    char16be small[4];
    instrument_get_system_time(small, std::size(small));
    EXPECT_EQ(narrow(small), "01:");
    instrument_block::set_ram_text(ram()->date, "13/12/26");
    instrument_get_system_date(buf, std::size(buf));
    EXPECT_EQ(narrow(buf), "13/12/26");
}

TEST_F(AccessorsTest, EveryCycleRefreshesTheClockDisplay) {
    // System time has not been set: the clock shows the epoch in the instrument's zone.
    instrument_block::set_ram_text(ram()->date, "99/99/99");
    // This and the date above are values the clock would not give, so finding them replaced proves
    // that the cycle wrote both.
    ram()->time_of_day = 12345;
    qv_instrument_execute(0, ram_bytes(), nv_bytes(), nullptr, 0);
    char16be buf[12];
    instrument_get_system_date(buf, std::size(buf));
    EXPECT_EQ(narrow(buf), "01/01/70");
    EXPECT_EQ(ram()->time_of_day, 0);
}

TEST_F(AccessorsTest, ProcessBytePublishedBeforeItsRequest) {
    EXPECT_FALSE(instrument_is_process_byte_write_req());
    // The second argument raises the request together with the byte; clearing the flag is a
    // separate call, made by whoever has taken the byte.
    instrument_set_process_byte(0x5C, 1);
    EXPECT_TRUE(instrument_is_process_byte_write_req());
    EXPECT_EQ(instrument_get_process_byte(), 0x5C);
    instrument_set_process_byte_write_req_flag(0);
    EXPECT_FALSE(instrument_is_process_byte_write_req());

    // A reader that sees a request sees the byte of that request (run under the thread sanitizer
    // or on a weakly ordered host this is where a plain store would show a stale byte).
    constexpr int kRounds = 2000;
    // The writer waits until the previous request is cleared before it stores the next byte, so no
    // byte is overwritten unread.
    std::thread writer([] {
        for (int k = 1; k <= kRounds; ++k) {
            while (instrument_is_process_byte_write_req()) std::this_thread::yield();
            instrument_set_process_byte(static_cast<u8>(k), 1);
        }
    });
    for (int k = 1; k <= kRounds; ++k) {
        while (!instrument_is_process_byte_write_req()) std::this_thread::yield();
        // The byte must be read before the flag is cleared, since clearing it lets the writer
        // store the next one. The expected value wraps as the writer's does: round 256 carries 0.
        ASSERT_EQ(instrument_get_process_byte(), static_cast<u8>(k));
        instrument_set_process_byte_write_req_flag(0);
    }
    writer.join();
}

TEST_F(AccessorsTest, FactoryAccess) {
    // Differs from the real code whatever that is: 1 normally, or 2 when the code itself is 1.
    const u16 wrong = kFactoryAccessCode == 1 ? 2 : 1;
    instrument_set_factpass(kFactoryAccessCode);
    EXPECT_EQ(instrument_factpass_enabled(), 1);
    EXPECT_EQ(instrument_get_factpass(), 0);  // never read back
    instrument_set_factpass(wrong);           // a later wrong code leaves the match in force
    EXPECT_EQ(instrument_factpass_enabled(), 1);
    instrument_clear_factpass();
    EXPECT_EQ(instrument_factpass_enabled(), 0);
    EXPECT_EQ(ram()->factory_code, 0);
}

TEST_F(AccessorsTest, FactoryAccessStopsGuessing) {
    // Offsets from 1 upwards keep every try different from the real code, even if the sum wraps in
    // 16 bits.
    for (u8 k = 0; k < kFactoryAccessMaxWrongCodes; ++k)
        instrument_set_factpass(static_cast<u16>(kFactoryAccessCode + 1 + k));
    // The right code is now refused as well; otherwise the limit would not stop a search that
    // reaches it later.
    instrument_set_factpass(kFactoryAccessCode);
    EXPECT_EQ(instrument_factpass_enabled(), 0);
    instrument_clear_factpass();  // leaving configuration allows new tries
    instrument_set_factpass(kFactoryAccessCode);
    EXPECT_EQ(instrument_factpass_enabled(), 1);
}

TEST_F(AccessorsTest, UsbActivityCounterNeverGoesBelowZero) {
    // Clearing at zero must leave zero. An unsigned count that wrapped would show activity that
    // never ends.
    clearUsbFlash();
    EXPECT_EQ(instrument_block::usb_activity(), 0);
    setUsbFlash();
    setUsbFlash();
    clearUsbFlash();
    // The calls are counted, not latched: two sets and one clear leave 1, so one user finishing
    // does not hide another.
    EXPECT_EQ(instrument_block::usb_activity(), 1);
    instrument_block::reset_usb_activity();
    EXPECT_EQ(instrument_block::usb_activity(), 0);
}

TEST_F(AccessorsTest, DisplaySettingsAndDatabaseRevision) {
    // The two halves are stored apart and joined as high * 256 + low, giving 0x1234.
    nv()->operator_enables_low = 0x34;
    nv()->operator_enables_high = 0x12;
    nv()->future_trend_colour[2] = 0xABCDEF01u;
    EXPECT_EQ(instrument_get_operator_enables(), 0x1234);
    EXPECT_EQ(instrument_future_trend_color(2), 0xABCDEF01u);
    EXPECT_EQ(instrument_future_trend_color(3), 0u);
    // The fixture starts with a revision that is neither valid nor current, so both checks must
    // turn false after the set below.
    EXPECT_TRUE(instrument_invalid_database_revision());
    EXPECT_TRUE(instrument_database_revision_changed());
    instrument_set_database_revision();
    EXPECT_EQ(nv_bytes()[72], 0xD1);
    EXPECT_EQ(nv_bytes()[73], 0xB5);
    EXPECT_FALSE(instrument_invalid_database_revision());
    EXPECT_FALSE(instrument_database_revision_changed());
    // Validity looks only at the marks, the D and B that 0xD0B0 shares with the stored D1 B5,
    // while the change check compares the whole revision. A database can thus be valid and still
    // count as changed.
    nv()->database_revision = 0xD0B0;  // other digits, same marks
    EXPECT_FALSE(instrument_invalid_database_revision());
    EXPECT_TRUE(instrument_database_revision_changed());
    // Returns the new total, not the amount added: 3, then 3 + 4 = 7.
    EXPECT_EQ(instrument_increment_eeprom_write_count(3), 3u);
    EXPECT_EQ(instrument_increment_eeprom_write_count(4), 7u);
}

TEST_F(AccessorsTest, RamStartUpValues) {
    // These inputs must be in place before qv_instrument_init runs, as the values checked below
    // depend on them.
    nv()->enable_steriliser = 1;
    slot_types()[2] = 40;  // AI8_TC
    ram()->ip_remove_ip_adjust = 1;
    ram()->op_abort = 1;
    qv_instrument_init();
    EXPECT_EQ(narrow(ram()->version), "V2.43");
    // 579 is 0x243, the same digits as in the text V2.43, so the two must be changed together.
    EXPECT_EQ(ram()->version_native, 579);
    EXPECT_EQ(ram()->type_native, 59280);
    EXPECT_EQ(ram()->company_id, 1280);
    EXPECT_EQ(ram()->max_im, 2);
    EXPECT_EQ(ram()->number_groups, 30);
    EXPECT_EQ(ram()->engineer_pass_not_set, 1);
    EXPECT_EQ(ram()->max_wires, 1000);
    EXPECT_EQ(ram()->ip_adj_refresh, 5);
    EXPECT_EQ(ram()->op_adj_state, 2);
    EXPECT_EQ(ram()->ip_remove_ip_adjust, 1);  // kept
    EXPECT_EQ(ram()->op_abort, 1);             // kept
    EXPECT_EQ(narrow(ram()->account_username), "anonymous");
    EXPECT_EQ(narrow(ram()->source_path), "release");
    EXPECT_EQ(nv()->batch_scope, 1);  // the steriliser scopes batches per group
    // The fitted type 40 is translated to module code 10, and the expected module of the slot ends
    // up with the same code.
    EXPECT_EQ(ram()->module_fitted[2], 10);
    EXPECT_EQ(nv()->mod_expected[2], 10);
}

TEST_F(AccessorsTest, StoredPasswordsUnscrambleIntoRam) {
    qv_instrument_cold_start(0, ram_bytes(), nv_bytes(), 0);
    // Leaves something for the init to replace; without it, an empty password could merely mean
    // that nothing was written.
    instrument_block::set_ram_text(ram()->engineer_pass, "stale");
    qv_instrument_init();
    EXPECT_EQ(narrow(instrument_get_unencrypted_engineer_pass()), "");
    EXPECT_EQ(instrument_get_encrypted_engineer_pass(), nv()->engineer_pass);
}

TEST_F(AccessorsTest, ModeSourceReadsIm) {
    // Writing im alone switches the mode: the predicates follow it at once, with no cycle run in
    // between.
    ram()->im = 2;
    EXPECT_EQ(instrument_block::get_mode(), 2);
    EXPECT_TRUE(inConfigMode());
    ram()->im = 1;
    EXPECT_TRUE(inStandbyMode());
}

}  // namespace
}  // namespace instrument_test
