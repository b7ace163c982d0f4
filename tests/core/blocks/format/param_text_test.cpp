// Values of every type as the text a person is shown.
#include "format/param_text.h"
#include "format_fixture.h"
#include "model/instances.h"
#include "param/passwords.h"

namespace fmt {
namespace {

using ParamTextTest = FormatTest;

struct Shown {
    std::string text;
    int is_enum;
};

// The flag starts at 7, neither of the two expected answers, so a path that forgets to set it
// fails the comparison.
Shown show(CISP cisp, const ParamValue& v, bool use_resolution = false) {
    u8 is_enum = 7;
    const char16be* text = ui_format_param(cisp, v, &is_enum, use_resolution);
    return {narrow(text), is_enum};
}

void expect_shown(CISP cisp, const ParamValue& v, const char* text, int is_enum, bool use_resolution = false) {
    const Shown s = show(cisp, v, use_resolution);
    EXPECT_EQ(s.text, text) << std::hex << cisp;
    EXPECT_EQ(s.is_enum, is_enum) << std::hex << cisp;
}

TEST_F(ParamTextTest, IntegersAndEnumerations) {
    expect_shown(at(1, BIT3), byte(0x08), "Yes", 1);
    expect_shown(at(1, BIT3), byte(0x00), "No", 1);
    expect_shown(at(1, BYTE), byte(2), "Two", 1);
    expect_shown(at(1, BYTE), byte(3), "3", 0);
    expect_shown(at(1, SHORT), i16v(-1), "Minus", 1);
    expect_shown(at(1, SHORT), i16v(-55), "-55", 0);
    expect_shown(at(1, LONG), i32v(123456789), "123456789", 0);
    expect_shown(at(1, EDGE), byte(0x03), "Yes", 1);
    set_language(4);
    expect_shown(at(1, BIT3), byte(0x08), "Ja", 1);
}

// A time equal to the parameter's low limit shows that limit's text, if it has one, and counts as
// an enumeration. HMS has "Off" at 0, while SECONDS has no such text and prints its lowest value
// as a number.
TEST_F(ParamTextTest, TimesShowDurationsOrTheTextOfTheLowLimit) {
    expect_shown(at(1, HMS), i32v(0), "Off", 1);
    expect_shown(at(1, HMS), i32v(65300), "00:01:05", 0);
    expect_shown(at(1, HMS), i32v(1800000001), "HHHH", 0);
    expect_shown(at(1, SECONDS), i32v(65300), "65.3", 0);
    expect_shown(at(1, SECONDS), i32v(-2147483647 - 1), "-2147483.6", 0);  // at the low limit, no text
    expect_shown(at(1, MINUTES), i32v(65300), "1.0", 0);
    expect_shown(at(1, HOURS), i32v(65300), "00:01", 0);
}

// Decimals are cut, not rounded, and zeros are kept up to the resolution: 10.5 shows as "10.50"
// for FLOAT and 1.5 as "1.500" for FIXED. A number too long for the text becomes "?".
TEST_F(ParamTextTest, FloatsWithTheirResolution) {
    expect_shown(at(1, FLOAT), f32v(12.3456f), "12.34", 0);
    expect_shown(at(1, FLOAT), f32v(10.5f), "10.50", 0);
    expect_shown(at(1, FLOAT), f32v(-1000.0f), "-1000.00", 0);  // low limit without a text
    expect_shown(at(2, FIXED), f32v(1.5f), "1.500", 0);
    expect_shown(at(1, FLOAT_OFF), f32v(0.05f), "Off", 1);  // within 0.1 of the low limit
    expect_shown(at(1, FLOAT_OFF), f32v(0.2f), "0.2", 0);
    expect_shown(at(1, FLOAT), f32v(1e30f), "?", 0);
}

// Six significant digits of 1234.56789 leave two decimals after the four integer digits. Asking
// for the resolution shortens this to one decimal, and LOOP_FIXED gives one decimal without being
// asked.
TEST_F(ParamTextTest, ChainTooLongFallsBackToSignificantDigits) {
    expect_shown(at(2, LOOP), f32v(1234.56789f), "1234.56", 0);
    expect_shown(at(2, LOOP), f32v(1234.56789f), "1234.5", 0, true);  // the cut resolution of 1
    expect_shown(at(2, LOOP_FIXED), f32v(1234.56789f), "1234.5", 0);
}

// Any nonzero status here replaces the value: its text is shown as an enumeration, or its number
// when the status has no text.
TEST_F(ParamTextTest, StatusOfAValueWithStatus) {
    expect_shown(at(1, FLOATS), f32v(1.5f, 0), "1.5", 0);
    expect_shown(at(1, FLOATS), f32v(1.5f, 2), ">Range", 1);
    expect_shown(at(1, FLOATS), f32v(1.5f, 4), "H/W Error", 1);
    expect_shown(at(1, FLOATS), f32v(1.5f, 200), "200", 0);  // a status without text
}

TEST_F(ParamTextTest, TextsAndPasswords) {
    put_text(nv(0), "Tank 4");
    expect_shown(at(1, LABEL), byte(0), "Tank 4", 0);
    // a stored text without terminator ends inside its buffer
    put_text(nv(0), "ABCDEFGHIJKLMNO", false);
    // Fifteen characters were stored, but ten are shown.
    expect_shown(at(1, LABEL), byte(0), "ABCDEFGHIJ", 0);

    expect_shown(at(1, PASSWORD), byte(0), "", 0);
    put_text(ram(0) + 32, "x");
    // One character and seventeen give the same ten asterisks, so the display does not reveal the
    // password's length.
    expect_shown(at(1, PASSWORD), byte(0), "**********", 0);
    put_text(ram(0) + 32, "a much longer one", false);
    expect_shown(at(1, PASSWORD), byte(0), "**********", 0);
}

TEST_F(ParamTextTest, StoredPasswordIsJudgedByItsClearCopy) {
    // the stored form is scrambled (never empty); the clear copy tells whether a password is set
    char16be clear[12] = {0};
    put_text(ram(0) + 32, "scrambled");
    // The registration keeps a pointer to the local array, which is why the later change to
    // clear[0] is seen without registering again. TearDown drops the entry after the test.
    ASSERT_TRUE(
        register_password_copy({at(1, PASSWORD), reinterpret_cast<const char16be*>(ram(0) + 32), 11, clear, 12}));
    expect_shown(at(1, PASSWORD), byte(0), "", 0);
    clear[0] = 'p';
    expect_shown(at(1, PASSWORD), byte(0), "**********", 0);
}

// The byte passed in is not used for the text: the address is read from the block's RAM at offset
// 28. The shown name leaves out the instance, so instance 9 is still just "Byte".
TEST_F(ParamTextTest, AddressesShowTheNamedParameter) {
    store_be<u32>(ram(0) + 28, CISP_NONE);
    expect_shown(at(1, ADDRESS), byte(0), "Unconfigured", 0);
    store_be<u32>(ram(0) + 28, at(1, BYTE, 9));
    expect_shown(at(1, ADDRESS), byte(0), "Byte", 0);
    store_be<u32>(ram(0) + 28, 0x01000000);
    expect_shown(at(1, ADDRESS), byte(0), "Wrong C", 0);
}

// An unknown class and an unknown parameter both give a null text, so callers must check before
// reading it. The flag pointer itself is optional.
TEST_F(ParamTextTest, NoTextForWhatIsNoParameter) {
    u8 is_enum = 0;
    EXPECT_EQ(ui_format_param(0x01000000, byte(0), &is_enum, false), nullptr);
    EXPECT_EQ(ui_format_param(at(3, 7), byte(0), &is_enum, false), nullptr);
    EXPECT_NE(ui_format_param(at(1, BYTE), byte(0), nullptr, false), nullptr);
}

TEST_F(ParamTextTest, UtcAsDateAndTimeInTheDateFormat) {
    u8* instrument_nv = exe_get_nv_data(make_block_key(0xE8, 0));
    // The 999 ms are cut off. Rounding would carry the time into 1 March.
    const f64 ms = 1709251199999.0;  // 2024-02-29 23:59:59.999 UTC
    struct Case {
        u8 format;
        const char* text;
    };
    // Format 9 is outside the known formats and falls back to day first, as format 0.
    for (const Case& c : {Case{0, "29/02/24 23:59:59"}, Case{1, "02/29/24 23:59:59"}, Case{2, "24/02/29 23:59:59"},
                          Case{9, "29/02/24 23:59:59"}}) {
        instrument_nv[75] = c.format;
        char16be buf[18];
        // Seventeen characters and the terminator fill the buffer exactly.
        utc_to_unicode(buf, ms);
        EXPECT_EQ(narrow(buf), c.text);
    }
    instrument_nv[75] = 0;
    char16be buf[18];
    utc_to_unicode(buf, 0.0);
    EXPECT_EQ(narrow(buf), "01/01/70 00:00:00");
    // Times before 1970 are held at the epoch.
    utc_to_unicode(buf, -5000.0);
    EXPECT_EQ(narrow(buf), "01/01/70 00:00:00");
}

}  // namespace
}  // namespace fmt
