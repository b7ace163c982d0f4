// RTU frames against Modbus/TCP units, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "mbserial/rtu_frame.h"
#include "slave/request.h"

namespace {

using Bytes = std::vector<u8>;

TEST(RtuFrame, CrcGoesLowByteFirst) {
    u8 frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(rtu::append_crc(frame, 6), 8u);
    EXPECT_EQ(frame[6], 0xC5);
    EXPECT_EQ(frame[7], 0xCD);
    EXPECT_EQ(rtu::check(frame, 8, 1), RTU_FOR_US);
}

// A frame is judged by its length first (a line fault, whoever it was for), then by its address,
// then by its CRC.
TEST(RtuFrame, FramesAreCheckedByLengthAddressAndCrc) {
    // A frame of `length` bytes to `address`, its CRC right unless broken.
    const auto frame = [](std::size_t length, u8 address, bool broken) {
        Bytes f(length, 0x5A);
        f[0] = address;
        f[1] = 0x10;
        rtu::append_crc(f.data(), length - 2);
        if (broken) f[2] ^= 0x01;
        return f;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        RtuCheck expected;
    } const cases[] = {
        {"shortest", frame(RTU_FRAME_MIN, 1, false), RTU_FOR_US},
        {"one byte short", Bytes{1, 0x10, 0x00}, RTU_LINK_ERROR},
        {"longest", frame(RTU_FRAME_MAX, 1, false), RTU_FOR_US},
        {"longest, for another unit", frame(RTU_FRAME_MAX, 2, false), RTU_NOT_OURS},
        {"one byte too long, for another unit", frame(RTU_FRAME_MAX + 1, 2, false), RTU_LINK_ERROR},
        {"one byte too long", frame(RTU_FRAME_MAX + 1, 1, false), RTU_LINK_ERROR},
        {"CRC wrong", frame(8, 1, true), RTU_LINK_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(rtu::check(c.bytes.data(), c.bytes.size(), 1), c.expected) << c.what;
}

TEST(RtuFrame, RequestAndReplyConversions) {
    const u8 frame[] = {0x01, 0x10, 0x00, 0x79, 0x00, 0x01, 0x02, 0x12, 0x34, 0xAA, 0xBB};  // CRC not looked at
    u8 tcp[MB_REQUEST_ROOM] = {};
    const std::size_t n = rtu::to_tcp_request(frame, sizeof frame, 0xFF, tcp);
    EXPECT_EQ(Bytes(tcp, tcp + n), (Bytes{0, 0, 0, 0, 0, 9, 0xFF, 0x10, 0x00, 0x79, 0x00, 0x01, 0x02, 0x12, 0x34}));

    const u8 reply[] = {0, 0, 0, 0, 0, 6, 0xFF, 0x10, 0x00, 0x79, 0x00, 0x01};
    u8 out[RTU_FRAME_MAX] = {};
    const std::size_t m = rtu::from_tcp_reply(reply, sizeof reply, 0x01, out);
    ASSERT_EQ(m, 8u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x01, 0x10, 0x00, 0x79, 0x00, 0x01}));
    EXPECT_EQ(rtu::check(out, m, 1), RTU_FOR_US);
    EXPECT_EQ(rtu::from_tcp_reply(reply, 7, 0x01, out), 0u);  // no function code

    const u8 request[] = {0x12, 0x34, 0, 0, 0, 6, 7, 0x03, 0x00, 0x00, 0x00, 0x01};
    const std::size_t g = rtu::gateway_request(request, out);
    ASSERT_EQ(g, 8u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{7, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(rtu::check(out, g, 7), RTU_FOR_US);
}

}  // namespace
