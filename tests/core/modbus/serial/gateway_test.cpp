// The gateway: Modbus/TCP requests handed to "SCX0" go out as RTU frames, and the serial slave's
// answer (or exception 4) comes back to the connection that asked.
#include "serial_fixture.h"
#include "slave/transaction_frame.h"

namespace serialtest {
namespace {

// A connection task's side of the exchange: its frame and its own exchange.
class GatewayTest : public SerialTaskTest {
protected:
    void SetUp() override {
        SerialTaskTest::SetUp();
        ASSERT_EQ(create_x("C00X", &own), EXCH_OK);
    }
    void setProtocol(u8 protocol, i16 timeoutMs) {
        record()->protocol = protocol;
        record()->timeout = timeoutMs;
    }
    // Unit 7, read one register at 0, transaction 0x1234.
    void ask() {
        const u8 request[] = {0x12, 0x34, 0, 0, 0, 6, 7, 0x03, 0x00, 0x00, 0x00, 0x01};
        frame = MbFrame{};
        std::memcpy(frame.request, request, sizeof request);
        frame.length = 6;
        ExchangeBuffer msg{};
        msg.message.word[0] = MB_FRAME_REQUEST;
        msg.message.word[1] = reinterpret_cast<std::uintptr_t>(own);
        msg.message.word[2] = reinterpret_cast<std::uintptr_t>(&frame);
        xcb* gateway = nullptr;
        ASSERT_EQ(attach_x("SCX0", &gateway), EXCH_OK);
        ASSERT_EQ(send_x(gateway, &msg), EXCH_OK);
    }
    // The reply, when it has come.
    std::optional<Bytes> reply() {
        ExchangeBuffer answer{};
        if (request_x(own, &answer, 1, 0) != EXCH_OK) return std::nullopt;
        EXPECT_EQ(answer.message.word[0], MB_FRAME_REPLY_READY);
        return Bytes(frame.reply, frame.reply + frame.length);
    }

    xcb* own = nullptr;
    MbFrame frame;
};

const Bytes kRtuRequest = withCrc({7, 0x03, 0x00, 0x00, 0x00, 0x01});
const Bytes kException4 = {0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x04};

TEST_F(GatewayTest, SerialSlaveAnswers) {
    struct Case {
        const char* what;
        Bytes answer;
        Bytes reply;
    };
    Bytes badCrc = withCrc({7, 0x03, 0x02, 0x00, 0x2A});
    badCrc.back() ^= 0x10;
    const Case cases[] = {
        {"answer", withCrc({7, 0x03, 0x02, 0x00, 0x2A}), {0x12, 0x34, 0, 0, 0, 5, 7, 0x03, 0x02, 0x00, 0x2A}},
        {"exception answer", withCrc({7, 0x83, 0x02}), {0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x02}},
        {"four bytes", {7, 0x83, 0x02, 0x00}, kException4},
        {"bad CRC", badCrc, kException4},
        {"wrong address", withCrc({8, 0x03, 0x02, 0x00, 0x2A}), kException4},
        {"wrong function", withCrc({7, 0x04, 0x02, 0x00, 0x2A}), kException4},
    };
    setProtocol(COMMS_MODBUS_MASTER, 1000);
    startTask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.clearSent();
        ask();
        kernel::clockAdvance(20 * kMs);
        EXPECT_EQ(line.sentBytes(), kRtuRequest);
        EXPECT_FALSE(reply().has_value());
        line.send(c.answer);
        kernel::clockAdvance(20 * kMs);
        EXPECT_EQ(reply(), c.reply);
    }
}

// A silent slave: exception 4 once Timeout has passed (at least one tick), not before.
TEST_F(GatewayTest, SilentSlaveGivesException4AfterTimeout) {
    struct Case {
        i16 timeoutMs;
        std::uint64_t notYetMs;
        std::uint64_t byMs;
    };
    const Case cases[] = {{1000, 950, 1050}, {0, 0, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        setProtocol(COMMS_MODBUS_MASTER, c.timeoutMs);
        startTask();
        ask();
        if (c.notYetMs > 0) {
            kernel::clockAdvance(c.notYetMs * kMs);
            EXPECT_FALSE(reply().has_value());
        }
        kernel::clockAdvance((c.byMs - c.notYetMs) * kMs);
        EXPECT_EQ(reply(), kException4);
        stopTask();
    }
}

// The answer to a request that already timed out is flushed before the next request goes out,
// so the next reply is the next request's own.
TEST_F(GatewayTest, LateAnswerOfThePreviousRequestIsDropped) {
    setProtocol(COMMS_MODBUS_MASTER, 100);
    startTask();
    ask();
    kernel::clockAdvance(200 * kMs);
    EXPECT_EQ(reply(), kException4);
    line.send(withCrc({7, 0x03, 0x02, 0x00, 0x01}));  // late
    kernel::clockAdvance(20 * kMs);
    ask();
    kernel::clockAdvance(20 * kMs);
    line.send(withCrc({7, 0x03, 0x02, 0x00, 0x02}));
    kernel::clockAdvance(20 * kMs);
    EXPECT_EQ(reply(), (Bytes{0x12, 0x34, 0, 0, 0, 5, 7, 0x03, 0x02, 0x00, 0x02}));
}

// Under the other protocols a gateway request is refused at once, and nothing goes on the line.
TEST_F(GatewayTest, OtherProtocolsRefuseGatewayRequests) {
    for (u8 protocol : {COMMS_MODBUS_SLAVE, COMMS_ASCII_INPUT}) {
        SCOPED_TRACE(int(protocol));
        setProtocol(protocol, 1000);
        startTask();
        line.clearSent();
        ask();
        kernel::clockAdvanceSysTicks(2);
        EXPECT_EQ(reply(), kException4);
        EXPECT_TRUE(line.sentBytes().empty());
        stopTask();
    }
}

}  // namespace
}  // namespace serialtest
