// The station name rule and the IP settings a controller may set.
#include <gtest/gtest.h>

#include <string>

#include "profinet_io/profinet_io.h"

namespace {

// A hyphen may stand inside a name but not at either end, and a name of dots alone is refused
// although "a." passes. 31 characters are the longest accepted length.
TEST(ProfinetRules, StationNameRule) {
    struct Case {
        std::string name;
        bool ok;
    } const cases[] = {
        {"fenlodax", true},
        {"line-7", true},
        {"a.b-c.d", true},
        {"x", true},
        {"-bad", false},
        {"bad-", false},
        {"-", false},
        {"myport-1", false},
        {"port-001", false},
        {"", false},
        {".", false},
        {"...", false},
        {"a.", true},
        {std::string(31, 'a'), true},
        {std::string(32, 'a'), false},  // longer than Device holds
    };
    for (const Case& c : cases) EXPECT_EQ(profinet_name_acceptable(c.name.c_str()), c.ok) << '"' << c.name << '"';
}

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(ProfinetRules, IpSettingsRule) {
    struct Case {
        const char* what;
        u32 address, mask, gateway;
        bool ok;
    } const cases[] = {
        {"ordinary", ip(10, 0, 0, 5), ip(255, 255, 255, 0), ip(10, 0, 0, 1), true},
        {"no gateway", ip(192, 168, 1, 9), ip(255, 255, 255, 0), 0, true},
        {"gateway is the address", ip(192, 168, 1, 9), ip(255, 255, 0, 0), ip(192, 168, 1, 9), true},
        {"class C edge", ip(223, 1, 1, 1), ip(255, 255, 255, 0), 0, true},
        {"mask with a hole", ip(10, 0, 0, 5), ip(255, 0, 255, 0), 0, false},
        {"mask with a hole and gateway", ip(10, 0, 0, 5), ip(255, 0, 255, 0), ip(10, 0, 0, 1), false},
        {"first octet 0", ip(0, 1, 2, 3), ip(255, 0, 0, 0), 0, false},
        {"multicast", ip(224, 0, 0, 5), ip(255, 255, 255, 0), 0, false},
        {"broadcast", ip(255, 255, 255, 255), ip(255, 255, 255, 0), 0, false},
        {"network address", ip(10, 0, 0, 0), ip(255, 255, 255, 0), 0, false},
        {"all-ones mask", ip(10, 0, 0, 5), ip(255, 255, 255, 255), 0, false},
        {"gateway elsewhere", ip(10, 0, 0, 5), ip(255, 255, 255, 0), ip(10, 0, 1, 1), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profinet_ip_settings_acceptable(c.address, c.mask, c.gateway), c.ok) << c.what;
}

}  // namespace
