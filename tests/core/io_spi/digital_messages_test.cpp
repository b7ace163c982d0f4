// Digital input and output and frequency input messages: what goes on the wire and which replies
// pass their checks. The replies are built from the wire rules, not from the messages' own code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/module_wire.h"
#include "io_spi/digital_messages.h"

namespace {

using namespace module_wire;
using Bytes = std::vector<std::uint8_t>;

// Checks messages one at a time, without a bus: a test sets outputs or configuration, compares the
// transmit bytes, then writes a reply into the receive buffer with reply() and asks the message
// whether it passes. Where a retry counter is attached, sent() stands for a finished exchange and
// passes the outcome on to it. reply() overwrites only as many bytes as it is given, so the rest
// of the buffer keeps its earlier content, and a reply must not be longer than that buffer.
void reply(SpiScheduledMessage& m, const Bytes& rx) {
    for (std::size_t i = 0; i < rx.size(); ++i) m.getRxPtr()[i] = rx[i];
}
// Copies the bytes, so later changes to the message do not show in the result.
Bytes tx(const SpiScheduledMessage& m) { return Bytes(m.getTxPtr(), m.getTxPtr() + m.getTxLength()); }

TEST(DigitalInputMessages, ChecksPassAndFail) {
    std::uint8_t buffer[4] = {};
    MsgRetryCounter retry(0);
    DigitalInputFastSpiScheduledMessage fast(1, buffer, &retry);
    // The second byte has to be the complement of the first: 0x5A goes with 0xA5.
    reply(fast, {0x5A, 0xA5});
    EXPECT_TRUE(fast.wasCommandOk());
    EXPECT_EQ(fast.getOnOffStates(), 0x5A);
    fast.sent();
    EXPECT_EQ(fast.getTransacted(), 1);
    // Reading the flag clears it, so one sent() is reported once.
    EXPECT_EQ(fast.getTransacted(), 0);
    EXPECT_TRUE(retry.checkCommsOk());
    reply(fast, {0x5A, 0x5A});
    EXPECT_FALSE(fast.wasCommandOk());
    fast.sent();
    // A counter built with 0 tolerates no failure: a single bad exchange is enough.
    EXPECT_FALSE(retry.checkCommsOk());

    DigitalInput16SpiScheduledMessage di16(1, nullptr);
    EXPECT_EQ(di16.getStartDelay(), 15);
    EXPECT_EQ(di16.getPostMessageDelay(), 1);
    // Each data byte has its own check byte, the complement plus a fixed addend. The cast cuts the
    // sum back to eight bits.
    const auto c1 = static_cast<std::uint8_t>(~0x01 + kComplementAddend);
    const auto c2 = static_cast<std::uint8_t>(~0x80 + kComplementAddend);
    reply(di16, {0x80, 0x01, 0x80, c1, c2});
    EXPECT_TRUE(di16.wasCommandOk());
    EXPECT_TRUE(di16.isPsuOk());
    EXPECT_EQ(di16.getOnOffStates(), 0x8001);  // bit n = input n
    // Two faults at once: the second check byte belongs to 0x01 and not to 0x80, and the supply
    // bit in the first byte is clear.
    reply(di16, {0x00, 0x01, 0x80, c1, c1});
    EXPECT_FALSE(di16.wasCommandOk());
    EXPECT_FALSE(di16.isPsuOk());

    DigitalInputSlowSpiScheduledMessage slow(1);
    // The last byte is the XOR of the five before it and a seed, and is already valid on a new
    // message.
    EXPECT_EQ(tx(slow), (Bytes{0xA0, 0, 0, 0, 0, static_cast<std::uint8_t>(0xA0 ^ kSlowChecksum)}));
    slow.setCommandData(DISSM_READ_PULSES, 1, 2, 4, 8);
    // setCommandData() renews the check byte itself, with no separate closing call.
    EXPECT_EQ(slow.getTxPtr()[5], static_cast<std::uint8_t>(0xA6 ^ 1 ^ 2 ^ 4 ^ 8 ^ kSlowChecksum));
    const auto sum = static_cast<std::uint8_t>(0x7F ^ 0xA6 ^ 0x33 ^ 0x31 ^ 0x02 ^ kSlowChecksum);
    reply(slow, {0x7F, 0xA6, 0x33, 0x31, 0x02, sum});
    EXPECT_TRUE(slow.wasCommandOk());
    EXPECT_TRUE(slow.isModuleStatusGood());
    EXPECT_EQ(slow.getRawData(), 0x33);
    EXPECT_EQ(slow.getDebouncedData(), 0x31);
    EXPECT_EQ(slow.getPulseData(), 0x02);
    // Only the top bit of the status byte changes and the sum stays as it was, so both the check
    // and the module status fail.
    reply(slow, {0xFF, 0xA6, 0x33, 0x31, 0x02, sum});
    EXPECT_FALSE(slow.wasCommandOk());
    EXPECT_FALSE(slow.isModuleStatusGood());
}

TEST(DigitalOutputMessages, SlowChannelWordEncodings) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*set)(DigitalOutputSlowSpiScheduledMessage&);
        std::uint16_t word;
    };
    // The top bits of a word select the function and the rest carry its value. TPO has 13 value
    // bits: 50 % of 0x1FFF is 4095.5, cut to 0x0FFF, which gives 0x2FFF. The minimum on-time has
    // 14 bits in 10 ms units, rounded up so that the pulse is never shorter than asked: 12 ms
    // becomes 2 units, 0x4002.
    const Case cases[] = {
        {"safe", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setChannelSafe(1); }, 0xE000},
        {"on", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setOnOffState(1, true); }, 0x8001},
        {"off", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setOnOffState(1, false); }, 0x8000},
        {"raise and lower", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setVPOutput(1, true, true); }, 0xA003},
        {"TPO 100 %", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOPercentOutput(1, 100.0f); }, 0x3FFF},
        {"TPO 50 %", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOPercentOutput(1, 50.0f); }, 0x2FFF},
        {"TPO 0 %", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOPercentOutput(1, 0.0f); }, 0x2000},
        {"TPO below 0 %", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOPercentOutput(1, -20.0f); }, 0x2000},
        {"TPO above 100 %", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOPercentOutput(1, 250.0f); }, 0x3FFF},
        {"TPO not a number",
         [](DigitalOutputSlowSpiScheduledMessage& m) {
             // Comparisons with NaN are false, so a plain range limit can let it through. It has
             // to end as 0 %.
             m.setTPOPercentOutput(1, std::numeric_limits<float>::quiet_NaN());
         },
         0x2000},
        {"min-on 12 ms", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOMinimumOnTime(1, 12000); }, 0x4002},
        {"min-on 10 ms", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOMinimumOnTime(1, 10000); }, 0x4001},
        {"min-on at the 14-bit limit",
         [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOMinimumOnTime(1, 163830000); }, 0x7FFF},
        // Masked, 163.84 s would become 0 (no minimum at all); held at the longest instead.
        {"min-on beyond 14 bits", [](DigitalOutputSlowSpiScheduledMessage& m) { m.setTPOMinimumOnTime(1, 163840000); },
         0x7FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new message for each row, so the channels not set are still in their initial safe
        // state.
        DigitalOutputSlowSpiScheduledMessage m(3);
        c.set(m);
        m.commandSetupComplete();
        // Each channel takes two bytes, high byte first, so channel 1 is in bytes 2 and 3.
        EXPECT_EQ(m.getTxPtr()[2], c.word >> 8);
        EXPECT_EQ(m.getTxPtr()[3], c.word & 0xFF);
        std::uint8_t x = kSlowChecksum;
        // Byte 8 is the XOR of the seed and the eight channel bytes, complete once
        // commandSetupComplete() has run.
        for (int i = 0; i < 8; ++i) x ^= m.getTxPtr()[i];
        EXPECT_EQ(m.getTxPtr()[8], x);
        EXPECT_EQ(m.getTxPtr()[0], 0xE0);  // other channels stay safe
    }
    DigitalOutputSlowSpiScheduledMessage fast(3);
    fast.setFastMode();
    EXPECT_EQ(fast.getTxPtr()[6], 0xC0);
    reply(fast, {static_cast<std::uint8_t>(kSlowOutputAck << 4 | 3), 1, 0, 1, 0, 1, 0, 1, 0});
    EXPECT_TRUE(fast.wasCommandOk());
    reply(fast, {static_cast<std::uint8_t>(kSlowOutputAck << 4), 0, 0, 0, 0, 0, 1, 0, 0});
    EXPECT_FALSE(fast.wasCommandOk());
}

