// board.toml: defaults, a unique MAC per state directory, and refused values.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hw/board_config.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(BoardConfig, FreshDirectoryGetsDefaultsAndItsOwnMac) {
    testsupport::TempDir a;
    testsupport::TempDir b;
    std::string error;
    const auto first = hw::loadOrCreateBoardConfig(a.path().string(), &error);
    ASSERT_TRUE(first) << error;
    const auto second = hw::loadOrCreateBoardConfig(b.path().string(), &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(first->sramSize, 4u << 20);
    EXPECT_EQ(first->watchdogPolicy, hw::WatchdogPolicy::Reset);
    EXPECT_EQ(first->mac[0] & 0x03, 0x02);
    EXPECT_NE(first->mac, second->mac);
    // Written once: reading again gives the same address.
    const auto again = hw::loadOrCreateBoardConfig(a.path().string(), &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mac, first->mac);
}

TEST(BoardConfig, ParsesEverySection) {
    std::string error;
    const auto c = hw::parseBoardConfig(
        "[memory]\nsram_size = 2097152\nnor_size = 67108864\n"
        "[identity]\nmac = \"02:11:22:33:44:55\"\nboard_version = 5\nblank_mac = true\n"
        "[power]\nbattery_good = false\n[redundancy]\npartner_lines = 512\n"
        "[watchdog]\npolicy = \"log\"\nfpga_timeout_ms = 250\n[ports]\nmodbus = 1502\nhttp = 8080\n",
        &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->sramSize, 2u << 20);
    EXPECT_EQ(c->norSize, 64u << 20);
    EXPECT_EQ(hw::formatMac(c->mac), "02:11:22:33:44:55");
    EXPECT_EQ(c->boardVersion, 5);
    EXPECT_TRUE(c->blankMac);
    EXPECT_FALSE(c->batteryGood);
    EXPECT_EQ(c->partnerLines, 512);
    EXPECT_EQ(c->watchdogPolicy, hw::WatchdogPolicy::LogOnly);
    EXPECT_EQ(c->fpgaWatchdogTimeoutMs, 250u);
    EXPECT_EQ(c->ports.at("modbus"), 1502);
    EXPECT_EQ(c->ports.at("http"), 8080);
}

TEST(BoardConfig, RefusesBadValues) {
    const char* cases[] = {
        "[memory]\nsram_size = 1000\n",
        "[memory]\nnor_size = 1\n",
        "[identity]\nmac = \"02:11:22\"\n",
        "[identity]\nboard_version = 16\n",
        "[watchdog]\npolicy = \"sometimes\"\n",
        "[ports]\nmodbus = 70000\n",
        "[power]\nbattery_good = 3\n",
        "this is = = not toml",
        "[identity]\nboard_version = 1 # \xef\xbb\xbb\n",
        "[\x01identity]\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(hw::parseBoardConfig(text, &error));
        EXPECT_NE(error.find("board.toml"), std::string::npos);
    }
}

}  // namespace
