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