TEST(DigitalOutputMessages, SixteenAndEightChannelAndRelayBytes) {
    std::uint8_t b16[8] = {};
    DigitalOutput16SpiScheduledMessage do16(2, b16, nullptr);
    EXPECT_EQ(tx(do16), (Bytes{0, 0, static_cast<std::uint8_t>(0xFF + kComplementAddend),
                               static_cast<std::uint8_t>(0xFF + kComplementAddend)}));
    do16.setOutputStates(0x0001);
    // The bits run backwards on the wire: channel 0 is the top bit of the second byte and channel
    // 8 the top bit of the first. Bytes 2 and 3 check bytes 0 and 1 in that order.
    EXPECT_EQ(do16.getTxPtr()[0], 0x00);
    EXPECT_EQ(do16.getTxPtr()[1], 0x80);
    EXPECT_EQ(do16.getTxPtr()[3], static_cast<std::uint8_t>(~0x80 + kComplementAddend));
    do16.setOnOffState(8, true);
    EXPECT_EQ(do16.getTxPtr()[0], 0x80);
    EXPECT_EQ(do16.getTxPtr()[2], static_cast<std::uint8_t>(~0x80 + kComplementAddend));
    // Clears one channel and leaves the others as they were.
    do16.setOnOffState(0, false);
    EXPECT_EQ(do16.getTxPtr()[1], 0x00);
    reply(do16, {kDo16Ack, 0xBF});
    EXPECT_TRUE(do16.wasCommandOk());
    EXPECT_TRUE(do16.isModuleHealthy());
    reply(do16, {kDo16Ack, 0x3E});
    EXPECT_FALSE(do16.wasCommandOk());

    std::uint8_t b8[4] = {}, br[4] = {};
    MsgRetryCounter retry(1);
    DigitalOutput8SpiScheduledMessage do8(2, b8, &retry);
    Relay8SpiScheduledMessage relay(2, br, &retry);
    do8.setOnOffState(3, true);
    relay.setOutputStates(0x08);
    // Both messages carry the same pattern, 0x08 for channel 3, but each type has its own seed, so
    // the check bytes are not interchangeable.
    EXPECT_EQ(do8.getTxPtr()[1], static_cast<std::uint8_t>(~0x08 + kDo8Seed));
    EXPECT_EQ(relay.getTxPtr()[1], static_cast<std::uint8_t>(~0x08 + kRelay8Seed));
    reply(do8, {kDo8Ack});
    reply(relay, {static_cast<std::uint8_t>(0xC0 | kRelay8Ack)});
    DigitalOutput8SpiScheduledMessage& asBase = relay;  // the checks are virtual
    EXPECT_TRUE(do8.wasCommandOk());
    EXPECT_TRUE(asBase.wasCommandOk());
    EXPECT_TRUE(asBase.didModRxOk());
    // Without the two top bits the acknowledgement still passes; only didModRxOk() turns false.
    // The two sent() calls below show that this does not count as lost communication.
    reply(relay, {kRelay8Ack});
    EXPECT_TRUE(asBase.wasCommandOk());
    EXPECT_FALSE(asBase.didModRxOk());
    relay.sent();
    relay.sent();
    EXPECT_TRUE(retry.checkCommsOk());
    // The top bits alone, without the acknowledgement, are a failure, and two in a row exhaust a
    // counter built with 1.
    reply(relay, {0xC0});
    relay.sent();
    relay.sent();
    EXPECT_FALSE(retry.checkCommsOk());
}

