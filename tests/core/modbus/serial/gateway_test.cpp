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
    // Unit 7, transaction 0x1234: by default a read of one register at 0.
    void ask(const Bytes& pdu = {0x03, 0x00, 0x00, 0x00, 0x01}) {
        Bytes request = {0x12, 0x34, 0, 0, 0, static_cast<u8>(pdu.size() + 1), 7};
        request.insert(request.end(), pdu.begin(), pdu.end());
        frame = MbFrame{};
        std::memcpy(frame.request, request.data(), request.size());
        frame.length = static_cast<u32>(request.size() - MB_HEADER);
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

const Bytes kException4 = {0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x04};

// An answer that fits the request, or a corrupt frame, is answered at once; a whole frame that
// is not this request's answer is dropped and the wait goes on until Timeout (exception 4).
TEST_F(GatewayTest, SerialSlaveAnswers) {
    struct Case {
        const char* what;
        Bytes request;  // the PDU asked for
        Bytes answer;
        bool atOnce;
        Bytes reply;
    };
    const Bytes read1 = {0x03, 0x00, 0x00, 0x00, 0x01};
    const Bytes write6 = {0x06, 0x00, 0x10, 0x12, 0x34};
    const Bytes write16 = {0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02};
    const Bytes coils = {0x01, 0x00, 0x00, 0x00, 0x0A};
    Bytes badCrc = withCrc({7, 0x03, 0x02, 0x00, 0x2A});
    badCrc.back() ^= 0x10;
    const Case cases[] = {
        {"answer",
         read1,
         withCrc({7, 0x03, 0x02, 0x00, 0x2A}),
         true,
         {0x12, 0x34, 0, 0, 0, 5, 7, 0x03, 0x02, 0x00, 0x2A}},
        {"exception answer", read1, withCrc({7, 0x83, 0x02}), true, {0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x02}},
        {"ten coils",
         coils,
         withCrc({7, 0x01, 0x02, 0xFF, 0x03}),
         true,
         {0x12, 0x34, 0, 0, 0, 5, 7, 0x01, 0x02, 0xFF, 0x03}},
        {"write echoed",
         write6,
         withCrc({7, 0x06, 0x00, 0x10, 0x12, 0x34}),
         true,
         {0x12, 0x34, 0, 0, 0, 6, 7, 0x06, 0x00, 0x10, 0x12, 0x34}},
        {"multiple write echoed",
         write16,
         withCrc({7, 0x10, 0x00, 0x10, 0x00, 0x02}),
         true,
         {0x12, 0x34, 0, 0, 0, 6, 7, 0x10, 0x00, 0x10, 0x00, 0x02}},
        {"four bytes", read1, {7, 0x83, 0x02, 0x00}, true, kException4},
        {"bad CRC", read1, badCrc, true, kException4},
        {"wrong address", read1, withCrc({8, 0x03, 0x02, 0x00, 0x2A}), false, kException4},
        {"wrong function", read1, withCrc({7, 0x04, 0x02, 0x00, 0x2A}), false, kException4},
        {"byte count of two registers", read1, withCrc({7, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), false, kException4},
        {"byte count short of its data", read1, withCrc({7, 0x03, 0x02, 0x00}), false, kException4},
        {"exception with two codes", read1, withCrc({7, 0x83, 0x02, 0x00}), false, kException4},
        {"another value echoed",
         write6,
         withCrc({7, 0x06, 0x00, 0x10, 0x12, 0x35}),
         false,
         {0x12, 0x34, 0, 0, 0, 3, 7, 0x86, 0x04}},
        {"another quantity echoed",
         write16,
         withCrc({7, 0x10, 0x00, 0x10, 0x00, 0x01}),
         false,
         {0x12, 0x34, 0, 0, 0, 3, 7, 0x90, 0x04}},
    };
    setProtocol(COMMS_MODBUS_MASTER, 1000);
    startTask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.clearSent();
        ask(c.request);
        kernel::clockAdvance(20 * kMs);
        EXPECT_EQ(line.sentBytes(), withCrc([&] {
                      Bytes rtu{7};
                      rtu.insert(rtu.end(), c.request.begin(), c.request.end());
                      return rtu;
                  }()));
        EXPECT_FALSE(reply().has_value());
        line.send(c.answer);
        kernel::clockAdvance(20 * kMs);
        if (!c.atOnce) {
            EXPECT_FALSE(reply().has_value()) << "still waiting for its own answer";
            kernel::clockAdvance(1000 * kMs);
        }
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

// The answer to a request that already timed out is never the next request's: flushed when it
// came before the next request went out, dropped when it comes after, while the wait for the next
// request's own answer goes on.
TEST_F(GatewayTest, LateAnswerOfThePreviousRequestIsDropped) {
    setProtocol(COMMS_MODBUS_MASTER, 100);
    startTask();
    ask();
    kernel::clockAdvance(200 * kMs);
    EXPECT_EQ(reply(), kException4);
    line.send(withCrc({7, 0x03, 0x02, 0x00, 0x01}));  // late, before the next request
    kernel::clockAdvance(20 * kMs);
    ask();
    kernel::clockAdvance(20 * kMs);
    line.send(withCrc({7, 0x03, 0x02, 0x00, 0x02}));
    kernel::clockAdvance(20 * kMs);
    EXPECT_EQ(reply(), (Bytes{0x12, 0x34, 0, 0, 0, 5, 7, 0x03, 0x02, 0x00, 0x02}));

    // A read of two registers times out; its answer comes once a read of five has gone out.
    ask({0x03, 0x00, 0x00, 0x00, 0x02});
    kernel::clockAdvance(200 * kMs);
    EXPECT_EQ(reply(), kException4);
    ask({0x03, 0x00, 0x00, 0x00, 0x05});
    kernel::clockAdvance(10 * kMs);
    line.send(withCrc({7, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}));  // late
    kernel::clockAdvance(20 * kMs);
    EXPECT_FALSE(reply().has_value());
    line.send(withCrc({7, 0x03, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}));
    kernel::clockAdvance(20 * kMs);
    EXPECT_EQ(reply(), (Bytes{0x12, 0x34, 0, 0, 0, 13, 7, 0x03, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}));
}

// The answer of a read of ten registers from first on: the slave's frame and the reply it makes.
Bytes tenRegisters(u8 first) {
    Bytes frame = {7, 0x03, 20};
    for (u8 r = first; r < first + 10; ++r) frame.insert(frame.end(), {0, r});
    return frame;
}

// RTU answers carry no transaction id: after a time-out the next request waits until the line has
// been quiet for as long as the timed-out request's longest answer takes (at 600 baud ten
// registers' 25 bytes and the 3.5-character gap: 475 ms), so that a late answer of the same size,
// which would fit the next request, is dropped instead of taken for its answer.
TEST_F(GatewayTest, TheNextRequestWaitsForTheLineToBeQuietAfterATimeOut) {
    record()->baud = 1;  // 600 baud
    setProtocol(COMMS_MODBUS_MASTER, 500);
    startTask();
    ask({0x03, 0x00, 0x00, 0x00, 0x0A});
    std::optional<Bytes> timedOut;
    for (int ms = 0; ms < 1000 && !timedOut; ms += 10) {
        kernel::clockAdvance(10 * kMs);
        timedOut = reply();
    }
    EXPECT_EQ(timedOut, kException4);
    line.clearSent();
    ask({0x03, 0x00, 0x0A, 0x00, 0x0A});
    // Late, once the next request would have been sent whole and while its answer is awaited.
    kernel::clockAdvance(250 * kMs);
    const std::uint64_t late = kernel::clockNowNs();
    line.send(withCrc(tenRegisters(0)));
    kernel::clockAdvance(400 * kMs);
    EXPECT_TRUE(line.sent().empty());
    kernel::clockAdvance(200 * kMs);
    const std::vector<testsupport::SerialWrite> sent = line.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, withCrc({7, 0x03, 0x00, 0x0A, 0x00, 0x0A}));
    EXPECT_GE(sent[0].ns - late, 475 * kMs);
    kernel::clockAdvance(300 * kMs);  // eight characters out and the line turned round
    line.send(withCrc(tenRegisters(10)));
    kernel::clockAdvance(100 * kMs);
    Bytes own = {0x12, 0x34, 0, 0, 0, 23};
    const Bytes answer = tenRegisters(10);
    own.insert(own.end(), answer.begin(), answer.end());
    EXPECT_EQ(reply(), own);

    // A request that got its answer owes the line nothing: the next goes out at once.
    line.clearSent();
    const std::uint64_t asked = kernel::clockNowNs();
    ask({0x03, 0x00, 0x02, 0x00, 0x02});
    kernel::clockAdvance(50 * kMs);
    ASSERT_EQ(line.sent().size(), 1u);
    EXPECT_LT(line.sent()[0].ns - asked, 50 * kMs);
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
