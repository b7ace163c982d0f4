// Colours of the shared colour enumeration and their lighter and darker shades.
#include "format/colours.h"
#include "format_fixture.h"

namespace fmt {
namespace {

TEST(Colours, TableAndShades) {
    EXPECT_EQ(ui_colour_from_enum(0), 0xF800);  // Red
    EXPECT_EQ(ui_colour_from_enum(1), 0x001F);  // Blue
    EXPECT_EQ(ui_colour_from_enum(2), 0x07E0);  // Green
    EXPECT_EQ(ui_colour_from_enum(3), 0xFDE0);  // Honey
    EXPECT_EQ(ui_colour_from_enum(COLOUR_COUNT), 0);
    EXPECT_EQ(ui_colour_from_enum(255), 0);
    // red: each channel widened to 8 bits, a quarter towards white or black, packed again
    EXPECT_EQ(ui_colour_from(0xF800), 0xF9E7);
    EXPECT_EQ(ui_colour_to(0xF800), 0xB800);
    EXPECT_EQ(ui_colour_from(0xFFFF), 0xFFFF);
    EXPECT_EQ(ui_colour_to(0x0000), 0x0000);
    EXPECT_EQ(ui_colour_from(0x0000), 0x39E7);
    EXPECT_EQ(ui_colour_to(0xFFFF), 0xBDF7);
}

}  // namespace
}  // namespace fmt
