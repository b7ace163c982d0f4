// The data-ready toggle check across a channel's two halves, whose count reads both make the chip
// change its toggle: a healthy chip is never taken for a stuck one, however late the host runs a
// half's look, and a stuck chip is still found where the looks come in turn.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "io_spi/ai_chain.h"

namespace {

struct Script {
    const char* name;
    // F and S: the fast and the slow half's count read goes out; f and s: that half looks at it.
    const char* events;
};

const Script kScripts[] = {
    {"InTurn", "FfSsFfSsFfSsFfSs"},
    {"SlowLookAfterTheNextFastRead", "FfSsFfSFfsSsFfSsFfSs"},
    {"FastLookAfterTheNextSlowRead", "FfSsFSfsFfSsFfSs"},
    {"BothLate", "FfSsFSFfsSsFfSsFfSs"},
    {"SlowLookLateTwice", "FfSsFfSFfSFfsSsFfSsFfSs"},
};

struct Half {
    std::uint8_t toggle = 0;
    std::uint64_t order = 0;
    int unseen = 0;  // reads gone out since the half last looked
};

// Runs the script on a chip that changes its toggle at each read (or never: stuck); answers, for
// each look whose half saw exactly one read of its own (the looks the drivers check), whether the
// toggle counted as changed: '1' or '0', '-' for a look the drivers do not check.
std::string looks(const char* events, bool stuck) {
    AiChain chain;
    std::array<Half, 2> half{};
    std::uint8_t chipToggle = 0;
    std::uint64_t order = 0;
    std::string seen;
    for (const char* e = events; *e != '\0'; ++e) {
        const u32 h = (*e == 'S' || *e == 's') ? 1 : 0;
        if (*e == 'F' || *e == 'S') {
            if (!stuck) chipToggle ^= 0x80;
            half[h] = {chipToggle, ++order, half[h].unseen + 1};
            continue;
        }
        const bool toggled = chain.toggled(h, half[h].toggle, half[h].order, half[1 - h].order);
        seen += half[h].unseen == 1 ? (toggled ? '1' : '0') : '-';
        half[h].unseen = 0;
    }
    return seen;
}

class ToggleAcrossHalves : public ::testing::TestWithParam<Script> {};

TEST_P(ToggleAcrossHalves, AHealthyChipIsNeverTakenForAStuckOne) {
    const std::string seen = looks(GetParam().events, false);
    EXPECT_EQ(seen.find('0'), std::string::npos) << seen;
}

TEST_P(ToggleAcrossHalves, AStuckChipIsFoundOnceTheLooksComeInTurn) {
    const std::string seen = looks(GetParam().events, true);
    // The script's last four looks come in turn.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.substr(seen.size() - 4), "0000") << seen;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ToggleAcrossHalves, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& i) { return std::string(i.param.name); });

// A restart forgets what the chip gave before: the first reading after it is not checked.
TEST(ToggleAcrossHalves, ARestartLeavesTheNextReadingUnchecked) {
    AiChain chain;
    EXPECT_TRUE(chain.toggled(0, 0x80, 1, 0));
    EXPECT_FALSE(chain.toggled(1, 0x80, 2, 1));
    chain.restart();
    EXPECT_TRUE(chain.toggled(0, 0x80, 3, 2));
    EXPECT_FALSE(chain.toggled(1, 0x80, 4, 3));
}

}  // namespace
