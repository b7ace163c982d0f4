// The eight-channel analogue driver: its message formats and conversions on their own, then on a
// simulated module through the real scheduler, sender and I/O task: channel codes, readings per
// mode and break response, the publish hold, the filter, bad replies, the short format and the
// standby and takeover states.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ai8_fixture.h"
#include "base/module_wire.h"
#include "io_spi/ai8_module.h"

namespace {

using iotest::Ai8ModuleTest;
using iotest::kIdentMa;
using iotest::kIdentRt;
using iotest::kIdentTc;

// ---- Conversions and statuses, without a module ----

struct Conversion {
    // Selects the 16-bit reading of the short format instead of the 24-bit one of the long.
    bool shortFormat;
    u8 code;
    u32 reading;
    f32 value;
};

TEST(Ai8ModuleConversion, ReadingsByCodeAndFormat) {
    // Voltage and current readings are sign and magnitude, not two's complement: 0x800001 is minus
    // one count. Resistance uses all the bits as magnitude. The short format's full scale is the
    // long one's without its low eight bits, 6098944 / 256 = 23824, so 11912 is half of it: 10 mA
    // or 40 mV.
    const Conversion rows[] = {
        {false, 0x20, 0x800001, -(1.0f / 6098944.0f) * 80.0f},
        {false, 0x20, 0x7FFFFF, 8388607.0f / 6098944.0f * 80.0f},
        {false, 6, 0x000100, 256.0f / 6098944.0f * 80.0f},
        {false, 0x10, 0x800000 | 3049472, -10.0f},
        {false, 7, 3049472, 500.0f},
        {false, 0x30, 0xFFFFFF, 16777215.0f / 11780096.0f * 500.0f},  // all 24 bits, no sign
        {false, 0x50, 0x800000, 8388608.0f / 11780096.0f * 500.0f},
        {false, 0x60, 0x800000, 8388608.0f / 11780096.0f * 5000.0f},
        {false, 9, 11780096, 5000.0f},
        {false, 0xF0, 0x123456, 0.0f},
        {true, 0x20, 0x8000 | 11912, -40.0f},
        {true, 0x10, 11912, 10.0f},
        {true, 0x30, 0xFFFF, 0.0f},  // resistance has no short form
        {true, 7, 0x1000, 0.0f},
    };
    for (const Conversion& r : rows) {
        const f32 v = r.shortFormat ? ai8::convertShort(r.code, r.reading) : ai8::convertLong(r.code, r.reading);
        EXPECT_FLOAT_EQ(v, r.value) << std::hex << int(r.code) << " " << r.reading << (r.shortFormat ? " short" : "");
    }
    // The rows compute their expectations with the same formula as the code would. These two pin
    // the ends of the scales as plain numbers.
    EXPECT_NEAR(ai8::convertLong(0x20, 0x7FFFFF), 110.03, 0.01);
    EXPECT_NEAR(ai8::convertLong(0x30, 0xFFFFFF), 712.1, 0.1);
    // The auxiliary value spans 16 bits in the long format and 12 in the short, and scales to the
    // channel's range. A milliamp channel has none and gives 0, as does resistance in the short
    // format.
    EXPECT_FLOAT_EQ(ai8::auxLong(0x20, 65535), 80.0f);
    EXPECT_FLOAT_EQ(ai8::auxLong(0x40, 65535), 500.0f);
    EXPECT_FLOAT_EQ(ai8::auxLong(0x10, 65535), 0.0f);
    EXPECT_FLOAT_EQ(ai8::auxShort(0x20, 4095), 80.0f);
    EXPECT_FLOAT_EQ(ai8::auxShort(0x30, 4095), 0.0f);
}

TEST(Ai8ModuleConversion, StatusMaps) {
    const u32 channel[16] = {0, 1, 2, 3, 4, 5, 6, 6, 9, 0, 7, 0, 0, 0, 0, 0};
    const u32 aux[16] = {0, 2, 3, 4, 8, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The status is a four-bit field, so the sixteen values cover it completely. Inputs 6 and 7
    // share one channel result.
    for (u8 s = 0; s < 16; ++s) {
        EXPECT_EQ(QioQ5100AI8Module::mapChannelStatus(s), channel[s]) << int(s);
        EXPECT_EQ(QioQ5100AI8Module::mapAuxStatus(s), aux[s]) << int(s);
    }
}

TEST(Ai8ModuleMessage, LongAndShortLayouts) {
    Ai8SlowConfigSpiScheduledMessage rt(3, QIO_MODULE_AI8_RT);
    EXPECT_EQ(rt.getDevice(), 0x3A00);
    EXPECT_EQ(rt.getTxLength(), 50);
    EXPECT_EQ(rt.getEnable(), 0);
    EXPECT_EQ(rt.getTxPtr()[2], 0x40);
    // Settings start at byte 2 with four bytes for each channel, so channel 4's begin at 2 + 4 * 4
    // = 18. The checksum takes the last of the 50 bytes.
    EXPECT_EQ(rt.getTxPtr()[2 + 16], 0x00) << "an RT module's channels 4..7 are off";
    EXPECT_EQ(rt.getTxPtr()[49], Ai8ConfigSpiScheduledMessage::checksum(rt.getTxPtr(), 50));
    // A message that has not been exchanged must not pass as a good reply, or its empty buffer
    // would be published as readings.
    EXPECT_FALSE(rt.wasCommandOk()) << "nothing received yet";

    // Channel 1's settings are bytes 6 to 9: the point number, then 40 / 80 as a 24-bit fraction,
    // 0x7FFFFF.
    rt.setCalibrationPoint(1, 1, 40.0f, 80.0f);
    EXPECT_EQ(rt.getTxPtr()[6], 1);
    EXPECT_EQ(rt.getTxPtr()[7], 0x7F);
    EXPECT_EQ(rt.getTxPtr()[8], 0xFF);
    EXPECT_EQ(rt.getTxPtr()[9], 0xFF);
    rt.setCalibrationRange(2, 7);
    EXPECT_EQ(rt.conversionCode(2), 7);

    // the short format's slots: channel 4's settings never overwrite channel 0's
    Ai8FastConfigSpiScheduledMessage fma(0, QIO_MODULE_AI8_FMA, 0);
    fma.setChannelConfig(0, 0x14);
    // Channels 0 and 4 share a slot in the short format. Channel 4's code is remembered for
    // converting its reading but is not written to the shared byte, or switching it off would stop
    // channel 0.
    fma.setChannelConfig(4, 0x00);
    EXPECT_EQ(fma.getTxPtr()[2], 0x14);
    EXPECT_EQ(fma.conversionCode(4), 0x00);
    // reply: slot 1 reads 0x2E88 (mA), aux 0x123, status 1, aux status 2
    u8* rx = fma.getRxPtr();
    std::fill(rx, rx + 20, 0);
    // A slot takes nine half bytes: four of reading, three of auxiliary value, one status and one
    // auxiliary status. Slot 0 starts at half byte 2, so slot 1 starts at 11; four slots end at
    // 38, just before the checksum in byte 19.
    const u8 nibbles[9] = {0x2, 0xE, 0x8, 0x8, 0x1, 0x2, 0x3, 0x1, 0x2};
    for (int i = 0; i < 9; ++i) {
        const int n = 11 + i;
        // An even index is the upper half of its byte. Index 11 is therefore the lower half of
        // byte 5, and the slot straddles byte borders.
        rx[n / 2] |= (n & 1) == 0 ? nibbles[i] << 4 : nibbles[i];
    }
    rx[19] = Ai8ConfigSpiScheduledMessage::checksum(rx, 20);
    EXPECT_TRUE(fma.wasCommandOk());
    // The code is applied when a value is read, not when the reply arrives, so it may be set after
    // the buffer was filled. 0x2E88 is 11912, half of full scale: 10 mA.
    fma.setChannelConfig(1, 0x10);
    EXPECT_FLOAT_EQ(fma.getChannelMeasuredValue(1), 0x2E88 / 23824.0f * 20.0f);
    EXPECT_EQ(fma.getChannelStatus(5), 1) << "channel 5 shares slot 1";
    EXPECT_EQ(fma.getChannelAuxStatus(1), 2);
    // The same slot read through channel 5 follows channel 5's own code: 0x123 is 291, and 291 /
    // 4095 * 80 is about 5.68.
    fma.setChannelConfig(5, 0x20);
    EXPECT_FLOAT_EQ(fma.getChannelAuxValue(5), 0x123 / 4095.0f * 80.0f);

    for (const u8 header : {0x40, 0x70, 0xF0, 0x08}) {
        rx[0] = header;
        // The checksum is renewed for each header, so it is valid and the refusal can come only
        // from the header.
        rx[19] = Ai8ConfigSpiScheduledMessage::checksum(rx, 20);
        EXPECT_FALSE(fma.wasCommandOk()) << std::hex << int(header);
    }
    rx[0] = 0x60;
    rx[19] = Ai8ConfigSpiScheduledMessage::checksum(rx, 20) ^ 1;
    EXPECT_FALSE(fma.wasCommandOk()) << "checksum";
}

// ---- On a simulated module ----

struct CodeRow {
    u32 type, breakResponse;
    f32 low, high;
    u8 code;
};

TEST_F(Ai8ModuleTest, ChannelCodes) {
    startAi8();
    // The upper half of the code is the conversion, and an accepted break response adds 4: 0x20
    // becomes 0x24. Two-wire resistance shows no such bit even with response 1. 0xF0 marks a
    // configuration the module cannot convert. The limits are tested at their edges: 500 ohms
    // takes the narrow range, 501 the wide one and 5001 none.
    const CodeRow rows[] = {
        {QIO_AI_MILLIVOLTS, 0, -100, 100, 0xF0},
        {QIO_AI_MILLIVOLTS, 1, -80, 80, 0x24},
        {QIO_AI_MILLIVOLTS, 0, 0, 80, 0x20},
        {QIO_AI_MILLIAMPS, 0, 4, 20, 0x10},
        {QIO_AI_MILLIAMPS, 2, 4, 20, 0x14},
        {QIO_AI_MILLIAMPS, 0, 0, 25, 0xF0},
        // resistance takes only the upscale break response
        {QIO_AI_OHMS_3WIRE, 0, 0, 500, 0xF0},
        {QIO_AI_OHMS_3WIRE, 1, 0, 500, 0x34},
        {QIO_AI_OHMS_3WIRE, 1, 0, 501, 0x44},
        {QIO_AI_OHMS_3WIRE, 1, 0, 5001, 0xF0},
        {QIO_AI_OHMS_2WIRE, 1, 0, 500, 0x50},
        {QIO_AI_OHMS_2WIRE, 1, 0, 5000, 0x60},
        {QIO_AI_OHMS_2WIRE, 1, -1, 100, 0xF0},
        {QIO_AI_OFF, 0, 0, 0, 0x00},
        {QIO_AI_POTENTIOMETER, 0, 0, 100, 0xF0},
        {QIO_AI_OHMS_4WIRE, 0, 0, 100, 0xF0},
    };
    for (const CodeRow& r : rows) {
        configure(0, r.type, r.breakResponse, r.low, r.high);
        // The code is chosen when the configuration is taken over, so there is no need to wait for
        // a reading. The rows reuse one running module.
        cycles(1);
        EXPECT_EQ(ai8()->channelCode(0), r.code) << r.type << " " << r.breakResponse << " " << r.low << ".." << r.high;
    }
}

struct Reading {
    const char* name;
    u8 ident;
    QioModuleType type;
    u32 inputType, breakResponse;
    f64 low, high;
    u32 cj;
    const char* signal;
    f64 value;
    u32 status, secondStatus;
};

// With break response 2 a 4..20 mA channel tolerates some excess on both sides: 3.4 and 20.9 still
// read, while 3.3 and 20.97 fail. Both failures give status 2, the low one, because the response
// is to drive low. With no response 28 mA gives 1 instead. The K couple reads 0 mV because its hot
// end and the terminals are both at 25 degrees.
const Reading kReadings[] = {
    {"Millivolts", kIdentTc, QIO_MODULE_AI8_TC, 1, 0, -80, 80, 0, "mV 4.25", 4.25, 0, 1},
    {"MillivoltsWithJunction", kIdentTc, QIO_MODULE_AI8_TC, 1, 0, -80, 80, 1, "mV -12.5", -12.5, 0, 0},
    {"Thermocouple", kIdentTc, QIO_MODULE_AI8_TC, 1, 0, -80, 80, 1, "tc K 25", 0.0, 0, 0},
    {"OverRange", kIdentTc, QIO_MODULE_AI8_TC, 1, 0, -80, 80, 0, "mV 111", 0.0, 1, 1},
    {"UnderRange", kIdentTc, QIO_MODULE_AI8_TC, 1, 0, -80, 80, 0, "mV -111", 0.0, 2, 1},
    {"OpenDrivenHigh", kIdentTc, QIO_MODULE_AI8_TC, 1, 1, -80, 80, 0, "open", 0.0, 1, 1},
    {"OpenDrivenLow", kIdentTc, QIO_MODULE_AI8_TC, 1, 2, -80, 80, 0, "open", 0.0, 2, 1},
    {"Milliamps", kIdentMa, QIO_MODULE_AI8_MA, 2, 0, 4, 20, 0, "mA 12", 12.0, 0, 0},
    {"MilliampsOpenNoResponse", kIdentMa, QIO_MODULE_AI8_MA, 2, 0, 4, 20, 0, "open", 0.0, 0, 0},
    {"MilliampsOpenDrivenLow", kIdentMa, QIO_MODULE_AI8_MA, 2, 2, 4, 20, 0, "open", 0.0, 2, 0},
    {"MilliampsInsideLowMargin", kIdentMa, QIO_MODULE_AI8_MA, 2, 2, 4, 20, 0, "mA 3.4", 3.4, 0, 0},
    {"MilliampsBelowLowMargin", kIdentMa, QIO_MODULE_AI8_MA, 2, 2, 4, 20, 0, "mA 3.3", 0.0, 2, 0},
    {"MilliampsInsideHighMargin", kIdentMa, QIO_MODULE_AI8_MA, 2, 2, 4, 20, 0, "mA 20.9", 20.9, 0, 0},
    {"MilliampsAboveHighMargin", kIdentMa, QIO_MODULE_AI8_MA, 2, 2, 4, 20, 0, "mA 20.97", 0.0, 2, 0},
    {"MilliampsOverTheModulesRange", kIdentMa, QIO_MODULE_AI8_MA, 2, 0, 4, 20, 0, "mA 28", 0.0, 1, 0},
    {"ThreeWire", kIdentRt, QIO_MODULE_AI8_RT, 4, 1, 0, 500, 0, "ohm 138.5", 138.5, 0, 0},
    {"TwoWirePt100", kIdentRt, QIO_MODULE_AI8_RT, 3, 1, 0, 500, 0, "pt100 100", 138.5055, 0, 0},
    {"TwoWireWide", kIdentRt, QIO_MODULE_AI8_RT, 3, 1, 0, 5000, 0, "ohm 2500", 2500.0, 0, 0},
    {"ThreeWireOverRange", kIdentRt, QIO_MODULE_AI8_RT, 4, 1, 0, 500, 0, "ohm 800", 0.0, 1, 0},
    {"ResistanceOpenDrivenHigh", kIdentRt, QIO_MODULE_AI8_RT, 4, 1, 0, 500, 0, "open", 0.0, 1, 0},
    {"TwoWireOpenIsABreak", kIdentRt, QIO_MODULE_AI8_RT, 3, 1, 0, 500, 0, "open", 0.0, 1, 0},
    {"NotSupported", kIdentTc, QIO_MODULE_AI8_TC, 1, 0, -100, 100, 0, "mV 4", 0.0, 4, 1},
    {"Off", kIdentTc, QIO_MODULE_AI8_TC, 0, 0, 0, 100, 0, "mV 4", 0.0, 0, 1},
};

class Ai8ModuleReadings : public Ai8ModuleTest, public ::testing::WithParamInterface<Reading> {};

TEST_P(Ai8ModuleReadings, PublishesTheModulesReading) {
    const Reading& r = GetParam();
    startAi8(r.ident, r.type);
    // Set for all rows, so the rows without a junction also show that the temperature is not
    // passed on to them.
    terminal(25.0);
    signal(2, r.signal);
    configure(2, r.inputType, r.breakResponse, r.low, r.high, r.cj);
    cycles(12);
    const QioAIMeasuredValue v = measured(2);
    EXPECT_EQ(v.status, r.status);
    // The value is compared for good readings alone; for the others the table's 0.0 is just a
    // filler.
    if (r.status == QIO_AI_GOOD) EXPECT_NEAR(v.value, r.value, 0.002);
    EXPECT_EQ(v.secondStatus, r.secondStatus);
    if (r.inputType == QIO_AI_MILLIVOLTS && r.cj != 0) EXPECT_NEAR(v.secondValue, 25.0, 0.01) << "the terminals";
    if (r.secondStatus == QIO_AI2_NOT_APPLICABLE) EXPECT_EQ(v.secondValue, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, Ai8ModuleReadings, ::testing::ValuesIn(kReadings),
                         [](const ::testing::TestParamInfo<Reading>& i) { return std::string(i.param.name); });

TEST_F(Ai8ModuleTest, AChangePublishesInitialisingForEightExchanges) {
    startAi8();
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -80, 80);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    // The same signal under a narrower span: the reading would not differ, so the hold is caused
    // by the change of configuration itself.
    configure(0, QIO_AI_MILLIVOLTS, 0, -50, 50);
    int initialising = 0;
    for (int i = 0; i < 12; ++i) {
        cycles(1);
        const QioAIMeasuredValue v = measured(0);
        if (v.status == QIO_AI_INITIALISING) {
            ++initialising;
            EXPECT_EQ(v.secondStatus, QIO_AI2_INITIALISING);
        } else {
            // A status other than initialising or good fails at once, so a brief fault during the
            // change cannot hide in the count.
            EXPECT_EQ(v.status, QIO_AI_GOOD);
            EXPECT_NEAR(v.value, 4.25, 0.001) << "the first reading after the hold goes through unfiltered";
        }
    }
    // Exactly eight of the twelve: fewer would publish readings of the old settings, more would
    // hold back good ones.
    EXPECT_EQ(initialising, 8);
}

TEST_F(Ai8ModuleTest, TheFilterFollowsAStepOverItsLength) {
    startAi8();
    signal(1, "mV 0");
    configureFiltered(1, QIO_AI_MILLIVOLTS, -80, 80, 1000000);  // 8 cycles
    cycles(12);
    ASSERT_NEAR(measured(1).value, 0.0, 0.001);
    signal(1, "mV 8");
    cycles(3);
    // Each exchange closes an eighth of the gap: 1.0 after one, 1.88 after two and 2.64 after
    // three. The bounds leave room for the exchange that is under way when the signal changes.
    const f32 early = measured(1).value;
    EXPECT_GT(early, 0.5f);
    EXPECT_LT(early, 4.0f) << "one step is an eighth of the rest";
    // (7/8)^100 leaves about two millionths of the step, far below the tolerance.
    cycles(100);
    EXPECT_NEAR(measured(1).value, 8.0, 0.01);
}

TEST_F(Ai8ModuleTest, ARtModuleConvertsOnlyItsFourChannels) {
    startAi8(kIdentRt, QIO_MODULE_AI8_RT);
    for (u8 c = 0; c < 8; ++c) {
        signal(c, "ohm 100");
        configure(c, QIO_AI_OHMS_3WIRE, 1, 0, 500);
    }
    cycles(14);
    EXPECT_EQ(ai8()->channels(), 4u);
    EXPECT_NEAR(measured(3).value, 100.0, 0.002);
    // Channels 4 to 7 were configured like the others but are not converted, so they stay
    // initialising and never turn good.
    EXPECT_EQ(measured(5).status, QIO_AI_INITIALISING);
    // Bytes 18 to 33 are the settings of channels 4 to 7. They must stay zero even after those
    // channels have been configured.
    for (int b = 18; b < 34; ++b) EXPECT_EQ(ai8()->message().getTxPtr()[b], 0) << b;
    EXPECT_EQ(ai8()->getCalibrated(3, 0, 1), 1);
    EXPECT_EQ(ai8()->getCalibrated(5, 0, 1), 0) << "beyond the channel count";
    EXPECT_EQ(ai8()->getCalibrated(3, 0, 6), 0) << "a module range";
    EXPECT_EQ(ai8()->getCalibrated(3, 1, 1), 0) << "no user calibration";
}

TEST_F(Ai8ModuleTest, TheShortFormatSendsChannelsZeroToThreeOnly) {
    startAi8(kIdentTc, QIO_MODULE_AI8_FMA);
    signal(0, "mA 12");
    configure(0, QIO_AI_MILLIAMPS, 0, 4, 20);
    configure(4, QIO_AI_OFF, 0, 0, 0);
    cycles(12);
    EXPECT_EQ(ai8()->message().getTxLength(), 20);
    EXPECT_EQ(ai8()->message().getTxPtr()[2], 0x10) << "channel 4 switched off leaves channel 0 measuring";
    EXPECT_NEAR(measured(0).value, 12.0, 0.01);
    // Its slot carries channel 0's 12 mA, so the zero shows that an off channel is not given the
    // shared reading.
    EXPECT_EQ(measured(4).status, QIO_AI_GOOD);
    EXPECT_EQ(measured(4).value, 0.0f);
    configure(4, QIO_AI_MILLIAMPS, 0, 4, 20);
    cycles(12);
    EXPECT_NEAR(measured(4).value, 12.0, 0.01) << "channel 4 reads channel 0's slot";
}

struct BadReplies {
    QioModuleType type;
    int replies;
    bool restarts;
};

class Ai8ModuleBadReplies : public Ai8ModuleTest, public ::testing::WithParamInterface<BadReplies> {};

// The faults must be published at once, long before the limit, while the restart must wait for it.
// The module's own reset counter tells the two apart, since the readings recover either way.
TEST_P(Ai8ModuleBadReplies, PublishFaultsAndRestartOnlyBeyondTheLimit) {
    const BadReplies& r = GetParam();
    startAi8(kIdentTc, r.type);
    signal(0, "mA 5");
    configure(0, QIO_AI_MILLIAMPS, 0, 0, 20);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    int resetsBefore = 0;
    // The count is taken and the bad replies are armed in one visit to the module, so no reset can
    // fall between the two.
    withModule([&](hw::SimModule& m) {
        resetsBefore = m.resets();
        m.garbleReplies(r.replies);
    });
    cycles(3);
    EXPECT_EQ(measured(0).status, QIO_AI_NO_READING);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_SATURATED_OR_FAULTED);
    // Long enough to use up all the bad replies and then, where a restart follows, to start up and
    // measure again.
    cycles(r.replies + 20);
    int resets = 0;
    withModule([&](hw::SimModule& m) { resets = m.resets(); });
    EXPECT_EQ(resets > resetsBefore, r.restarts);
    EXPECT_EQ(ai8()->driverState(), 3u);
    EXPECT_NEAR(measured(0).value, 5.0, 0.01);
}

// Each format is tested at its limit and one reply beyond: 160 in the long format and 2000 in the
// short.
INSTANTIATE_TEST_SUITE_P(Limits, Ai8ModuleBadReplies,
                         ::testing::Values(BadReplies{QIO_MODULE_AI8_TC, 160, false},
                                           BadReplies{QIO_MODULE_AI8_TC, 161, true},
                                           BadReplies{QIO_MODULE_AI8_FMA, 2000, false},
                                           BadReplies{QIO_MODULE_AI8_FMA, 2001, true}));

TEST_F(Ai8ModuleTest, APulledModulePublishesNoReadingAndComesBack) {
    startAi8();
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -80, 80);
    cycles(12);
    hw::boardBackplane().refit({});
    cycles(40);
    EXPECT_EQ(measured(0).status, QIO_AI_NO_READING);
    // State 0 is the driver without a module; 3, reached again below, is normal measuring.
    EXPECT_EQ(ai8()->driverState(), 0u);
    std::array<hw::ModuleConfig, 16> modules{};
    modules[0].fitted = true;
    modules[0].ident = kIdentTc;
    modules[0].version = 203;
    // The same signals go back on the terminals. The channel is not configured again, so the 4.25
    // at the end shows that the driver kept the configuration while the slot was empty.
    modules[0].points = signals_;
    hw::boardBackplane().refit(modules);
    cycles(60);
    EXPECT_EQ(ai8()->driverState(), 3u);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

TEST_F(Ai8ModuleTest, StandbyAndTakeover) {
    startAi8();
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -80, 80);
    cycles(12);
    QioQ5100Module::setOperatingMode(QIO_MODE_SECONDARY);
    cycles(4);
    // State 5 is the standby, in which the message is disabled so that this side stops driving the
    // module.
    EXPECT_EQ(ai8()->driverState(), 5u);
    EXPECT_EQ(ai8()->message().getEnable(), 0);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    // Waits for the state instead of a fixed number of cycles. The bound of 20 turns a takeover
    // that never ends into a failure instead of a hang.
    for (int i = 0; i < 20 && ai8()->driverState() != 3; ++i) cycles(1);
    EXPECT_EQ(ai8()->driverState(), 3u);
    EXPECT_EQ(ai8()->message().getEnable(), 1);
    cycles(12);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

TEST_F(Ai8ModuleTest, ANewExpectedTypeRebuildsTheDriver) {
    startAi8();
    ASSERT_EQ(QioQ5100Module::setExpectedModule(0, QIO_MODULE_AI8_MA, QIO_CYCLE_SLOW), 1u);
    // The driver is replaced within these cycles. ai8() is called anew each time, because a
    // pointer kept from before would belong to the old driver.
    cycles(3);
    ASSERT_NE(ai8(), nullptr);
    EXPECT_EQ(ai8()->getExpectedType(), QIO_MODULE_AI8_MA);
    signal(0, "mA 7");
    // The new driver starts without a configuration for this test's signal, so the channel is set
    // up afresh, now in milliamps.
    configure(0, QIO_AI_MILLIAMPS, 0, 0, 20);
    cycles(20);
    EXPECT_NEAR(measured(0).value, 7.0, 0.01);
}

}  // namespace
