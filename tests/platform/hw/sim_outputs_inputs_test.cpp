// The simulated AO2 and small digital input modules against the wire protocol, and the console
// lines the binary shows for the outputs.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/module_wire.h"
#include "hw/sim_modules.h"
#include "output_watch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace module_wire;

// Drives simulated modules with raw bytes and checks replies, register and EEPROM state, and the
// text polled for their outputs. Most cases build a module from the configuration made here, pass
// frames through send() and compare the reply or the module's own accessors. The slow input frames
// carry a checksum which xorK() computes for both directions. The OutputWatch cases go through a
// whole backplane, where the slot is part of the address, and pass the time to poll() themselves.
// Module state carries over from frame to frame, so the order of sends within a test matters.
hw::ModuleConfig simOutputsInputsFitted(std::uint8_t ident, bool erased = false, std::uint32_t inputs = 0) {
    hw::ModuleConfig c;
    c.fitted = true;
    c.ident = ident;
    c.version = 200;
    c.inputs = inputs;
    c.calibrationErased = erased;
    return c;
}

// The reply buffer is as long as the command, since both travel in the same exchange. It starts as
// 0xEE so that a byte the module leaves unwritten does not pass for a zero.
Bytes send(hw::SimModule& m, const Bytes& tx) {
    Bytes rx(tx.size(), 0xEE);
    m.exchange(kChipController, hw::Line{true, 0}, tx.data(), rx.data(), static_cast<int>(tx.size()));
    return rx;
}

// Covers the first five bytes, so b needs at least that many; the sixth is the checksum itself and
// stays out. The same sum seals a command and verifies a reply.
std::uint8_t xorK(const Bytes& b) {
    std::uint8_t x = kSlowChecksum;
    for (std::size_t i = 0; i < 5; ++i) x ^= b[i];
    return x;
}

TEST(SimAo2, FactoryRecordsSitInTheEepromUnlessErased) {
    hw::SimModule m(simOutputsInputsFitted(80));
    // Each block holds four 6-byte records: two big-endian words and their sum plus 0x1234, cut to
    // 16 bits. The block at 16 has its records at 16, 22, 28 and 34. The last two are zero pairs,
    // yet still need a valid checksum, 0x1234.
    for (const int block : {16, 136}) {
        for (int r = 0; r < 4; ++r) {
            const auto& e = m.eepromImage();
            const std::size_t at = static_cast<std::size_t>(block + 6 * r);
            const auto a = load_be<std::uint16_t>(&e[at]), b = load_be<std::uint16_t>(&e[at + 2]);
            EXPECT_EQ(load_be<std::uint16_t>(&e[at + 4]), static_cast<std::uint16_t>(a + b + 0x1234)) << at;
            if (r >= 2) EXPECT_EQ(a | b, 0) << "no user trim from the factory";
        }
    }
    EXPECT_EQ(load_be<std::uint16_t>(&m.eepromImage()[16]), 21290);
    hw::SimModule blank(simOutputsInputsFitted(80, true));
    EXPECT_EQ(blank.eeprom(16), 0xFF);
    // 16 + 120 + 23 = 159 is the last byte of the second block, 136 + 4 * 6 - 1.
    EXPECT_EQ(blank.eeprom(16 + 120 + 23), 0xFF);
    EXPECT_TRUE(m.keepsEeprom());
}

// The chip's total configuration with both ports in the given mode.
Bytes totalConfiguration(std::uint8_t mode) {
    Bytes tx{0x7E, 0x00, 0x0F, 0x00, 0x00, 0x00};
    const std::uint8_t regs[9][2] = {{0xB0, 0x06}, {0xA3, mode}, {0xA2, 0x47}, {0x84, 0x12}, {0xB1, 0x06},
                                     {0xAB, mode}, {0xAA, 0x47}, {0x85, 0x32}, {0x86, 0x00}};
    // Nine writes of three bytes follow the 6-byte header, 33 bytes in all. The mode goes to one
    // register of each port, 0xA3 and 0xAB.
    for (const auto& r : regs) tx.insert(tx.end(), {r[0], r[1], 0x00});
    return tx;
}

