// The loaded network drivers and the stack's generator: a loaded unit is found with its station
// address and takes a new one, other names and units are not found; the generator's words do not
// repeat when it is seeded the same way again, as on a restart with the same address and clock.
#include "net/end_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/random.h"

namespace {

TEST(EndDevice, ALoadedUnitIsFoundWithItsAddressAndOthersAreNot) {
    const std::uint8_t address[6] = {0x00, 0x0a, 0x5c, 0x01, 0x12, 0x34};
    ASSERT_EQ(net::endLoad("tstnet", 0, address, 6), 0);
    END_OBJ* found = endFindByName("tstnet", 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->addressLength, 6);
    EXPECT_EQ(std::memcmp(found->stationAddress, address, 6), 0);
    EXPECT_EQ(endFindByName("tstnet", 1), nullptr);
    EXPECT_EQ(endFindByName("tstne", 0), nullptr);
    EXPECT_EQ(endFindByName("TSTNET", 0), nullptr);
    EXPECT_EQ(endFindByName("", 0), nullptr);
    EXPECT_EQ(endFindByName(nullptr, 0), nullptr);

    // A second unit does not move the first; a reload gives the same object the new address.
    const std::uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x01};
    ASSERT_EQ(net::endLoad("tstnet", 1, other, 6), 0);
    EXPECT_EQ(endFindByName("tstnet", 0), found);
    ASSERT_EQ(net::endLoad("tstnet", 0, other, 6), 0);
    EXPECT_EQ(endFindByName("tstnet", 0), found);
    EXPECT_EQ(std::memcmp(found->stationAddress, other, 6), 0);
}

TEST(EndDevice, BadLoadsAreRefused) {
    const std::uint8_t address[8] = {};
    const std::string tooLong(END_NAME_MAX, 'n');
    EXPECT_EQ(net::endLoad("", 0, address, 6), -1);
    EXPECT_EQ(net::endLoad(nullptr, 0, address, 6), -1);
    EXPECT_EQ(net::endLoad(tooLong.c_str(), 0, address, 6), -1);
    EXPECT_EQ(net::endLoad("badnet", -1, address, 6), -1);
    EXPECT_EQ(net::endLoad("badnet", 0, address, 0), -1);
    EXPECT_EQ(net::endLoad("badnet", 0, address, 7), -1);
    EXPECT_EQ(net::endLoad("badnet", 0, nullptr, 6), -1);
    EXPECT_EQ(endFindByName("badnet", 0), nullptr);
}

std::vector<std::uint32_t> wordsAfterSeed(std::uint32_t seed) {
    ipcom_srand(seed);
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 8; ++i) words.push_back(ipcom_random());
    return words;
}

TEST(StackRandom, TheSameSeedNeverRepeatsTheWords) {
    net::resetRandomSeed();
    EXPECT_EQ(net::randomSeed(), std::nullopt);
    const std::vector<std::uint32_t> first = wordsAfterSeed(0x2DFD2D88);
    EXPECT_EQ(net::randomSeed(), 0x2DFD2D88u);
    const std::vector<std::uint32_t> again = wordsAfterSeed(0x2DFD2D88);
    EXPECT_NE(first, again);
    // 16 words of 32 bits from a sound source: a repeat would mean a stuck or tiny generator.
    std::set<std::uint32_t> distinct(first.begin(), first.end());
    distinct.insert(again.begin(), again.end());
    EXPECT_EQ(distinct.size(), 16u);
}

}  // namespace
