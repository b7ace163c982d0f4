// The RTU slave: which frames are forwarded to the instrument's own server, under which unit
// identifier, what is answered on the line, and what counts as a link error.
#include "serial_fixture.h"

namespace serialtest {
namespace {

const Bytes kRead121 = {0x03, 0x00, 0x79, 0x00, 0x02};  // function 3, registers 121-122

Bytes readFrame(u8 address) {
    Bytes f{address};
    f.insert(f.end(), kRead121.begin(), kRead121.end());
    return withCrc(f);
}

TEST_F(SerialTaskTest, FramesByAddressLengthAndCrc) {
    struct Case {
        const char* what;
        Bytes frame;
        bool forwarded;
        Bytes answer;  // empty: nothing on the line
        u32 linkErrors;
    };
    Bytes badCrc = readFrame(1);
    badCrc.back() ^= 0x01;
    const Bytes answer1 = withCrc({0x01, 0x03, 0x04, 0x00, 42, 0x00, 43});
    const Bytes answer255 = withCrc({0xFF, 0x03, 0x04, 0x00, 42, 0x00, 43});
    const Case cases[] = {
        {"own address", readFrame(1), true, answer1, 0},
        {"any slave (255)", readFrame(255), true, answer255, 0},
        {"broadcast", readFrame(0), true, {}, 0},
        {"another slave", readFrame(7), false, {}, 0},
        {"three bytes", {0x01, 0x03, 0x00}, false, {}, 1},
        {"three hundred bytes", Bytes(300, 0x01), false, {}, 1},
        {"bad CRC", badCrc, false, {}, 1},
        {"three bytes for another slave", {0x07, 0x03, 0x00}, false, {}, 1},
    };
    startTask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loopback.requests.clear();
        line.clearSent();
        const u32 errors = serialLinkErrorCount.load();
        line.send(c.frame);
        kernel::clockAdvance(30 * kMs);
        ASSERT_EQ(loopback.requests.size(), c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            // MBAP {0, 0, 0, 0, length}, the driver's unit (255 under Strict), then the PDU.
            const Bytes expected = {0, 0, 0, 0, 0, 6, 0xFF, 0x03, 0x00, 0x79, 0x00, 0x02};
            EXPECT_EQ(loopback.requests[0], expected);
        }
        EXPECT_EQ(line.sentBytes(), c.answer);
        EXPECT_EQ(serialLinkErrorCount.load() - errors, c.linkErrors);
    }
    // One connection, made for the first frame and kept: a login on it holds for the next frames.
    EXPECT_EQ(loopback.opens, 1);
    EXPECT_TRUE(loopback.isOpen);
    EXPECT_TRUE(loopback.openDuringTransact);
}

// The connection to the instrument's own server is made while the first frame addressed here
// still arrives (at 9600 baud a frame ends 3.6 ms after its last character), so the server has
// taken it by the frame's end; another slave's frame makes none. It is kept for the next frames and
// made again once the server has closed it; it goes when the port stops being an RTU slave.
TEST_F(SerialTaskTest, ConnectsAsTheFirstFrameForThisSlaveArrivesAndKeepsTheConnection) {
    record()->baud = 4;
    startTask();
    struct Case {
        const char* what;
        u8 address;
        bool serverClosedIt;  // before the frame
        int opens;            // connections made for the frame
        bool openAfter;
    };
    const Case cases[] = {
        {"another slave", 7, false, 0, false},
        {"own address", 1, false, 1, true},
        {"any slave (255)", 255, false, 0, true},
        {"own address again", 1, false, 0, true},
        {"after the server closed it", 1, true, 1, true},
        {"another slave, closed", 7, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.serverClosedIt) loopback.isOpen = false;
        loopback.requests.clear();
        const int opens = loopback.opens;
        const Bytes frame = readFrame(c.address);
        line.send(Bytes(frame.begin(), frame.begin() + 3));
        kernel::clockAdvance(1 * kMs);
        EXPECT_EQ(loopback.opens - opens, c.opens);
        EXPECT_TRUE(loopback.requests.empty());
        line.send(Bytes(frame.begin() + 3, frame.end()));
        kernel::clockAdvance(30 * kMs);
        EXPECT_EQ(loopback.requests.size(), c.address == 7 ? 0u : 1u);
        EXPECT_EQ(loopback.opens - opens, c.opens);
        EXPECT_EQ(loopback.isOpen, c.openAfter);
    }
    // The port set up again in the middle of a frame: its input is gone, the connection stays.
    line.send(readFrame(1));
    kernel::clockAdvance(30 * kMs);
    line.send(Bytes{0x01, 0x03});
    kernel::clockAdvance(1 * kMs);
    exe_initialiseSerial();
    kernel::clockAdvanceSysTicks(1);
    EXPECT_TRUE(loopback.isOpen);
    // Another protocol holds no loopback slot.
    record()->protocol = COMMS_ASCII_INPUT;
    exe_initialiseSerial();
    kernel::clockAdvanceSysTicks(1);
    EXPECT_FALSE(loopback.isOpen);
}

// A frame for this instrument goes to the driver whatever the routing mode: under "Instrument" as
// the network block's Address, otherwise as 255 (forwarded as 1 under "Strict" it would come back
// to the gateway this task serves).
TEST_F(SerialTaskTest, ForwardedUnitFollowsTheRouting) {
    struct Case {
        u8 mode;
        u8 address;  // the network block's Address, read when the task is created
        u8 frameAddress;
        u8 unit;
    };
    const Case cases[] = {
        {UNIT_ID_STRICT, 1, 1, 0xFF},  {UNIT_ID_STRICT, 1, 255, 0xFF},  {UNIT_ID_LOOSE, 3, 3, 0xFF},
        {UNIT_ID_INSTRUMENT, 5, 5, 5}, {UNIT_ID_INSTRUMENT, 5, 255, 5}, {UNIT_ID_INSTRUMENT, 5, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " address " << int(c.frameAddress));
        g_unitIdEnable = c.mode;
        g_unitId = c.address;
        startTask();
        loopback.requests.clear();
        line.clearSent();
        line.send(readFrame(c.frameAddress));
        kernel::clockAdvance(30 * kMs);
        ASSERT_EQ(loopback.requests.size(), 1u);
        EXPECT_EQ(loopback.requests[0][6], c.unit);
        // The answer leaves with the address received.
        if (c.frameAddress != RTU_BROADCAST) {
            ASSERT_FALSE(line.sentBytes().empty());
            EXPECT_EQ(line.sentBytes()[0], c.frameAddress);
        }
        stopTask();
    }
}

// The own address is taken when the task is created; a later change of the Address setting is
// not seen by the serial line.
TEST_F(SerialTaskTest, OwnAddressIsReadOnceAtCreation) {
    g_unitId = 4;
    startTask();
    g_unitId = 9;
    line.send(readFrame(9));
    kernel::clockAdvance(30 * kMs);
    EXPECT_TRUE(loopback.requests.empty());
    line.send(readFrame(4));
    kernel::clockAdvance(30 * kMs);
    EXPECT_EQ(loopback.requests.size(), 1u);
}

// The serial-port block's effect re-opens the port with its new settings within a tick.
TEST_F(SerialTaskTest, NewLineSettingsTakeEffectWithinATick) {
    startTask();
    EXPECT_EQ(line.settings().baud, 38400u);
    record()->baud = 4;
    record()->parity = 2;
    exe_initialiseSerial();
    kernel::clockAdvanceSysTicks(1);
    EXPECT_EQ(line.settings().baud, 9600u);
    EXPECT_NE(line.settings().hwOptions & ios::kSerialParityEnable, 0);
    EXPECT_EQ(sysSerialCharacterTimeUs(), 1041u);
}

}  // namespace
}  // namespace serialtest