TEST(SimAo2, CountsBecomeVoltsOrMilliampsOnceConfiguredUntilAReset) {
    hw::SimModule m(simOutputsInputsFitted(80));
    EXPECT_FALSE(m.analogueOutput(0).on) << "off until its first count";
    send(m, {0x3E, 0x74, 0x18, 0x00});  // point 0 is port 1: 29720 counts
    EXPECT_FALSE(m.analogueOutput(0).on) << "a port drives only in the output mode";
    send(m, totalConfiguration(0x0E));
    EXPECT_FALSE(m.analogueOutput(0).on);
    // The count sent before the configuration was kept, so the output comes on without sending it
    // again.
    send(m, totalConfiguration(kFilterPortOutputMode));
    EXPECT_TRUE(m.analogueOutput(0).on);
    EXPECT_FALSE(m.analogueOutput(0).milliamps);
    EXPECT_NEAR(m.analogueOutput(0).value, 4000.0, 1e-6);
    EXPECT_FALSE(m.analogueOutput(1).on);
    send(m, {0x26, 0x06, 0x03, 0x00});  // port 0 (point 1): Dout set, current
    send(m, {0x36, 0x47, 0x2A, 0x00});  // 18218 + ...: 0x472A = 18218
    EXPECT_TRUE(m.analogueOutput(1).milliamps);
    // A straight line through 2 mA at 18440 and 18 mA at 40050, not clamped at its lower point:
    // 222 counts below it give about 1.836 mA.
    EXPECT_NEAR(m.analogueOutput(1).value, 2.0 + (18218.0 - 18440.0) * 16.0 / (40050.0 - 18440.0), 1e-9);
    m.driftOutput(0, false, 100, 100);
    // The drift moves both ends of the line by 100 counts, so 21290 becomes 21390 while the span
    // stays 22480. The same 29720 counts now give about 3964.4 instead of 4000.
    EXPECT_NEAR(m.analogueOutput(0).value, 1000.0 + (29720.0 - 21390.0) * 8000.0 / 22480.0, 1e-9);
    // A reset or a power loss takes the chip back to its power-on registers: counts alone drive
    // nothing until it is configured again.
    for (const bool reset : {true, false}) {
        if (reset) {
            m.reset();
        } else {
            m.powerLost();
        }
        EXPECT_FALSE(m.analogueOutput(0).on) << reset;
        EXPECT_FALSE(m.analogueOutput(1).on) << reset;
        send(m, {0x3E, 0x74, 0x18, 0x00});
        send(m, {0x36, 0x47, 0x2A, 0x00});
        EXPECT_FALSE(m.analogueOutput(0).on) << reset;
        EXPECT_FALSE(m.analogueOutput(1).on) << reset;
        Bytes check(6, 0x00);
        // Adding 0x40 to a register's address reads it back. The order is that of
        // totalConfiguration(), so 0xA3 is the second triple, at bytes 9 to 11, and its value is
        // byte 10.
        for (const std::uint8_t r : {0xB0, 0xA3, 0xA2, 0x84, 0xB1, 0xAB, 0xAA, 0x85, 0x86})
            check.insert(check.end(), {static_cast<std::uint8_t>(r + 0x40), 0x00, 0x00});
        EXPECT_EQ(send(m, check)[10] & 0x0F, 0) << "the read-back shows the mode lost";
        send(m, totalConfiguration(kFilterPortOutputMode));
        EXPECT_TRUE(m.analogueOutput(0).on) << reset;
        EXPECT_FALSE(m.analogueOutput(1).milliamps) << "the current mode went with the power";
        // Drift belongs to the simulated hardware, not to the chip's registers, so it outlasts
        // both the reset and the power loss.
        EXPECT_NEAR(m.analogueOutput(0).value, 1000.0 + (29720.0 - 21390.0) * 8000.0 / 22480.0, 1e-9);
    }
}

