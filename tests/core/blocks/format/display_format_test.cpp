// Display formats: descriptor fields, format groups, value and wire chains, and chains too long.
#include "format/display_format.h"
#include "format_fixture.h"
#include "wiring/wire_table.h"

namespace fmt {
namespace {

using DisplayFormatTest = FormatTest;

struct Format {
    bool answer;
    u8 decimals;
    u8 secondary;
    CISP units;
};

Format format_of(CISP cisp) {
    Format f{false, 0xEE, 0xEE, 0};
    f.answer = PA_Get_Display_Format(cisp, &f.decimals, &f.secondary, &f.units);
    return f;
}

void expect_format(CISP cisp, const Format& expected) {
    const Format f = format_of(cisp);
    EXPECT_EQ(f.answer, expected.answer) << std::hex << cisp;
    EXPECT_EQ(f.decimals, expected.decimals) << std::hex << cisp;
    EXPECT_EQ(f.secondary, expected.secondary) << std::hex << cisp;
    EXPECT_EQ(f.units, expected.units) << std::hex << cisp;
}

TEST_F(DisplayFormatTest, FromTheDescriptor) {
    expect_format(at(1, BIT3), {true, 3, 0, CISP_NONE});    // the bit number
    expect_format(at(1, LABEL), {true, 11, 0, CISP_NONE});  // the text buffer length
    expect_format(at(1, ADDRESS), {true, 0, 0, CISP_NONE});
    expect_format(at(1, EDGE), {true, 0, 0, CISP_NONE});
    expect_format(at(1, FLOAT), {true, 2, 0, CISP_NONE});
    expect_format(at(2, FOUR), {true, 4, 9, CISP_NONE});
    expect_format(0x01000000, {true, 0, 0, CISP_NONE});
}

TEST_F(DisplayFormatTest, TimeFormatsGiveTheirSecondaryValues) {
    expect_format(at(1, SECONDS), {true, 0, 26, CISP_NONE});
    expect_format(at(1, MINUTES), {true, 1, 27, CISP_NONE});
    expect_format(at(1, HOURS), {true, 2, 28, CISP_NONE});
    expect_format(at(1, HMS), {true, 3, 0, CISP_NONE});
    expect_format(at(1, HOURS_LIMITED), {true, 4, 0, CISP_NONE});
}

TEST_F(DisplayFormatTest, FormatGroups) {
    expect_format(at(2, FIXED), {true, 3, 7, CISP_NONE});
    // both taken from the value of "Units" of the same instance
    ram(6)[80] = 5;
    expect_format(at(2, FROM_VALUES, 6), {true, 5, 5, at(2, UNITS, 6)});
    // the chain goes on with "Four" of the same instance
    expect_format(at(2, CHAINED, 3), {true, 4, 9, at(2, FOUR, 3)});
}

TEST_F(DisplayFormatTest, ChainsThatNeverEndAreCutAfterEightSteps) {
    // the front panel may alter "Loop": the caller is told the format is not to be trusted
    expect_format(at(2, LOOP), {false, 1, 0, at(2, LOOP)});
    // "LoopFixed" cannot be altered: the same cut format, answered as usable
    expect_format(at(2, LOOP_FIXED), {true, 1, 0, at(2, LOOP)});
}

TEST_F(DisplayFormatTest, WireSourceGivesTheFormat) {
    expect_format(at(1, WIRED), {true, 4, 0, CISP_NONE});  // not wired: its own format code
    write_wire_slot(0, at(1, SOURCE5), at(1, WIRED), 0);
    expect_format(at(1, WIRED), {true, 5, 0, CISP_NONE});
    write_wire_slot(0, at(2, FIXED), at(1, WIRED), 0);
    expect_format(at(1, WIRED), {true, 3, 7, CISP_NONE});
}

TEST_F(DisplayFormatTest, OutputsMayBeLeftOut) {
    u8 decimals = 0;
    EXPECT_TRUE(PA_Get_Display_Format(at(2, FIXED), &decimals, nullptr, nullptr));
    EXPECT_EQ(decimals, 3);
    u8 secondary = 0;
    EXPECT_FALSE(PA_Get_Display_Format(at(2, LOOP), nullptr, &secondary, nullptr));
    EXPECT_TRUE(PA_Get_Display_Format(at(2, FIXED), nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace fmt
