// The RS-485 transport on the manual clock: frame ends by silence, the transmitter's release, and
// the line settings that reach the port.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "board/fpga_int.h"
#include "board/serial.h"
#include "hw/regs/fpga.h"
#include "hw/sim_board.h"
#include "ios/serial_dev.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"
#include "testsupport/serial_line.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

constexpr std::uint64_t kUs = 1000;
// The timer's prescaler rounds a period down by less than a microsecond.
constexpr double kTimerGrainNs = 1000;
constexpr std::uint8_t kBaud9600 = 4;
constexpr std::uint8_t kBaud38400 = 6;

struct Frame {
    std::uint64_t endNs;
    std::vector<std::uint8_t> bytes;
};

class SerialTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_TRUE(line.ok());
        ASSERT_EQ(sysFpgaIntInit(), 0);
        ASSERT_EQ(sysSerialInit(), 0);
    }
    void setBaud(std::uint8_t code) {
        int rc = 0;
        ASSERT_TRUE(board.runInTask([&] { rc = sysSerialSetup(code, 0, 0, 1); }));
        ASSERT_EQ(rc, 1);
    }
    // A task that takes each frame as its end is signalled.
    void collectFrames() {
        testsupport::spawnTask(
            [this] {
                for (;;) {
                    if (!sysSerialRxPacketRecieved(WAIT_FOREVER)) continue;
                    std::uint8_t buffer[300];
                    const std::uint16_t n = sysSerialGetRxPacket(buffer, sizeof buffer);
                    std::lock_guard<std::mutex> guard(lock);
                    frames.push_back({kernel::clockNowNs(), std::vector<std::uint8_t>(buffer, buffer + n)});
                }
            },
            "tFrames");
        kernel::clockSettle();
    }
    std::vector<Frame> takeFrames() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(frames, {});
    }

    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
    testsupport::SerialLineDouble line;
    std::mutex lock;
    std::vector<Frame> frames;
};

// A gap shorter than 3.5 character times keeps the frame whole; a longer one splits it. The end
// is signalled 3.5 character times after the last character (9600: 3.643 ms; 38400: 0.910 ms).
TEST_F(SerialTransportTest, FrameEndsAfterThreeAndAHalfCharacterTimesOfSilence) {
    struct Case {
        std::uint8_t baud;
        std::uint64_t gapNs;
        std::size_t frames;
    };
    const Case cases[] = {{kBaud9600, 3500 * kUs, 1},
                          {kBaud9600, 4000 * kUs, 2},
                          {kBaud38400, 850 * kUs, 1},
                          {kBaud38400, 1000 * kUs, 2}};
    collectFrames();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "baud code " << int(c.baud) << " gap " << c.gapNs);
        setBaud(c.baud);
        const std::uint64_t silenceNs = sysSerialCharacterTimeUs() * 35 / 10 * kUs;
        const std::uint64_t start = kernel::clockNowNs();
        line.send({0x01, 0x03});
        kernel::clockAdvance(c.gapNs);
        line.send({0x00, 0x00});
        kernel::clockAdvance(20000 * kUs);
        const std::vector<Frame> got = takeFrames();
        ASSERT_EQ(got.size(), c.frames);
        if (c.frames == 1) {
            EXPECT_EQ(got[0].bytes, (std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x00}));
        } else {
            EXPECT_EQ(got[0].bytes, (std::vector<std::uint8_t>{0x01, 0x03}));
            EXPECT_NEAR(double(got[0].endNs - start), double(silenceNs), kTimerGrainNs);
            EXPECT_EQ(got[1].bytes, (std::vector<std::uint8_t>{0x00, 0x00}));
        }
        EXPECT_NEAR(double(got.back().endNs - start), double(c.gapNs + silenceNs), kTimerGrainNs);
    }
}

// The transmitter is on from the write until 2.5 character times after the last byte has left;
// the receiver is off meanwhile, so the frame being sent is not taken for one received.
TEST_F(SerialTransportTest, TransmitterIsReleasedTwoAndAHalfCharacterTimesAfterTheLastByte) {
    using namespace hw::regs::fpga;
    setBaud(kBaud9600);
    const std::uint64_t characterNs = sysSerialCharacterTimeUs() * kUs;
    const std::uint8_t frame[] = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32};
    const std::uint64_t start = kernel::clockNowNs();
    ASSERT_TRUE(board.runInTask([&] { sysSerialSetTxPacket(sizeof frame, frame); }));
    ASSERT_EQ(line.sent().size(), 1u);
    EXPECT_EQ(line.sent()[0].ns, start);
    EXPECT_EQ(line.sentBytes(), std::vector<std::uint8_t>(frame, frame + sizeof frame));
    EXPECT_EQ(hw::fpgaControlOutputs() & (kControlSerial1 | kControlSerial2), kControlSerial2);
    // The last byte leaves after 9 character times (at most one more for the per-character check).
    const std::uint64_t releaseNs = (sizeof frame + 1) * characterNs + characterNs * 25 / 10;
    kernel::clockAdvance(releaseNs - (kernel::clockNowNs() - start) - 10 * kUs);
    EXPECT_EQ(hw::fpgaControlOutputs() & (kControlSerial1 | kControlSerial2), kControlSerial2);
    kernel::clockAdvance(20 * kUs);
    EXPECT_EQ(hw::fpgaControlOutputs() & (kControlSerial1 | kControlSerial2), kControlSerial1);
}

