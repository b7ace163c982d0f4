// Version texts and the three compatibility rules.
#include "upgrade/upgrade_versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two tables drive the version code: one turns text into a packed 16-bit number, the other asks
// whether a new version may follow the current one under a given rule. The minor sits in the low
// byte as hex digits with the major above it, so 2.43 is 0x0243. Refusal texts arrive through
// record, a plain function without state of its own, so they collect in g_messages, which has to
// be emptied before each row.
std::vector<std::string> g_messages;
void record(const char* m) { g_messages.emplace_back(m); }

TEST(UpgradeVersions, ParseTable) {
    // With three parts the last two count, so 1.2.43 equals 2.43. The major keeps four bits, which
    // turns FF.FF into 0x0FFF.
    struct Case {
        const char* text;
        bool parses;
        std::uint16_t version;
    } cases[] = {
        {"2.43", true, 0x0243},  {"V2.43", true, 0x0243}, {"1.2.43", true, 0x0243}, {"a.10", true, 0x0010},
        {"FF.FF", true, 0x0FFF}, {"1.FF", true, 0x01FF},  {"100.0", false, 0},      {"1.100", false, 0},
        {"243", false, 0},       {"", false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::uint16_t v = 0;
        EXPECT_EQ(upgrading::parseVersionString(k.text, &v), k.parses);
        // A failed parse promises nothing about the output, so v is compared only on success.
        if (k.parses) EXPECT_EQ(v, k.version);
    }
}

TEST(UpgradeVersions, RuleTable) {
    using upgrading::VersionRule;
    struct Case {
        const char* label;
        const char* list;
        // Under the Hardware rule current is a plain hardware number: 3 matches the entry 0.3,
        // which packs to 0x0003.
        std::uint16_t newVersion, current;
        VersionRule rule;
        bool result;
        std::vector<std::string> messages;
    } cases[] = {
        {"listed running version", "2.40,2.43", 0x0250, 0x0243, VersionRule::Application, true, {}},
        {"entry without a dot keeps the major", "2.40,43", 0x0250, 0x0243, VersionRule::Application, true, {}},
        {"list ends at a space",
         "2.40 2.43",
         0x0250,
         0x0243,
         VersionRule::Application,
         false,
         {"upgrade 2.43 to 2.50 not supported"}},
        {"downgrade blocked",
         "2.43",
         0x0242,
         0x0243,
         VersionRule::Application,
         false,
         {"Upgrade: blocked attempted downgrade"}},
        {"same version allowed", "2.43", 0x0243, 0x0243, VersionRule::Application, true, {}},
        {"not supported",
         "2.40,2.41",
         0x0250,
         0x0243,
         VersionRule::Application,
         false,
         {"upgrade 2.43 to 2.50 not supported"}},
        {"no list",
         nullptr,
         0x0250,
         0x0243,
         VersionRule::Application,
         false,
         {"Upgrade: invalid compatible version string"}},
        {"boot ROM rule is silent", "1.0", 0, 0x0105, VersionRule::BootRom, false, {}},
        {"hardware mismatch",
         "0.1,0.2",
         0x0105,
         3,
         VersionRule::Hardware,
         false,
         {"boot ROM 1.5 incompatible with hardware ver. (3)"}},
        {"hardware match", "0.1,0.3", 0x0105, 3, VersionRule::Hardware, true, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        g_messages.clear();
        EXPECT_EQ(upgrading::checkCompatibleVersions(k.list, k.newVersion, k.current, k.rule, record), k.result);
        // Comparing the whole vector also catches extra messages, and an empty one demands
        // silence.
        EXPECT_EQ(g_messages, k.messages);
    }
}

}  // namespace
