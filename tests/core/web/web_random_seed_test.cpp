// The seed of the stack's generator and the certificate's use of it, on the manual clock: the seed
// is the CRC-32 of the boot device's station address XOR that of the tick word; a boot line that
// does not parse or names a device that is not loaded seeds nothing; the certificate generation
// first gives the Ethernet driver the new MAC address and seeds from it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crc.h"
#include "board/memory_map.h"
#include "kernel/kernel.h"
#include "net/end_device.h"
#include "net/random.h"
#include "qv_web/web_certs.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

class RandomSeed : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = sysBootLineGet();
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        net::resetRandomSeed();
    }
    void TearDown() override {
        sysBootLineSet(saved_.c_str());
        board_.reset();
    }
    std::string readStartup(const std::string& name) const {
        std::ifstream in(std::filesystem::path(dir_.str()) / "startup" / "certs" / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string saved_;
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

TEST_F(RandomSeed, SeedIsTheCrcOfAddressXorTheCrcOfTheTickWord) {
    // The CRC-32 here starts at 0 and is not inverted at the end.
    EXPECT_EQ(crc::crc32_update(0, reinterpret_cast<const u8*>("123456789"), 9), 0x2DFD2D88u);
    const u8 zero[6] = {};
    EXPECT_EQ(qv_web::random_seed(zero, 0), 0u);
    const u8 mac[6] = {0x00, 0x0a, 0x5c, 0x01, 0x12, 0x34};
    EXPECT_EQ(qv_web::random_seed(mac, 0), 0x93E946EAu);
    EXPECT_EQ(qv_web::random_seed(mac, 1000), 0x93E946EAu ^ 0x85FC3989u);
}

TEST_F(RandomSeed, OnlyTheLoadedBootDeviceSeedsTheGenerator) {
    const u8 mac[6] = {0x00, 0x0a, 0x5c, 0x01, 0x12, 0x34};
    ASSERT_EQ(net::endLoad("seednet", 0, mac, 6), 0);
    struct Case {
        const char* bootLine;
        int result;
    };
    const Case cases[] = {
        {"seednet(1,0)host:file", -1},  // unit 1 is not loaded
        {"othernet(0,0)host:file", -1}, {"seednet", -1}, {"", -1}, {"seednet(0,0)host:file e=10.0.0.2", 0},
    };
    for (const Case& c : cases) {
        net::resetRandomSeed();
        sysBootLineSet(c.bootLine);
        EXPECT_EQ(SetNewSeedtoRandomGenerator(), c.result) << c.bootLine;
        if (c.result == 0) {
            EXPECT_EQ(net::randomSeed(), qv_web::random_seed(mac, tickGet())) << c.bootLine;
        } else {
            EXPECT_EQ(net::randomSeed(), std::nullopt) << c.bootLine;
        }
    }
}

TEST_F(RandomSeed, CertificateGenerationGivesTheDriverItsAddressAndSeedsFromIt) {
    const u8 old[6] = {0x02, 0, 0, 0, 0, 0x01};
    const u8 mac[6] = {0x00, 0x0a, 0x5c, 0x01, 0x12, 0x34};
    ASSERT_EQ(net::endLoad("motetsec", 0, old, 6), 0);
    sysBootLineSet("motetsec(0,0)quillmere:quillmere");
    generate_ssl_ecc_certs(mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    const END_OBJ* driver = endFindByName("motetsec", 0);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(std::memcmp(driver->stationAddress, mac, 6), 0);
    EXPECT_EQ(net::randomSeed(), qv_web::random_seed(mac, tickGet()));

    const std::string server = readStartup("server.pem");
    const std::string ca = readStartup("cacert.pem");
    EXPECT_EQ(server.find("-----BEGIN PRIVATE KEY-----"), 0u) << server;
    ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(server.substr(server.size() - ca.size()), ca);
}

}  // namespace
