// Query values of the JSON API: names found only at their own occurrence, integers read only when
// they are whole numbers, the entry filter of the live values, and the %XX decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_web/web_query.h"

namespace {

TEST(WebQuery, NameCountsOnlyAfterQuestionMarkOrAmpersand) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"/api/v1/instruments/1/rtgroups?xgroup=7&group=2", "2"},
        {"/x?groupp=1&group=3", "3"},
        {"group=4", ""},  // the very start of the URL does not count
        {"/x?group", ""},
        {"/x?group=&p=1", ""},
        {"/x?a=1&group=5&group=6", "5"},
    };
    for (const Case& c : cases) {
        char out[16];
        Web_parse_url_as_str(c.url, "group", out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.url;
    }
}

// A number is a minus sign or none and digits, nothing else, within 32 bits: any other text is
// malformed, never read as another number.
TEST(WebQuery, IntegerIsAWholeNumberOrAbsentOrMalformed) {
    struct Case {
        const char* url;
        WebQueryNumber kind;
        i32 expected;  // the number, or what the integer reader answers
    };
    const Case cases[] = {
        {"/x", WebQueryNumber::Absent, -1},
        {"/x?group=", WebQueryNumber::Absent, -1},
        {"/x?group=7", WebQueryNumber::Number, 7},
        {"/x?group=-7", WebQueryNumber::Number, -7},
        {"/x?group=007", WebQueryNumber::Number, 7},
        {"/x?group=2147483647", WebQueryNumber::Number, 2147483647},
        {"/x?group=-2147483648", WebQueryNumber::Number, INT32_MIN},
        {"/x?group=abc", WebQueryNumber::Malformed, -1},
        {"/x?group=12abc", WebQueryNumber::Malformed, -1},
        {"/x?group=1e3", WebQueryNumber::Malformed, -1},
        {"/x?group=1.5", WebQueryNumber::Malformed, -1},
        {"/x?group=+3", WebQueryNumber::Malformed, -1},
        {"/x?group=%203", WebQueryNumber::Malformed, -1},
        {"/x?group=-", WebQueryNumber::Malformed, -1},
        {"/x?group=2147483648", WebQueryNumber::Malformed, -1},
        {"/x?group=99999999999999999999", WebQueryNumber::Malformed, -1},
    };
    for (const Case& c : cases) {
        i32 number = 12345;
        EXPECT_EQ(Web_parse_url_as_number(c.url, "group", &number), c.kind) << c.url;
        EXPECT_EQ(number, c.kind == WebQueryNumber::Number ? c.expected : 12345) << c.url;
        i32 value = 12345;
        Web_parse_url_as_int(c.url, "group", &value);
        EXPECT_EQ(value, c.expected) << c.url;
    }
}

TEST(WebQuery, BooleanFilter) {
    struct Case {
        const char* value;
        int result;
        std::vector<int> selected;
    };
    const Case cases[] = {
        {"3", 1, {3}},
        {"1,4..6", 1, {1, 4, 5, 6}},
        {"5..3", 1, {}},
        {"2..500", 1, {}},  // checked separately: 2 to 239
        {"abc", 1, {}},
        {"239", 1, {239}},
        {"240", 1, {}},    // the last item at or beyond the count is ignored
        {"240,1", 0, {}},  // inside the list it is not
        {"1,300..400", 0, {1}},
        {"-1", 0, {}},
        {"1..-3", 0, {}},
        {"99999999999", 0, {}},
        {"1...3", 0, {}},
        {"1..2..3", 0, {}},
        {"1.5", 0, {}},
        {"7,8 9", 1, {7, 8}},  // a blank ends the list
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<u8> flags(240, 0);
        const std::string url = std::string("/x?p=") + c.value;
        EXPECT_EQ(Web_parse_url_as_boolean_filter(url.c_str(), "p", flags.data(), 240), c.result) << c.value;
        if (std::string(c.value) == "2..500") {
            for (int i = 0; i < 240; ++i) EXPECT_EQ(flags[i], i >= 2 ? 1 : 0) << i;
            continue;
        }
        std::vector<u8> expected(240, 0);
        for (int i : c.selected) expected[i] = 1;
        EXPECT_EQ(flags, expected) << c.value;
    }
    u8 flags[4] = {};
    EXPECT_EQ(Web_parse_url_as_boolean_filter("/x?p=1", "p", nullptr, 4), 0);
    EXPECT_EQ(Web_parse_url_as_boolean_filter("/x?p=1", "p", flags, 0), 0);
    EXPECT_EQ(Web_parse_url_as_boolean_filter(nullptr, "p", flags, 4), 0);
}

TEST(WebQuery, Unescape) {
    struct Case {
        const char* in;
        int result;
        const char* out;
    };
    const Case cases[] = {
        {"%41", 1, "A"},
        {"a%2fb+c", 1, "a/b+c"},
        {"%4", 0, ""},
        {"x%4g", 0, "x"},
        {"Ofen%202%3A%2080%20%C2%B0C", 1,
         "Ofen 2: 80 \xC2\xB0"
         "C"},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(Web_unescape_uri_string(out, sizeof out, c.in), c.result) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[4];
    EXPECT_EQ(Web_unescape_uri_string(small, sizeof small, "abcdef"), 0);  // would overflow
}

}  // namespace