TEST(DigitalOutputMessages, FastOutputExpectsItsReplyOneExchangeLate) {
    std::uint8_t buffer[2] = {};
    MsgRetryCounter retry(0);
    DigitalOutputFastSpiScheduledMessage m(1, buffer, &retry);
    EXPECT_EQ(m.getTxPtr()[0], 0xF0);
    // The low nibble holds the states and the high nibble their complement: 0xF0 is all off, 0xB4
    // is output 2 on. The reply expected is the complement of the low nibble plus an addend, so
    // all off gives 0x0F plus the addend.
    std::uint8_t expected = static_cast<std::uint8_t>(0x0F + kFastOutputAddend);
    // The message keeps this pointer and writes through it, so the variable has to outlive its
    // use.
    m.SetLastExpectedReplyPtr(&expected);
    m.setOnOffState(2, true);
    EXPECT_EQ(m.getTxPtr()[0], 0xB4);
    reply(m, {static_cast<std::uint8_t>(0x0F + kFastOutputAddend)});
    m.sent();
    EXPECT_TRUE(retry.checkCommsOk());
    // sent() first compares the reply with the value stored for the previous byte, then stores the
    // one for the byte just sent: 0xB4 gives 0x0B plus the addend.
    EXPECT_EQ(expected, static_cast<std::uint8_t>((~0xB4 & 0x0F) + kFastOutputAddend));
    m.sent();  // the reply did not move on: fails
    EXPECT_FALSE(retry.checkCommsOk());
}

