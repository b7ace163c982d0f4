// The files the board keeps in its state directory: rtc.toml's values are checked against what
// the clock chip can hold, and board.toml and rtc.toml survive a power cut at any write whole
// (the old file or the new one), with a left-over temporary file removed at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ds3231.h"
#include "hw/board_config.h"
#include "kernel/clock.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace power_cut = testsupport::power_cut;

constexpr std::int64_t kHost = 1704067200;  // 2024-01-01 00:00:00 UTC

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(SavedClock, ValuesTheChipCannotHoldAreNoSavedClock) {
    struct Case {
        const char* text;
        bool saved;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"offset_seconds = 3600\nstatus = 0\ncontrol = 28\nweekday_offset = 2\n", true, 3600},
        {"offset_seconds = -3600\n", true, -3600},
        {"", true, 0},
        // The chip's calendar ends with 2099 and starts with 1900.
        {"offset_seconds = 2398377599\n", true, 2398377599},  // 2099-12-31 23:59:59
        {"offset_seconds = 2398377600\n", false, 0},
        {"offset_seconds = -3913056000\n", true, -3913056000},  // 1900-01-01
        {"offset_seconds = -3913056001\n", false, 0},
        // Would overflow the addition to the host's time.
        {"offset_seconds = 9223372036854775807\n", false, 0},
        {"offset_seconds = -9223372036854775808\n", false, 0},
        {"status = 256\n", false, 0},
        {"control = -1\n", false, 0},
        {"weekday_offset = 7\n", false, 0},
        {"weekday_offset = -2147483648\n", false, 0},
        {"offset_seconds = \"soon\"\n", false, 0},
        {"# saved clock\n\noffset_seconds = 5 # a comment\n", true, 5},
        {"offset_seconds = 99999999999999999999\n", false, 0},
        {"offset_seconds = 1\noffset_seconds = 2\n", false, 0},
        {"[[[", false, 0},
        // Read as TOML by the state-file reader: an integer in any TOML form, nothing but integers,
        // no sections, keys the chip does not know left alone.
        {"control = 0x1C\noffset_seconds = 1_000\n", true, 1000},
        {"status = true\n", false, 0},
        {"[clock]\noffset_seconds = 5\n", false, 0},
        {"\xEF\xBB\xBFoffset_seconds = 5\n", false, 0},
        {"note = 4\r\noffset_seconds = 5\r\n", true, 5},
    };
    for (const Case& c : cases) {
        const std::optional<hw::SavedClock> saved = hw::parseSavedClock(c.text, kHost);
        EXPECT_EQ(saved.has_value(), c.saved) << c.text;
        if (saved && c.saved) {
            EXPECT_EQ(saved->offsetSeconds, c.offset) << c.text;
        }
    }
}

TEST(SavedClock, AnAbsurdOffsetStartsTheChipFromTheHostTime) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "rtc.toml";
    std::ofstream(path) << "offset_seconds = 9223372036854775807\nweekday_offset = 3\n";
    hw::Ds3231 chip(path.string(), kHost, false);
    chip.save();
    const std::optional<hw::SavedClock> saved = hw::loadSavedClock(path.string(), kHost);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->offsetSeconds, 0);
}

TEST(StateFiles, LeftOverTemporaryFilesAreRemovedAtStart) {
    testsupport::TempDir dir;
    std::ofstream(dir.path() / "board.toml.tmp") << "[memory]\nsram_";
    std::ofstream(dir.path() / "rtc.toml.tmp") << "offset_sec";
    std::string error;
    ASSERT_TRUE(hw::loadOrCreateBoardConfig(dir.str(), &error)) << error;
    hw::Ds3231 chip((dir.path() / "rtc.toml").string(), kHost, false);
    EXPECT_FALSE(fs::exists(dir.path() / "board.toml.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "rtc.toml.tmp"));
}

// A cut while board.toml is first written: the next start finds no board.toml (and writes it) or
// the whole one, never a part that stops the instrument from starting.
TEST(StateFiles, PowerCutWhileBoardTomlIsCreated) {
    testsupport::TempDir dir;
    power_cut::Scenario s;
    s.name = "board_toml_created";
    s.restore = [&] {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry);
    };
    s.operation = [&] {
        std::string error;
        hw::loadOrCreateBoardConfig(dir.str(), &error);
    };
    s.check = [&](const power_cut::Cut&) {
        std::string error;
        EXPECT_TRUE(hw::loadOrCreateBoardConfig(dir.str(), &error)) << error;
        EXPECT_FALSE(fs::exists(dir.path() / "board.toml.tmp"));
    };
    s.ci_cuts = 12;
    power_cut::run(s);
}

// A cut while rtc.toml is rewritten at stops (saves of them, a day apart): the next start finds the
// old offset or one of the new ones.
void rewriteRtcToml(int saves) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "rtc.toml";
    const std::string old_text = "offset_seconds = 120\nstatus = 0\ncontrol = 28\nweekday_offset = 0\n";
    std::vector<std::string> texts{old_text};
    power_cut::Scenario s;
    s.name = "rtc_toml_rewritten";
    s.restore = [&] {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry);
        std::ofstream(path) << old_text;
    };
    s.operation = [&] {
        for (int day = 1; day <= saves; ++day) {
            hw::Ds3231 chip(path.string(), kHost + day * 86400, false);  // the host's clock moved on
            chip.save();
            if (texts.size() <= static_cast<std::size_t>(day)) texts.push_back(text_of(path));
        }
    };
    s.check = [&](const power_cut::Cut&) {
        const std::string now = text_of(path);
        EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end()) << now;
        EXPECT_TRUE(hw::loadSavedClock(path.string(), kHost));
    };
    s.ci_cuts = 12;
    power_cut::run(s);
    EXPECT_NE(texts.back(), old_text);
}

TEST(StateFiles, PowerCutWhileRtcTomlIsRewritten) { rewriteRtcToml(1); }

// Every cut of two rewrites in a row, each cut also losing what was written to a file and not yet
// synced: each new text is synced before it is renamed into place, so a cut in the second rewrite
// cannot leave the first one's file empty.
TEST(StateFiles, EveryCutOfTwoRewritesLosingUnsyncedDataLeavesAWholeText) {
    ::setenv("QM_POWERCUT_ALL", "1", 1);
    rewriteRtcToml(2);
    ::unsetenv("QM_POWERCUT_ALL");
}

}  // namespace