// A host terminal hands the far end's answer on at once, while this side still sends: the answer
// is timed from the receiver's release instead of being lost.
TEST_F(SerialTransportTest, AnswerArrivingWhileTransmittingEndsAfterTheRelease) {
    setBaud(kBaud38400);
    collectFrames();
    const std::uint8_t request[] = {0x07, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x6C};
    ASSERT_TRUE(board.runInTask([&] { sysSerialSetTxPacket(sizeof request, request); }));
    line.send({0x07, 0x03, 0x02, 0x00, 0x2A, 0xB1, 0x9B});
    kernel::clockAdvance(20000 * kUs);
    const std::vector<Frame> got = takeFrames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 7u);
}

// A frame's beginning is signalled once, at its first character and with it (an RTU frame's
// address), so that its receiver can prepare while the rest arrives; it is under way until its end
// is signalled. An answer timed from the transmitter's release is under way without a beginning.
TEST_F(SerialTransportTest, FrameBeginningIsSignalledOnceWithItsFirstCharacter) {
    setBaud(kBaud9600);
    struct Seen {
        bool begun = false;
        std::uint8_t first = 0;
        bool underWay = false;
        bool ended = false;
    };
    const auto look = [&] {
        Seen seen;
        EXPECT_TRUE(board.runInTask([&] {
            seen.begun = board::serialFrameBegun(NO_WAIT, &seen.first);
            seen.underWay = board::serialFrameUnderWay();
            seen.ended = sysSerialRxPacketRecieved(NO_WAIT);
        }));
        return seen;
    };
    line.send({0x11, 0x03});
    kernel::clockAdvance(1000 * kUs);
    line.send({0x00});
    kernel::clockAdvance(1000 * kUs);
    Seen seen = look();
    EXPECT_TRUE(seen.begun);
    EXPECT_EQ(seen.first, 0x11);
    EXPECT_TRUE(seen.underWay);
    EXPECT_FALSE(seen.ended);
    line.send({0x00});  // the same frame: no second beginning
    kernel::clockAdvance(1000 * kUs);
    EXPECT_FALSE(look().begun);
    kernel::clockAdvance(5000 * kUs);
    seen = look();
    EXPECT_FALSE(seen.begun);
    EXPECT_FALSE(seen.underWay);
    EXPECT_TRUE(seen.ended);
    line.send({0x22});  // after the silence: the next frame
    kernel::clockAdvance(1000 * kUs);
    seen = look();
    EXPECT_TRUE(seen.begun);
    EXPECT_EQ(seen.first, 0x22);
    kernel::clockAdvance(5000 * kUs);
    EXPECT_TRUE(look().ended);

    const std::uint8_t request[] = {0x07, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x6C};
    ASSERT_TRUE(board.runInTask([&] { sysSerialSetTxPacket(sizeof request, request); }));
    line.send({0x07, 0x03, 0x02, 0x00, 0x2A, 0xB1, 0x9B});
    kernel::clockAdvance(1000 * kUs);
    seen = look();
    EXPECT_FALSE(seen.begun);
    EXPECT_FALSE(seen.underWay);
    // Released 10.5 character times after the write (11.5 at most, with the per-character check),
    // 12.5 ms here: timed from there, with no beginning.
    kernel::clockAdvance(11500 * kUs);
    seen = look();
    EXPECT_FALSE(seen.begun);
    EXPECT_TRUE(seen.underWay);
    kernel::clockAdvance(5000 * kUs);
    EXPECT_TRUE(look().ended);
}

// Longer than the reader's room: the count says so and the rest is dropped, not left for the next frame.
TEST_F(SerialTransportTest, LongFrameIsCountedAndItsRestDiscarded) {
    setBaud(kBaud38400);
    line.send(std::vector<std::uint8_t>(300, 0x55));
    std::uint8_t buffer[256] = {};
    std::uint16_t n = 0;
    ASSERT_TRUE(board.runInTask([&] { n = sysSerialGetRxPacket(buffer, sizeof buffer); }));
    EXPECT_EQ(n, 300);
    EXPECT_EQ(buffer[255], 0x55);
    ASSERT_TRUE(board.runInTask([&] { n = sysSerialGetRxPacket(buffer, sizeof buffer); }));
    EXPECT_EQ(n, 0);
}

TEST_F(SerialTransportTest, LineSettingsReachThePort) {
    struct Case {
        std::uint8_t baud, stop, parity, data;
        int rc;
        std::uint32_t bauds;
        int options;
    };
    using namespace ios;
    const Case cases[] = {
        {6, 0, 0, 1, 1, 38400, kSerialLocal | kSerialEightBits},
        {4, 1, 1, 0, 1, 9600, kSerialLocal | kSerialTwoStopBits | kSerialParityEnable | kSerialParityOdd},
        {0, 0, 2, 1, 1, 300, kSerialLocal | kSerialEightBits | kSerialParityEnable},
        {7, 0, 0, 1, 0, 300, kSerialLocal | kSerialEightBits | kSerialParityEnable},  // beyond the table: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.baud));
        int rc = -1;
        ASSERT_TRUE(board.runInTask([&] { rc = sysSerialSetup(c.baud, c.stop, c.parity, c.data); }));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(line.settings().baud, c.bauds);
        EXPECT_EQ(line.settings().hwOptions, c.options);
    }
}

}  // namespace