TEST(SimAo2, FilterCountRepliesToggleAndShowAnOpenCurrentLoop) {
    hw::ModuleConfig c = simOutputsInputsFitted(80);
    c.points[1].kind = hw::AnalogueSignal::Kind::Open;
    hw::SimModule m(c);
    std::uint8_t last = 0;
    for (int i = 0; i < 4; ++i) {
        const Bytes r = send(m, {0xC1, 0, 0, 0});
        EXPECT_EQ(r[0] & 0xF0, kFilterChipAck << 4);
        EXPECT_EQ(r[3] & 0x60, 0x40);
        // The top bit must differ from the previous reply's, which tells a fresh reply from a
        // repeated one; the first has nothing to be compared with.
        if (i > 0) EXPECT_NE(r[3] & 0x80, last) << i;
        last = r[3] & 0x80;
        EXPECT_EQ(r[1] | r[2] | (r[3] & 0x0F), 0);
    }
    // point 1 (port 0) open: a count only while it is a current output
    EXPECT_EQ(send(m, {0xC0, 0, 0, 0})[1], 0);
    send(m, {0x26, 0x06, 0x03, 0x00});
    // The current setting alone is enough for the open loop to be counted; no output mode has been
    // configured in this test.
    EXPECT_NE(send(m, {0xC0, 0, 0, 0})[1], 0);
    m.garbleOutputReplies(1, 1);
    EXPECT_NE(send(m, {0xC0, 0, 0, 0})[3] & 0x60, 0x40);
}

TEST(SimAo2, LedPinsLightTheirPoints) {
    hw::SimModule m(simOutputsInputsFitted(80));
    send(m, {0xB1, 6, 0});
    send(m, {0xB0, 7, 0});
    // Register 0xB1 belongs to port 1, which is point 0. The values 6 and 7 differ in bit 0 alone,
    // and the LED is lit when that bit is clear.
    EXPECT_TRUE(m.outputLedLit(0));
    EXPECT_FALSE(m.outputLedLit(1));
    EXPECT_EQ(m.filterRegister(0xB0), 7) << "the pins are registers of the chip";
}

Bytes slowCommand(std::uint8_t command, std::uint8_t d0) {
    Bytes tx{command, d0, d0, d0, d0, 0};
    tx[5] = xorK(tx);
    return tx;
}

TEST(SimSlowInputs, DebounceWithTheTimesSentAndLatchEveryRise) {
    hw::SimModule m(simOutputsInputsFitted(4));
    ASSERT_EQ(send(m, slowCommand(0xA1, 3))[0], kSlowInputStatusGood);  // inputs 0-3: 30 ms
    EXPECT_EQ(m.inputDebounce(0), 3);
    EXPECT_EQ(m.inputDebounce(4), 0);
    send(m, slowCommand(0xA6, 0));
    m.setInputs(0x11);  // at time 0
    // Sending the same time again serves as a poll: the reply carries the inputs and the setting
    // does not change.
    Bytes r = send(m, slowCommand(0xA1, 3));
    EXPECT_EQ(r[2], 0x11) << "raw";
    EXPECT_EQ(r[3], 0x10) << "input 4 has no debounce, input 0 waits 30 ms";
    EXPECT_EQ(r[4], 0x10) << "the rise latched";
    EXPECT_EQ(r[5], xorK(r));
    r = send(m, slowCommand(0xA1, 3));
    EXPECT_EQ(r[4], 0x00) << "reported once";
    m.setInputs(0x01);
    // With no debounce the level is back on before the next reply, so only the latch in byte 4 can
    // show that it went off.
    m.setInputs(0x11);  // input 4 off and on between two replies
    r = send(m, slowCommand(0xA1, 3));
    EXPECT_EQ(r[3] & 0x10, 0x10);
    EXPECT_EQ(r[4], 0x10) << "a rise between two replies is not lost";
}

TEST(SimSlowInputs, AResetOrAPowerLossForgetsTheDebounceTimes) {
    for (const bool reset : {true, false}) {
        hw::SimModule m(simOutputsInputsFitted(4));
        send(m, slowCommand(0xA1, 3));
        // A non-zero time for the other group as well, so that the zeros below come from the reset
        // or the power loss.
        send(m, slowCommand(0xA6, 5));
        if (reset) {
            m.reset();
        } else {
            m.powerLost();
        }
        EXPECT_EQ(m.inputDebounce(0), 0) << reset;
        EXPECT_EQ(m.inputDebounce(4), 0) << reset;
    }
}

