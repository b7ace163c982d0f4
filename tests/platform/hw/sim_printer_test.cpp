// The simulated USB printer: board.toml's [printer] section (its one array of inline tables), the
// device ID with its length prefix, the port status, replies made readable by their requests, a
// short write, and a FIFO with no reader refusing the open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hw/board_config.h"
#include "hw/sim_printer.h"
#include "ios/ios.h"
#include "ios/usb_printer.h"
#include "testsupport/temp_dir.h"

namespace {

// Checks the simulated printer from its configuration text to the bytes it hands on. The
// PrinterConfig cases only parse text, each adding a [printer] section to the identity section
// below. The SimPrinterTest cases install a printer in a temporary directory and then use it as an
// application would, through the ios open, read, write and ioctl calls, comparing the output file
// or FIFO with what was written. The ios state is global, so it is reset around each of those
// tests.
const std::string kIdentity = "[identity]\nmac = \"02:11:22:33:44:55\"\n";

TEST(PrinterConfig, TheSectionIsReadWithItsReplies) {
    std::string error;
    const auto c = hw::parseBoardConfig(kIdentity +
                                            "[printer]\n"
                                            "device_id = \"MFG:Acme;MDL:LP-80;\"   # the prefix is added\n"
                                            "output = \"printer.fifo\"\n"
                                            "paper_empty = true\n"
                                            "replies = [{ request = [16, 4, 1], reply = [18] }, "
                                            "{request=[16,4,4],reply=[]}]   # two rows\n",
                                        &error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->printer);
    EXPECT_EQ(c->printer->deviceId, "MFG:Acme;MDL:LP-80;");
    EXPECT_EQ(c->printer->output, "printer.fifo");
    EXPECT_TRUE(c->printer->paperEmpty);
    ASSERT_EQ(c->printer->replies.size(), 2u);
    EXPECT_EQ(c->printer->replies[0].request, (std::vector<std::uint8_t>{16, 4, 1}));
    EXPECT_EQ(c->printer->replies[0].reply, (std::vector<std::uint8_t>{18}));
    // An empty reply is accepted, unlike an empty request, which the next test expects to be
    // refused.
    EXPECT_TRUE(c->printer->replies[1].reply.empty());
    const auto none = hw::parseBoardConfig(kIdentity, &error);
    ASSERT_TRUE(none) << error;
    // Without the section the file is still valid and simply describes a board with no printer.
    EXPECT_FALSE(none->printer);
}

// A replies row needs both keys and no others, a request that is not empty, and numbers that fit a
// byte, so 256 is refused.
TEST(PrinterConfig, BadSectionsAreRefusedNamingTheKey) {
    struct Case {
        std::string text;
        const char* message;
    } const cases[] = {
        {"output = \"../escape\"\n", "board.toml line 3: printer.output must be the name of a file"},
        {"output = \"/tmp/out\"\n", "board.toml line 3: printer.output must be the name"},
        {"replies = 3\n", "board.toml line 4: printer.replies must be an array"},
        {"replies = [{ request = [256], reply = [1] }]\n", "board.toml line 4: printer.replies rows must be"},
        {"replies = [{ request = [], reply = [1] }]\n", "board.toml line 4: printer.replies rows must be"},
        {"replies = [{ request = [1], reply = [1], extra = 2 }]\n", "board.toml line 4: printer.replies rows"},
        {"replies = [{ request = [1] }]\n", "board.toml line 4: printer.replies rows must be"},
        {"replies = [[[[1]]]]\n", "board.toml line 4: printer.replies must be an array"},  // nested too deep
        {"replies = [1, ]\n", "board.toml line 4: printer.replies must be an array"},
        {"replies = [{ request = [1], reply = [2] }\n", "board.toml line 4: printer.replies must be an array"},
        {"model = \"x\"\n", "board.toml line 4: printer.model is not a key of this file"},
    };
    for (const Case& c : cases) {
        const std::string text = kIdentity + "[printer]\n" + c.text;
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(hw::parseBoardConfig(text, &error));
        // rfind from position 0 matches only at the start, so a case may give just the beginning
        // of the message.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

class SimPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ios::iosReset();
        hw::BoardConfig board;
        // The reply has a second byte of zero, so a test can leave part of it unread.
        board.printer = hw::PrinterConfig{"MFG:Acme;MDL:LP-80;", "printer.out", false, {{{16, 4, 1}, {18, 0}}}};
        printer_ = hw::installSimPrinter(board, dir_.str());
        ASSERT_TRUE(printer_);
    }
    void TearDown() override { ios::iosReset(); }
    std::string output() const {
        // Opened afresh on each call and in binary mode, so the result is the file as it stands
        // then, with control bytes unchanged.
        std::ifstream in(dir_.path() / "printer.out", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static long write(int fd, const std::vector<char>& bytes) { return ios::iosWrite(fd, bytes.data(), bytes.size()); }

    // Declared before printer_, so it is destroyed after it and the directory outlives this handle
    // to the printer.
    testsupport::TempDir dir_;
    std::shared_ptr<hw::SimPrinter> printer_;
};

TEST_F(SimPrinterTest, AnswersTheDeviceIdAndThePortStatus) {
    const int fd = ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    int length = 0;
    ASSERT_EQ(ios::iosIoctl(fd, ios::kUsbPrnGet1284Length, reinterpret_cast<std::intptr_t>(&length)), 0);
    // 19 characters of text plus the two bytes of the prefix, which counts itself. The prefix is
    // big-endian, hence 0 and then 21 below.
    EXPECT_EQ(length, 21);
    std::vector<std::uint8_t> id(static_cast<std::size_t>(length));
    ASSERT_EQ(ios::iosIoctl(fd, ios::kUsbPrnGet1284Id, reinterpret_cast<std::intptr_t>(id.data())), 0);
    EXPECT_EQ(id[0], 0);
    EXPECT_EQ(id[1], 21);
    EXPECT_EQ(std::string(id.begin() + 2, id.end()), "MFG:Acme;MDL:LP-80;");
    // Starts as 0xFF so that the zero expected next must have been written by the call.
    std::uint8_t status = 0xFF;
    ASSERT_EQ(ios::iosIoctl(fd, ios::kUsbPrnGetPortStatus, reinterpret_cast<std::intptr_t>(&status)), 0);
    EXPECT_EQ(status, 0);
    printer_->setPaperEmpty(true);
    ASSERT_EQ(ios::iosIoctl(fd, ios::kUsbPrnGetPortStatus, reinterpret_cast<std::intptr_t>(&status)), 0);
    EXPECT_EQ(status, ios::kUsbPrnPaperEmpty);
    // A null argument makes the call fail instead of being written through.
    EXPECT_EQ(ios::iosIoctl(fd, ios::kUsbPrnGetPortStatus, 0), -1);
    ios::iosClose(fd);
}

TEST_F(SimPrinterTest, ARequestMakesItsReplyReadableUntilTheNextWrite) {
    const int fd = ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    char reply[8] = {};
    EXPECT_EQ(ios::iosRead(fd, reply, sizeof reply), 0);  // nothing asked: nothing to read, no wait
    EXPECT_EQ(write(fd, {16, 4, 1}), 3);
    // Takes one of the reply's two bytes; the zero is still waiting when the request is sent
    // again.
    EXPECT_EQ(ios::iosRead(fd, reply, 1), 1);
    EXPECT_EQ(reply[0], 18);
    EXPECT_EQ(write(fd, {16, 4, 1}), 3);
    EXPECT_EQ(write(fd, {'A', '\r', '\n'}), 3);  // a job discards the reply not read
    EXPECT_EQ(ios::iosRead(fd, reply, sizeof reply), 0);
    printer_->limitNextWrite(2);
    // Only two bytes are accepted, so the caller has to send the rest. The limit covers one write,
    // and the next goes through whole.
    EXPECT_EQ(write(fd, {'B', 'C', 'D'}), 2);
    EXPECT_EQ(write(fd, {'D'}), 1);
    ios::iosClose(fd);
    // Requests reach the output as well as jobs: 3 + 3 + 3 + 3 = 12 bytes. The literal is split
    // before the A because A is a hex digit and would otherwise be read as part of the \x01
    // escape.
    EXPECT_EQ(output(), std::string("\x10\x04\x01\x10\x04\x01"
                                    "A\r\nBCD",
                                    12));
}

TEST_F(SimPrinterTest, AFifoWithoutAReaderRefusesTheOpen) {
    // Drops the printer that SetUp installed, so that the one writing to the FIFO takes its place.
    ios::iosReset();
    hw::BoardConfig board;
    board.printer = hw::PrinterConfig{"MDL:LP-80;", "printer.fifo", false, {}};
    const std::string fifo = dir_.str() + "/printer.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(hw::installSimPrinter(board, dir_.str()));
    EXPECT_EQ(ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR), -1);
    // O_NONBLOCK lets this open return at once; a plain read-only open of a FIFO waits for a
    // writer, and none exists yet.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The same installed printer now opens, so the earlier refusal left nothing behind that needs
    // a new install.
    const int fd = ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, {'o', 'k'}), 2);
    char got[4] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 2);
    EXPECT_EQ(std::string(got, 2), "ok");
    ios::iosClose(fd);
    ::close(reader);
}

}  // namespace
