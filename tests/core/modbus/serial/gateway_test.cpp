// The gateway: Modbus/TCP requests handed to "SCX0" go out as RTU frames, and the serial slave's
// answer (or exception 4) comes back to the connection that asked.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "serial_fixture.h"
#include "slave/transaction_frame.h"

namespace serialtest {
namespace {

// Two connection tasks' side of the exchange: each its frame and its own exchange.
class GatewayTest : public SerialTaskTest {
protected:
    void SetUp() override {
        SerialTaskTest::SetUp();
        ASSERT_EQ(create_x("C00X", &connections[0].own), EXCH_OK);
        ASSERT_EQ(create_x("C01X", &connections[1].own), EXCH_OK);
    }
    void setProtocol(u8 protocol, i16 timeoutMs) {
        record()->protocol = protocol;
        record()->timeout = timeoutMs;
    }
    // Unit 7, transaction 0x1234: by default a read of one register at 0, on the first connection.
    void ask(const Bytes& pdu = {0x03, 0x00, 0x00, 0x00, 0x01}, int connection = 0) {
        Bytes request = {0x12, 0x34, 0, 0, 0, static_cast<u8>(pdu.size() + 1), 7};
        request.insert(request.end(), pdu.begin(), pdu.end());
        MbFrame& frame = connections[connection].frame;
        frame = MbFrame{};
        std::memcpy(frame.request, request.data(), request.size());
        frame.length = static_cast<u32>(request.size() - MB_HEADER);
        ExchangeBuffer msg{};
        msg.message.word[0] = MB_FRAME_REQUEST;
        msg.message.word[1] = reinterpret_cast<std::uintptr_t>(connections[connection].own);
        msg.message.word[2] = reinterpret_cast<std::uintptr_t>(&frame);
        xcb* gateway = nullptr;
        ASSERT_EQ(attach_x("SCX0", &gateway), EXCH_OK);
        ASSERT_EQ(send_x(gateway, &msg), EXCH_OK);
    }
    // The reply, when it has come.
    std::optional<Bytes> reply(int connection = 0) {
        ExchangeBuffer answer{};
        if (request_x(connections[connection].own, &answer, 1, 0) != EXCH_OK) return std::nullopt;
        EXPECT_EQ(answer.message.word[0], MB_FRAME_REPLY_READY);
        const MbFrame& frame = connections[connection].frame;
        return Bytes(frame.reply, frame.reply + frame.length);
    }

    struct Connection {
        xcb* own = nullptr;
        MbFrame frame;
    };
    Connection connections[2];
};

const Bytes kException4 = {0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x04};

// How often the host thread of the task named name has blocked and been woken so far.
long wakeUps(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        }
    }
    ADD_FAILURE() << "no thread " << name;
    return 0;
}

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
        // A request that got no answer of its own leaves the line one more Timeout to recover in.
        if ((c.reply[7] & 0x80) != 0 && c.reply[8] == MB_DEVICE_FAILURE) kernel::clockAdvance(1000 * kMs);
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

// The gateway's reply to a read of two registers (transaction 0x1234, unit 7) holding a and b.
Bytes twoRegisters(u8 a, u8 b) { return {0x12, 0x34, 0, 0, 0, 7, 7, 0x03, 0x04, 0, a, 0, b}; }

