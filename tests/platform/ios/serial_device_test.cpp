// Serial devices: characters from the far end reach the receive hook and the input buffer at
// interrupt level, the transmit queue drains at the set baud on the kernel's clock, and a
// pseudo-terminal far end carries bytes both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/clock.h"
#include "testsupport/kernel_task.h"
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

// The line discipline: what arrives, under which options, and what a reader then takes and the
// far end sees echoed.
struct DisciplineCase {
    const char* name;
    int options;
    std::string in;
    std::string read;  // everything the reads take before the input ends
    std::string echo;
};

TEST_F(SerialDevice, LineDisciplineEditsEchoesAndTranslates) {
    const DisciplineCase cases[] = {
        {"terminal: CR ends a line, LF after it dropped", ios::kOptTerminal, "ab\r\ncd\r", "ab\ncd\n", "ab\r\ncd\r\n"},
        {"terminal: backspace and delete edit", ios::kOptTerminal, "abx\b\x7f\bc\n", "c\n", "abx\b \b\b \b\b \bc\r\n"},
        {"terminal: bit 7 cleared", ios::kOptTerminal, "\xC1\n", "A\n", "A\r\n"},
        {"line mode without echo or CR", ios::kOptLine, "a\rb\n", "a\rb\n", ""},
        {"window: single keys, 7-bit", 0x0F, "\xA0x\r\n", " x\n", " x\r\n"},
        {"raw", 0, "\r\n\xA0", "\r\n\xA0", ""},
        {"overlong line cut at 255", ios::kOptLine, std::string(300, 'z') + "\n", std::string(255, 'z') + "\n", ""},
    };
    for (const DisciplineCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SerialLineDouble line("/tyCo/9");
        const int fd = ios::iosOpen("/tyCo/9", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ios::iosIoctl(fd, ios::kFioSetOptions, c.options), 0);
        EXPECT_EQ(line.settings().options, c.options);
        line.sendText(c.in);
        line.end();
        std::string got;
        char buffer[512];
        for (long n; (n = ios::iosRead(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got, c.read);
        EXPECT_EQ(waiting(fd, ios::kFioAtEnd), 1);
        std::string echoed = line.sentText();
        EXPECT_EQ(echoed, c.echo);
        ios::iosClose(fd);
        ios::iosDevDelete("/tyCo/9");
    }
}

TEST_F(SerialDevice, LineModeReadWaitsForAWholeLine) {
    testsupport::SerialLineDouble line("/tyCo/9");
    const int fd = ios::iosOpen("/tyCo/9", O_RDWR);
    ASSERT_EQ(ios::iosIoctl(fd, ios::kFioSetOptions, ios::kOptTerminal), 0);
    ASSERT_EQ(ios::iosWrite(fd, "a\nb", 3), 3);
    EXPECT_EQ(line.sentText(), "a\r\nb");  // LF out is CR LF
    std::string got;
    int reads = 0;
    testsupport::spawnTask([&] {
        char buffer[64];
        for (long n; (n = ios::iosRead(fd, buffer, sizeof buffer)) > 0; ++reads) got.append(buffer, std::size_t(n));
    });
    kernel::clockSettle();
    line.sendText("12");
    EXPECT_EQ(waiting(fd, ios::kFioNRead), 0);  // a line being typed is not yet input
    EXPECT_EQ(reads, 0);
    line.sendText("3\r45");
    EXPECT_EQ(got, "123\n");
    // Leaving line mode hands the line being typed to raw reads.
    ASSERT_EQ(ios::iosIoctl(fd, ios::kFioSetOptions, 0x0F), 0);
    EXPECT_EQ(waiting(fd, ios::kFioNRead), 2);
    EXPECT_EQ(waiting(fd, ios::kFioAtEnd), 0);
    ASSERT_EQ(ios::iosIoctl(fd, ios::kFioSetOptions, ios::kOptTerminal), 0);
    line.sendText("\n");
    line.end();
    EXPECT_EQ(got, "123\n45\n");
    EXPECT_EQ(reads, 2);
}

// A far end that hands its bytes over with no settle between them and their end, as a host
// terminal's reader does at the end of a piped input on the running clock.
class RawFarEnd : public ios::SerialLine {
public:
    void start(Receive receive) override { receive_ = std::move(receive); }
    void stop() override { receive_ = nullptr; }
    void transmit(const char*, std::size_t) override {}
    void configure(const ios::SerialSettings&) override {}
    void send(const char* bytes, std::size_t length) { receive_(bytes, length); }

private:
    Receive receive_;
};

// The input may end while characters handed over before its end still wait for their interrupt:
// they are read first, the line being typed among them, and only then does the input end.
TEST_F(SerialDevice, AnEndBeforeTheLastCharactersAreDeliveredComesAfterThem) {
    auto far = std::make_shared<RawFarEnd>();
    ASSERT_EQ(ios::serialDevCreate("/tyCo/9", far, ios::kOptTerminal), 0);
    const int fd = ios::iosOpen("/tyCo/9", O_RDWR);
    ASSERT_GE(fd, 0);
    far->send("cmd\nlast", 8);
    far->send(nullptr, 0);
    EXPECT_EQ(waiting(fd, ios::kFioAtEnd), 0) << "characters still on their way";
    kernel::clockSettle();
    std::string got;
    char buffer[64];
    for (long n; (n = ios::iosRead(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "cmd\nlast\n");
    EXPECT_EQ(waiting(fd, ios::kFioAtEnd), 1);
}

}  // namespace