TEST(OutputWatch, ShowsChangesAtMostOnceASecondAndAlwaysTheLatest) {
    std::array<hw::ModuleConfig, 16> modules{};
    modules[2] = simOutputsInputsFitted(80);
    hw::SimBackplane backplane(4, modules);
    hw::OutputWatch watch;
    // poll() takes nanoseconds.
    const std::uint64_t s = 1000000000;
    EXPECT_EQ(watch.poll(backplane, 0), "");
    auto drive = [&](const Bytes& tx) {
        Bytes rx(tx.size());
        // The slot is in the top four bits of the address and the chip select starts at bit 8; the
        // shift binds before the OR.
        backplane.exchange(static_cast<std::uint16_t>(0x2000 | kChipController << 8), hw::Line{true, 0}, tx.data(),
                           rx.data(), static_cast<int>(tx.size()));
    };
    drive(totalConfiguration(kFilterPortOutputMode));
    drive({0x3E, 0x74, 0x18, 0x00});
    EXPECT_EQ(watch.poll(backplane, 1 * s), "SIM slot_2 point_0: 4.000 V\n");
    drive({0x3E, 0x80, 0x00, 0x00});
    drive({0x26, 0x06, 0x03, 0x00});
    drive({0x36, 0x7C, 0xCA, 0x00});  // 31946: 12.000 mA
    // The limit of a second is kept for each point: point 1 has shown nothing yet and appears at
    // once, while point 0's new count of 0x8000 is held back.
    EXPECT_EQ(watch.poll(backplane, 1 * s + s / 2), "SIM slot_2 point_1: 12.000 mA\n") << "point 0 waits its second";
    drive({0x3E, 0x74, 0x18, 0x00});
    EXPECT_EQ(watch.poll(backplane, 2 * s + s / 2), "") << "back to what was shown";
    drive({0x36, 0x3D, 0x7A, 0x00});  // 15738: below 0 mA, which a current output cannot drive
    // The line gives 2 + (15738 - 18440) * 16 / 21610, about -0.0006 mA, which must print as plain
    // zero without a minus sign.
    EXPECT_EQ(watch.poll(backplane, 3 * s), "SIM slot_2 point_1: 0.000 mA\n");
    backplane.setPresent(false);
    EXPECT_EQ(watch.poll(backplane, 4 * s), "SIM slot_2 point_0: off\nSIM slot_2 point_1: off\n");
}

// A relay module: the outputs on as one line per change, "-" for none; the same rule of a second.
TEST(OutputWatch, ShowsTheDigitalOutputsThatAreOn) {
    std::array<hw::ModuleConfig, 16> modules{};
    modules[3] = simOutputsInputsFitted(34);
    hw::SimBackplane backplane(4, modules);
    hw::OutputWatch watch;
    const std::uint64_t s = 1000000000;
    auto relays = [&](std::uint8_t states) {
        // The second byte is the inverted states plus the seed. The inversion is done in int, so
        // the cast cuts the sum back to a byte.
        const Bytes tx{states, static_cast<std::uint8_t>(~states + kRelay8Seed)};
        Bytes rx(tx.size());
        backplane.exchange(static_cast<std::uint16_t>(0x3000 | kChipController << 8), hw::Line{}, tx.data(), rx.data(),
                           2);
    };
    EXPECT_EQ(watch.poll(backplane, 0), "") << "nothing on yet";
    relays(0x05);
    EXPECT_EQ(watch.poll(backplane, 1 * s), "SIM slot_3 on: 0 2\n");
    relays(0x00);
    EXPECT_EQ(watch.poll(backplane, 1 * s + s / 2), "");
    // The change withheld at 1.5 s is shown now without another write; exactly one second after
    // the last line is late enough.
    EXPECT_EQ(watch.poll(backplane, 2 * s), "SIM slot_3 on: -\n");
}

}  // namespace
