// Golden bytes of the files the board keeps in its state directory: what it writes is compared with
// the checked-in fixture, and the fixture (as written by earlier versions) is read back.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ds3231.h"
#include "hw/board_config.h"
#include "testsupport/build_paths.h"
#include "testsupport/golden.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace golden = testsupport::golden;

const fs::path kGolden = QM_GOLDEN_DIR;
constexpr std::int64_t kHost = 1704067200;  // 2024-01-01 00:00:00 UTC, a Monday

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A chip set one day and a bit ahead of the host, with its status and weekday register changed.
TEST(GoldenFiles, RtcToml) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "rtc.toml";
    std::ofstream(path) << "offset_seconds = 90061\nstatus = 8\ncontrol = 28\nweekday_offset = 3\n";
    hw::Ds3231 chip(path.string(), kHost, false);
    chip.save();
    EXPECT_TRUE(golden::matches(kGolden / "rtc.toml", text_of(path)));

    const std::optional<hw::SavedClock> saved = hw::parseSavedClock(golden::read_text(kGolden / "rtc.toml"), kHost);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->offsetSeconds, 90061);
    EXPECT_EQ(saved->status, 8);
    EXPECT_EQ(saved->control, 28);
    EXPECT_EQ(saved->weekdayOffset, 3);
}

// The default file of a new state directory, with the fixture's MAC address, for a user who may
// open the standard ports and for one who may not; the file a new directory gets is one of them,
// its random MAC address put in the fixture's place.
TEST(GoldenFiles, DefaultBoardToml) {
    const std::array<std::uint8_t, 6> mac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    const struct {
        bool lowPorts;
        const char* fixture;
    } cases[] = {{true, "board.toml"}, {false, "board_unprivileged.toml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        EXPECT_TRUE(golden::matches(kGolden / c.fixture, hw::newBoardText(mac, c.lowPorts)));
        std::string error;
        const std::optional<hw::BoardConfig> read =
            hw::parseBoardConfig(golden::read_text(kGolden / c.fixture), &error);
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(hw::formatMac(read->mac), "02:00:5e:10:20:30");
        EXPECT_EQ(read->ports.empty(), c.lowPorts);
    }

    testsupport::TempDir dir;
    std::string error;
    const std::optional<hw::BoardConfig> made = hw::loadOrCreateBoardConfig(dir.str(), &error);
    ASSERT_TRUE(made) << error;
    std::string text = text_of(dir.path() / "board.toml");
    const std::string key = "\nmac = \"";
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << "no MAC address line";
    text.replace(at + key.size(), 17, "02:00:5e:10:20:30");
    EXPECT_EQ(text, hw::newBoardText(mac, made->ports.empty()));
}

}  // namespace