// RTU answers carry no transaction id. A read of two registers at 38400 baud times out, and its
// answer (500 and 501) comes 0.1 s or 0.5 s after the time-out, while the next read of the same
// size, asked at once, would be waiting for its own. As the usual RTU masters recover, the gateway
// sends nothing for one more Timeout and drops what comes meanwhile: the next read gets its own
// answer, never the late one.
TEST_F(GatewayTest, ALateAnswerIsNeverTheNextRequests) {
    for (const std::uint64_t lateMs : {100u, 500u}) {
        SCOPED_TRACE(lateMs);
        setProtocol(COMMS_MODBUS_MASTER, 1000);
        startTask();
        ask({0x03, 0x00, 0x00, 0x00, 0x02});
        std::optional<Bytes> timedOut;
        for (int ms = 0; ms < 1100 && !timedOut; ms += 10) {
            kernel::clockAdvance(10 * kMs);
            timedOut = reply();
        }
        ASSERT_EQ(timedOut, kException4);
        const std::uint64_t answered = kernel::clockNowNs();
        line.clearSent();
        ask({0x03, 0x00, 0x02, 0x00, 0x02});
        kernel::clockAdvance(lateMs * kMs);
        line.send(withCrc({7, 0x03, 0x04, 0x01, 0xF4, 0x01, 0xF5}));
        kernel::clockAdvance((960 - lateMs) * kMs);
        EXPECT_TRUE(line.sent().empty()) << "one more Timeout after the time-out";
        EXPECT_FALSE(reply().has_value());
        kernel::clockAdvance(60 * kMs);
        const std::vector<testsupport::SerialWrite> sent = line.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, withCrc({7, 0x03, 0x00, 0x02, 0x00, 0x02}));
        kernel::clockAdvance(10 * kMs);
        line.send(withCrc({7, 0x03, 0x04, 0x00, 0x02, 0x00, 0x03}));
        kernel::clockAdvance(20 * kMs);
        EXPECT_EQ(reply(), twoRegisters(2, 3));
        EXPECT_LT(sent[0].ns - answered, 1050 * kMs);

        // A request that got its answer owes the line nothing: the next goes out at once.
        line.clearSent();
        const std::uint64_t asked = kernel::clockNowNs();
        ask({0x03, 0x00, 0x04, 0x00, 0x02});
        kernel::clockAdvance(50 * kMs);
        ASSERT_EQ(line.sent().size(), 1u);
        EXPECT_LT(line.sent()[0].ns - asked, 50 * kMs);
        stopTask();
    }
}

// After one time-out the line keeps talking for 30 s, a byte every 10 ms (noise, a second master, a
// chattering device), at 1200 baud (no frame ever ends) and at 38400 (every byte is a frame of its
// own): each request, on either connection, still gets exception 4 within its Timeout and the one
// more Timeout of the recovery.
TEST_F(GatewayTest, ATalkingLineHoldsNoRequestLongerThanTwoTimeouts) {
    for (const u8 baud : {2, 6}) {  // 1200, 38400
        SCOPED_TRACE(int(baud));
        record()->baud = baud;
        setProtocol(COMMS_MODBUS_MASTER, 1000);
        startTask();
        ask();
        kernel::clockAdvance(1100 * kMs);
        ASSERT_EQ(reply(), kException4);
        int connection = 0;
        int answered = 0;
        std::uint64_t asked = kernel::clockNowNs();
        std::uint64_t longest = 0;
        ask({0x03, 0x00, 0x00, 0x00, 0x01}, connection);
        for (int step = 0; step < 3000; ++step) {
            kernel::clockAdvance(10 * kMs);
            line.send({0x55});
            const std::optional<Bytes> r = reply(connection);
            if (!r) continue;
            EXPECT_EQ(r, kException4);
            longest = std::max(longest, kernel::clockNowNs() - asked);
            ++answered;
            connection = 1 - connection;
            asked = kernel::clockNowNs();
            ask({0x03, 0x00, 0x00, 0x00, 0x01}, connection);
        }
        EXPECT_LE(longest, 2000 * kMs);
        EXPECT_GE(answered, 14) << "a request every two Timeouts at the most";
        EXPECT_LT(kernel::clockNowNs() - asked, 2000 * kMs) << "the last one is still within its bound";
        stopTask();
    }
}

// Between frames the RTU slave sleeps until there is work: a second of silence wakes it at most
// twice, where a round every tick woke it 60 times, and a frame, a gateway request and new line
// settings each still have their round at once.
TEST_F(GatewayTest, AnIdleRtuSlaveSleepsUntilThereIsWork) {
    setProtocol(COMMS_MODBUS_SLAVE, 1000);
    startTask();
    for (int second = 0; second < 2; ++second) {
        SCOPED_TRACE(second);
        const long before = wakeUps(task_table::kModbusSerial.name);
        kernel::clockAdvance(1000 * kMs);
        EXPECT_LE(wakeUps(task_table::kModbusSerial.name) - before, 2);

        loopback.requests.clear();
        line.send(withCrc({0x01, 0x03, 0x00, 0x79, 0x00, 0x02}));
        kernel::clockAdvance(30 * kMs);
        EXPECT_EQ(loopback.requests.size(), 1u);
        EXPECT_FALSE(line.sentBytes().empty());
        line.clearSent();

        ask();
        kernel::clockAdvanceSysTicks(1);
        EXPECT_EQ(reply(), kException4);

        record()->baud = static_cast<u8>(second == 0 ? 4 : 6);
        exe_initialiseSerial();
        kernel::clockAdvanceSysTicks(1);
        EXPECT_EQ(line.settings().baud, second == 0 ? 9600u : 38400u);
    }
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