TEST(FrequencyInputMessage, ConfigurationChecksumAndCounts) {
    FrequencyInputSpiScheduledMessage m(5);
    EXPECT_EQ(m.getSpiSciMode(), SCI_MODE);
    EXPECT_EQ(m.getBaud(), 2300000u);
    m.setConfig(1, 0x40, 0x07, 0x99, true);
    m.setModuleLEDs(0x0F);
    // Has to run before the bytes are copied, as it completes them for sending.
    m.checkTx();
    const Bytes sent = tx(m);
    // 0x40 joined with the low two bits of 0x07, which are 3.
    EXPECT_EQ(sent[2], 0x43);
    EXPECT_EQ(sent[3], 0x99);
    EXPECT_EQ(sent[4], 0xF0);
    EXPECT_EQ(sent[6], 0);
    EXPECT_EQ(sent[5], 0);  // channel 0 never configured: cleared
    unsigned s = kFrequencyTxSeed;
    for (int i = 0; i < 7; ++i) s += sent[static_cast<std::size_t>(i)];
    // An ordinary sum this time, not an XOR: the seed plus the first seven bytes, cut to eight
    // bits.
    EXPECT_EQ(sent[7], static_cast<std::uint8_t>(s));

    Bytes r{0x81, 0x23, 0x45, 0x67, 0xC1, 0x02, 0x03, 0};
    unsigned rs = kFrequencyRxSeed;
    for (int i = 0; i < 7; ++i) rs += r[static_cast<std::size_t>(i)];
    r[7] = static_cast<std::uint8_t>(rs);
    reply(m, r);
    EXPECT_TRUE(m.wasCommandOk());
    std::uint8_t first = 0;
    bool second = false, third = false, fourth = false, fifth = false;
    std::uint32_t c1 = 0, c2 = 0;
    std::uint16_t code = 0;
    m.getCountData(&first, &second, &third, &fourth, &fifth, &c1, &c2, &code);
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(fourth);
    EXPECT_TRUE(fifth);
    // The counts share their leading bytes with flags: 0x81 without its top bit leaves 0x01 in
    // front of 23 45 67, and 0xC1 without its two top bits leaves 0x01 in front of 02 03.
    EXPECT_EQ(c1, 0x01234567u);
    EXPECT_EQ(c2, 0x010203u);
    // 255 means that the reply carried no code.
    EXPECT_EQ(code, 255);
    // Bits 5 and 6 of RX0 both set: a code in RX3 and the flags taken from it.
    reply(m, {0x60, 0, 0, 0xC5, 0, 0, 0});
    // Only the decoding matters here; the seven bytes written leave the old sum in the eighth.
    m.getCountData(&first, &second, &third, &fourth, &fifth, &c1, &c2, &code);
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(second);
    EXPECT_TRUE(third);
    // The accepted reply again with its sum one too high, so nothing but the checksum can reject
    // it.
    reply(m, {0x81, 0x23, 0x45, 0x67, 0xC1, 0x02, 0x03, static_cast<std::uint8_t>(rs + 1)});
    EXPECT_FALSE(m.wasCommandOk());
}

}  // namespace
