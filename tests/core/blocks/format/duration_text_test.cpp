// Durations by time format, with the larger units kept and the display limits.
#include "format/duration_text.h"
#include "format_fixture.h"

namespace fmt {
namespace {

TEST(DurationText, EveryFormat) {
    struct Case {
        i32 ms;
        u8 format;
        const char* text;
    };
    const Case cases[] = {
        {65300, 0, "65.3"},  // minutes are not dropped from the seconds
        {65300, 1, "1.0"},
        {65300, 2, "00:01"},
        {65300, 3, "00:01:05"},
        {65300, 4, "00:01"},
        {3900000, 1, "65.0"},  // nor hours from the minutes
        {3930000, 1, "65.5"},
        {90061000, 3, "25:01:01"},  // hours run past a day
        {-61000, 3, "-00:01:01"},
        {-61000, 0, "-61.0"},
        {-61000, 1, "-1.0"},
        {-61000, 2, "-00:01"},
        {0, 0, "0.0"},
        {999, 0, "0.9"},
        {1800000000, 3, "500:00:00"},
        {1800000001, 3, "HHHH"},
        {1800000001, 4, "HHHH"},
        {-1800000000, 4, "-500:00"},
        {-1800000001, 3, "LLLL"},
        {-1800000001, 4, "LLLL"},
        {1800000001, 2, "500:00"},  // format 2 has no limits
        {2147483647, 0, "2147483.6"},
        {-2147483647 - 1, 2, "-596:31"},
        {-2147483647 - 1, 1, "-35791.3"},
        {65300, 5, ""},
        {65300, 255, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(narrow(ui_duration_to_str(c.ms, c.format)), c.text) << c.ms << " format " << int(c.format);
    }
}

}  // namespace
}  // namespace fmt
