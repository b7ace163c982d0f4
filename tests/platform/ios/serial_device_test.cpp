// Serial devices: characters from the far end reach the receive hook and the input buffer at
// interrupt level, the transmit queue drains at the set baud on the kernel's clock, and a
// pseudo-terminal far end carries bytes both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/clock.h"
#include "testsupport/serial_line.h"
#include "testsupport/temp_dir.h"

namespace {

std::string g_hooked;

class SerialDevice : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        g_hooked.clear();
    }
    void TearDown() override {
        ios::iosReset();
        kernel::clockShutdown();
    }
    static int waiting(int fd, int function) {
        int n = -1;
        EXPECT_EQ(ios::iosIoctl(fd, function, reinterpret_cast<std::intptr_t>(&n)), 0);
        return n;
    }
};

TEST_F(SerialDevice, ReceivedCharactersPassTheHookAndWaitToBeRead) {
    testsupport::SerialLineDouble line("/tyCo/9");
    ASSERT_TRUE(line.ok());
    const int fd = ios::iosOpen("/tyCo/9", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ios::iosIoctl(fd, ios::kFioRxHook,
                            reinterpret_cast<std::intptr_t>(+[](unsigned char c) { g_hooked.push_back(char(c)); })),
              0);
    line.send({'a', 'b', 'c'});
    EXPECT_EQ(g_hooked, "abc");
    EXPECT_EQ(waiting(fd, ios::kFioNRead), 3);
    char buffer[8] = {};
    EXPECT_EQ(ios::iosRead(fd, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(ios::iosRead(fd, buffer, sizeof buffer), 1);
    EXPECT_EQ(ios::iosRead(fd, buffer, sizeof buffer), 0);  // never blocks
    // What the reader does not take in time is lost beyond the buffer's room.
    line.send(std::vector<std::uint8_t>(1500, 'x'));
    EXPECT_EQ(waiting(fd, ios::kFioNRead), 1024);
    EXPECT_EQ(ios::iosIoctl(fd, ios::kFioFlush, 0), 0);
    EXPECT_EQ(waiting(fd, ios::kFioNRead), 0);
}

TEST_F(SerialDevice, TransmitQueueDrainsAtTheBaud) {
    testsupport::SerialLineDouble line("/tyCo/9");
    const int fd = ios::iosOpen("/tyCo/9", O_RDWR);
    ASSERT_EQ(ios::iosIoctl(fd, ios::kFioBaudRate, 9600), 0);
    EXPECT_EQ(line.settings().baud, 9600u);
    EXPECT_EQ(ios::iosWrite(fd, "12345678", 8), 8);
    EXPECT_EQ(line.sentBytes().size(), 8u);  // the far end has it at once
    EXPECT_EQ(waiting(fd, ios::kFioNWrite), 8);
    const std::uint64_t characterNs = 10ull * 1000000000ull / 9600;
    kernel::clockAdvance(3 * characterNs);
    EXPECT_EQ(waiting(fd, ios::kFioNWrite), 5);
    kernel::clockAdvance(5 * characterNs);
    EXPECT_EQ(waiting(fd, ios::kFioNWrite), 0);
}

TEST_F(SerialDevice, PseudoTerminalCarriesBytesBothWays) {
    testsupport::TempDir dir;
    const std::string link = (dir.path() / "tyCo0").string();
    std::string farEnd;
    auto line = ios::openPseudoTerminalLine(link, &farEnd);
    ASSERT_TRUE(line) << std::strerror(errno);
    ASSERT_EQ(ios::serialDevCreate("/tyCo/0", line), 0);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), farEnd);
    const int far = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    const int fd = ios::iosOpen("/tyCo/0", O_RDWR);
    ASSERT_EQ(::write(far, "ping", 4), 4);
    // The reader thread hands the bytes over; they arrive at the next settle of the clock.
    int n = 0;
    for (int i = 0; i < 5000 && n < 4; ++i) {
        kernel::clockSettle();
        n = waiting(fd, ios::kFioNRead);
        if (n < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    char buffer[8] = {};
    ASSERT_EQ(ios::iosRead(fd, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(ios::iosWrite(fd, "pong", 4), 4);
    EXPECT_EQ(::read(far, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    ::close(far);
    ios::iosReset();
    line.reset();
    EXPECT_FALSE(std::filesystem::is_symlink(link));  // the link goes with the line
}

}  // namespace
