// The simulated plug-in modules checked against the module wire protocol's own examples: what a
// module must answer to each message, byte for byte, whoever sends it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/module_wire.h"
#include "hw/board_config.h"
#include "hw/sim_modules.h"
#include "kernel/clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace module_wire;

hw::ModuleConfig fitted(std::uint8_t ident, std::uint8_t version = 200, std::uint32_t inputs = 0,
                        std::uint32_t count = 0) {
    hw::ModuleConfig c;
    c.fitted = true;
    c.ident = ident;
    c.version = version;
    c.inputs = inputs;
    c.count = count;
    return c;
}

Bytes exchange(hw::SimModule& m, std::uint8_t chip, const Bytes& tx, bool sci = false) {
    Bytes rx(tx.size(), 0xEE);
    hw::Line line;
    line.sci = sci;
    m.exchange(chip, line, tx.data(), rx.data(), static_cast<int>(tx.size()));
    return rx;
}

std::uint8_t xorK(const Bytes& b, std::size_t n) {
    std::uint8_t x = kSlowChecksum;
    for (std::size_t i = 0; i < n; ++i) x ^= b[i];
    return x;
}

TEST(SimModuleEeprom, IdentReadOnTheAsynchronousLineAndOnSpi) {
    hw::SimModule m(fitted(64, 201));
    // The ident read: the READ code bit-reversed, address 0, two data characters.
    const Bytes sci = exchange(m, kChipEeprom, {0xC0, 0x00, 0x00, 0x00}, true);
    EXPECT_EQ(sci[2], 64);
    EXPECT_EQ(sci[3], 201);
    // The same read on the synchronous line sends the command as it stands.
    const Bytes spi = exchange(m, kChipEeprom, {0x03, 0x01, 0x00});
    EXPECT_EQ(spi[2], 201);
    // A READ code sent unreversed on the asynchronous line is no READ at all.
    EXPECT_EQ(exchange(m, kChipEeprom, {0x03, 0x00, 0x00, 0x00}, true)[2], 0x00);
}

TEST(SimModuleEeprom, WritesNeedTheLatchStayInTheirPageAndHonourProtection) {
    hw::SimModule m(fitted(8));  // a DI16: its EEPROM starts erased (an AI2's or AO2's holds its calibration)
    exchange(m, kChipEeprom, {0x02, 0x10, 0xAA});  // no write enable: ignored
    EXPECT_EQ(m.eeprom(0x10), 0xFF);
    exchange(m, kChipEeprom, {0x06});
    EXPECT_EQ(exchange(m, kChipEeprom, {0x05, 0x00})[1] & 0x02, 0x02);
    exchange(m, kChipEeprom, {0x02, 0x12, 0x01, 0x02, 0x03});  // wraps within the page 0x10..0x13
    EXPECT_EQ(m.eeprom(0x12), 0x01);
    EXPECT_EQ(m.eeprom(0x13), 0x02);
    EXPECT_EQ(m.eeprom(0x10), 0x03);
    EXPECT_EQ(m.eeprom(0x14), 0xFF);
    EXPECT_EQ(exchange(m, kChipEeprom, {0x05, 0x00})[1] & 0x02, 0);  // a write clears the latch
    // Protect everything: later writes change nothing.
    exchange(m, kChipEeprom, {0x06});
    exchange(m, kChipEeprom, {0x01, 0x0C});
    exchange(m, kChipEeprom, {0x06});
    exchange(m, kChipEeprom, {0x02, 0x20, 0x55});
    EXPECT_EQ(m.eeprom(0x20), 0xFF);
}

TEST(SimModuleDigitalInput, RepliesCarryTheStatesAndTheirChecks) {
    hw::SimModule m(fitted(8, 200, 0x0001));
    // Fast: the states and their complement (0x5A 0xA5 is a good pair).
    m.setInputs(0x5A);
    EXPECT_EQ(exchange(m, kChipController, {0, 0}), (Bytes{0x5A, 0xA5}));
    // 16 channels: bytes bit-reversed, so that input 0 is bit 7 of the low byte.
    m.setInputs(0x8001);
    const Bytes r16 = exchange(m, kChipController, {0, 0, 0, 0, 0});
    EXPECT_EQ(r16[0] & 0x80, 0x80);
    EXPECT_EQ(r16[1], 0x01);
    EXPECT_EQ(r16[2], 0x80);
    EXPECT_EQ(r16[3], static_cast<std::uint8_t>(~r16[1] + kComplementAddend));
    EXPECT_EQ(r16[4], static_cast<std::uint8_t>(~r16[2] + kComplementAddend));
    // Slow: a good command gets the good status and a reply whose XOR checksum holds.
    m.setInputs(0x33);
    Bytes cmd{0xA1, 1, 2, 3, 4, 0};
    cmd[5] = xorK(cmd, 5);
    const Bytes slow = exchange(m, kChipController, cmd);
    EXPECT_EQ(slow[0], kSlowInputStatusGood);
    EXPECT_EQ(slow[2], 0x33);
    EXPECT_EQ(slow[5], xorK(slow, 5));
    cmd[5] ^= 1;
    EXPECT_NE(exchange(m, kChipController, cmd)[0], kSlowInputStatusGood);
}

TEST(SimModuleDigitalOutput, CommandsWithGoodChecksDriveTheOutputs) {
    struct Case {
        const char* name;
        std::uint8_t ident;
        Bytes tx;
        std::uint16_t outputs;  // after the command
        Bytes rx;
    };
    const auto do8 = static_cast<std::uint8_t>(~0x81 + kDo8Seed);
    const auto rly = static_cast<std::uint8_t>(~0x81 + kRelay8Seed);
    const auto c16 = static_cast<std::uint8_t>(~0x00 + kComplementAddend);
    const auto c16b = static_cast<std::uint8_t>(~0x80 + kComplementAddend);
    const Case cases[] = {
        // Output 0 on: TX1 = 0x80 (bit 7 is output 0).
        {"16-channel", 22, {0x00, 0x80, c16, c16b}, 0x0001, {kDo16Ack, 0xBF, 0, 0}},
        {"16-channel bad check", 22, {0x00, 0x80, c16, c16}, 0x0000, {0x00, 0x80, 0, 0}},
        {"8-channel", 21, {0x81, do8}, 0x0081, {kDo8Ack, 0}},
        {"8-channel with the relay seed", 21, {0x81, rly}, 0x0000, {0x00, 0}},
        {"relay", 34, {0x81, rly}, 0x0081, {static_cast<std::uint8_t>(0xC0 | kRelay8Ack), 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hw::SimModule m(fitted(c.ident));
        EXPECT_EQ(exchange(m, kChipController, c.tx), c.rx);
        EXPECT_EQ(m.outputs(), c.outputs);
    }
}

TEST(SimModuleDigitalOutput, FastOutputAnswersOneExchangeLate) {
    hw::SimModule m(fitted(16));
    // After a reset the module last saw all four off (0xF0).
    EXPECT_EQ(exchange(m, kChipController, {0xE1})[0], static_cast<std::uint8_t>(0x0F + kFastOutputAddend));
    EXPECT_EQ(m.outputs(), 0x0001);
    EXPECT_EQ(exchange(m, kChipController, {0xF0})[0], static_cast<std::uint8_t>((~0xE1 & 0x0F) + kFastOutputAddend));
    EXPECT_EQ(m.outputs(), 0x0000);
    // Slow: four channel words and the checksum; acknowledged in RX0's high nibble.
    Bytes slow{0x80, 0x01, 0x2F, 0xFF, 0x40, 0x02, 0xE0, 0x00, 0};
    slow[8] = xorK(slow, 8);
    const Bytes rx = exchange(m, kChipController, slow);
    EXPECT_EQ(rx[0] >> 4, kSlowOutputAck);
    EXPECT_EQ(rx[2] | rx[4] | rx[6] | rx[8], 0);
    EXPECT_EQ(m.outputs(), 0x0003) << "channel 1 at 100 % in the module's own time-proportioning";
    EXPECT_EQ(m.channelWord(1), 0x2FFF);
    EXPECT_EQ(m.channelWord(2), 0x4002);
    slow[8] ^= 0xFF;
    EXPECT_NE(exchange(m, kChipController, slow)[0] >> 4, kSlowOutputAck);
    m.reset();
    EXPECT_EQ(m.outputs(), 0);
    EXPECT_EQ(m.channelWord(1), 0xE000);
}

TEST(SimModuleFilterChip, EchoesOneCharacterLateAndReadsBack) {
    hw::SimModule m(fitted(64, 200, 0, 0x51234));
    constexpr std::uint8_t kAck = kFilterChipAck << 4;
    // A DSM configuration for channel 1: echoed one character later, acknowledge first.
    EXPECT_EQ(exchange(m, kChipController, {0x2D, 0x35, 0x21, 0x00}), (Bytes{kAck, 0x2D, 0x35, 0x21}));
    // Filter count read: 20 bits in RX1..RX3, least significant first.
    const Bytes count = exchange(m, kChipController, {0xC1, 0, 0, 0});
    EXPECT_EQ(count, (Bytes{kAck, 0x34, 0x12, 0x05}));
    // Total configuration, then its read-back: acknowledge and contents of each register.
    Bytes config{0x7E, 0x00, 0x0F, 0x00, 0x00, 0x00};
    const std::uint8_t regs[9][2] = {{0xB0, 0x06}, {0xA3, 0x0E}, {0xA2, 0x47}, {0x84, 0x16}, {0xB1, 0x06},
                                     {0xAB, 0x0E}, {0xAA, 0x47}, {0x85, 0x36}, {0x86, 0x00}};
    for (const auto& r : regs) config.insert(config.end(), {r[0], r[1], 0x00});
    const Bytes echo = exchange(m, kChipController, config);
    for (std::size_t i = 1; i < config.size(); ++i) EXPECT_EQ(echo[i], config[i - 1]) << i;
    Bytes check(6, 0x00);
    for (const auto& r : regs) check.insert(check.end(), {static_cast<std::uint8_t>(r[0] + 0x40), 0x00, 0x00});
    const Bytes back = exchange(m, kChipController, check);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(back[static_cast<std::size_t>(6 + 3 * k)], kAck);
        EXPECT_EQ(back[static_cast<std::size_t>(7 + 3 * k)], regs[k][1]);
    }
}

// The modulator settings and the data-ready toggle are the chip's own: a reset or a power loss takes
// them back to their power-on values, and the first conversion after it is of the power-on setting,
// whatever the driver wrote before.
TEST(SimModuleFilterChip, APowerLossForgetsTheModulatorSettings) {
    std::array<hw::AnalogueSignal, 8> points{};
    points[0] = hw::parseAnalogueSignal("mV 4.25", nullptr).value();
    auto read = [](hw::SimModule& m) { return exchange(m, kChipController, {0xC0, 0, 0, 0}); };
    auto count = [](const Bytes& rx) { return rx[1] | rx[2] << 8 | (rx[3] & 0x0F) << 16; };
    hw::SimModule fresh(fitted(64));
    fresh.setAnalogue(points, 25.0);
    const Bytes powerOn = read(fresh);
    for (const bool reset : {true, false}) {
        hw::SimModule m(fitted(64));
        m.setAnalogue(points, 25.0);
        // Written twice: a count read returns the conversion of the setting before the last write.
        for (int i = 0; i < 2; ++i) exchange(m, kChipController, {0x25, 0x00, 0x02, 0x00});
        const int set = count(read(m));
        ASSERT_NE(set, count(powerOn));
        if (reset) {
            m.reset();
        } else {
            m.powerLost();
        }
        EXPECT_EQ(read(m), powerOn) << reset;
        exchange(m, kChipController, {0x25, 0x00, 0x02, 0x00});
        EXPECT_EQ(count(read(m)), count(powerOn)) << "the conversion running is still the power-on one";
        exchange(m, kChipController, {0x25, 0x00, 0x02, 0x00});
        EXPECT_EQ(count(read(m)), set) << reset;
    }
}

// The milliamp module's factory table: per point an active and a defaults entry of two sealed
// words 40 bytes apart in an 80-byte block; its latch keeps the data written, not the direction.
TEST(SimModuleMilliamp, FactoryTableAndLatch) {
    hw::SimModule m(fitted(67));
    for (int p = 0; p < 3; ++p) {
        for (const int base : {16 + 80 * p, 56 + 80 * p}) {
            for (const int word : {base, base + 4}) {
                const std::uint8_t b[4] = {m.eeprom(word), m.eeprom(word + 1), m.eeprom(word + 2), m.eeprom(word + 3)};
                EXPECT_EQ(b[0] >> 4, module_wire::calibrationCheckBits(b)) << word;
            }
            EXPECT_EQ(m.eeprom(base), m.eeprom(16)) << "every point's table is the factory's";
        }
    }
    exchange(m, 0x5, {0x10, 0x86});
    exchange(m, 0x5, {0x30, 0xFF});
    EXPECT_EQ(m.ledByte(), 0x86);
}

TEST(SimModuleFrequency, ReplyChecksumHoldsOnlyForAGoodCommand) {
    hw::SimModule m(fitted(96, 200, 0, 0x1234567));
    Bytes tx{0x10, 0x20, 0x11, 0x21, 0xFF, 0, 1, 0};
    unsigned sum = kFrequencyTxSeed;
    for (int i = 0; i < 7; ++i) sum += tx[static_cast<std::size_t>(i)];
    tx[7] = static_cast<std::uint8_t>(sum);
    auto replySumOk = [](const Bytes& rx) {
        unsigned s = kFrequencyRxSeed;
        for (int i = 0; i < 7; ++i) s += rx[static_cast<std::size_t>(i)];
        return rx[7] == static_cast<std::uint8_t>(s);
    };
    const Bytes rx = exchange(m, kChipController, tx);
    EXPECT_TRUE(replySumOk(rx));
    EXPECT_EQ(rx[0] & 0x60, 0x60) << "a status report: no pulse yet";
    EXPECT_EQ(rx[3] & 0x3F, 0) << "report 0";
    EXPECT_EQ((rx[4] & 0x3F) << 16 | rx[5] << 8 | rx[6], 0x1234567 & 0x3FFFFF) << "the counter's start";
    tx[7] ^= 1;
    EXPECT_FALSE(replySumOk(exchange(m, kChipController, tx)));
}

// The FI2's point signals in board.toml: pulse trains and sensor faults; anything else is refused
// naming its line and key.
TEST(SimModuleFrequency, BoardTomlSignals) {
    const std::string head = "[identity]\nmac = \"02:11:22:33:44:55\"\n[backplane]\nsize = 2\n[slot_0]\nident = 96\n";
    std::string error;
    const auto good = hw::parseBoardConfig(head + "point_0 = \"hz 1000\"\npoint_1 = \"short\"\n", &error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->modules[0].frequency[0].kind, hw::FrequencySignal::Kind::Hz);
    EXPECT_EQ(good->modules[0].frequency[0].hz, 1000.0);
    EXPECT_EQ(good->modules[0].frequency[1].kind, hw::FrequencySignal::Kind::Short);
    for (const char* bad : {"point_0 = \"hz\"\n", "point_0 = \"hz -1\"\n", "point_0 = \"hz 1e9\"\n",
                            "point_1 = \"open 3\"\n", "point_1 = \"mV 4\"\n", "point_0 = \"hz nan\"\n"}) {
        error.clear();
        EXPECT_FALSE(hw::parseBoardConfig(head + bad, &error)) << bad;
        EXPECT_NE(error.find("line 7"), std::string::npos) << error;
        EXPECT_NE(error.find("slot_0.point_"), std::string::npos) << error;
    }
}

TEST(SimBackplane, SizeSwitchRoutingAndEmptySlots) {
    const std::pair<int, std::uint8_t> sizes[] = {{2, 0x7F}, {4, 0xFE}, {10, 0xF7}, {16, 0xBF}};
    std::array<hw::ModuleConfig, 16> modules{};
    modules[1] = fitted(8, 200, 0x5A);
    for (const auto& [size, pattern] : sizes) {
        hw::SimBackplane bp(size, modules);
        EXPECT_EQ(bp.sizeSwitch(), pattern) << size;
        EXPECT_TRUE(bp.present());
    }
    hw::SimBackplane none(0, modules);
    EXPECT_FALSE(none.present());
    hw::SimBackplane bp(4, modules);
    std::uint8_t rx[2] = {};
    const std::uint8_t tx[2] = {};
    bp.exchange(device(1, kChipController), hw::Line{}, tx, rx, 2);
    EXPECT_EQ(rx[0], 0x5A);
    bp.exchange(device(2, kChipController), hw::Line{}, tx, rx, 2);  // empty slot: pull-ups
    EXPECT_EQ(rx[0], 0xFF);
    hw::SimBackplane small(2, modules);  // slot 1 exists, slot 3 would not
    small.exchange(device(1, kChipReset), hw::Line{}, tx, rx, 0);
    EXPECT_EQ(small.withModule(1, [](hw::SimModule* m) { return m->resets(); }), 1);
}

// A refit pulls, plugs and re-signals modules as the hand in the rack would; a module that stays
// keeps its state (here the resets it has seen).
TEST(SimBackplane, RefitPullsPlugsAndResignalsModules) {
    std::array<hw::ModuleConfig, 16> modules{};
    modules[0] = fitted(8, 200, 0x01);
    modules[1] = fitted(8, 200, 0x02);
    modules[2] = fitted(8, 200, 0x03);
    hw::SimBackplane bp(4, modules);
    const std::uint8_t tx[2] = {};
    std::uint8_t rx[2] = {};
    bp.exchange(device(2, kChipReset), hw::Line{}, tx, rx, 0);
    modules[0] = {};                     // pulled
    modules[1] = fitted(34, 200, 0x00);  // another module plugged in
    modules[2] = fitted(8, 200, 0x5A);   // the same module, other inputs
    modules[3] = fitted(8, 200, 0x44);   // a new one in an empty slot
    bp.refit(modules);
    EXPECT_EQ(bp.withModule(0, [](hw::SimModule* m) { return m == nullptr; }), true);
    EXPECT_EQ(bp.withModule(1, [](hw::SimModule* m) { return m->eeprom(0); }), 34);
    EXPECT_EQ(bp.withModule(2, [](hw::SimModule* m) { return m->resets(); }), 1) << "kept, not replaced";
    bp.exchange(device(2, kChipController), hw::Line{}, tx, rx, 2);
    EXPECT_EQ(rx[0], 0x5A);
    bp.exchange(device(3, kChipController), hw::Line{}, tx, rx, 2);
    EXPECT_EQ(rx[0], 0x44);
    bp.exchange(device(0, kChipController), hw::Line{}, tx, rx, 2);
    EXPECT_EQ(rx[0], 0xFF) << "an empty slot reads its pull-ups";
    modules[5] = fitted(8, 200, 0x11);  // beyond the backplane of 4: not fitted
    bp.refit(modules);
    EXPECT_EQ(bp.withModule(5, [](hw::SimModule* m) { return m == nullptr; }), true);
}

// No hand swaps one module for another in no time: for half a second neither answers in the slot,
// while a module plugged into an empty slot or one only re-signalled answers at once.
TEST(SimBackplane, ASwappedModuleAnswersOnceTheHandHasPushedItHome) {
    kernel::clockStart(kernel::ClockMode::Manual);
    std::array<hw::ModuleConfig, 16> modules{};
    modules[0] = fitted(8, 200, 0x01);
    modules[1] = fitted(8, 200, 0x02);
    hw::SimBackplane bp(4, modules);
    modules[0] = fitted(34, 200, 0x00);  // swapped for another module
    modules[1] = fitted(8, 200, 0x5A);   // the same module, other inputs
    modules[2] = fitted(8, 200, 0x44);   // plugged into an empty slot
    bp.refit(modules);
    auto identOf = [&](int slot) {
        const std::uint8_t read[4] = {0x03, 0x00, 0x00, 0x00};  // EEPROM byte 0
        std::uint8_t rx[4] = {};
        bp.exchange(device(slot, kChipEeprom), hw::Line{}, read, rx, 4);
        return rx[2];
    };
    auto inputsOf = [&](int slot) {
        const std::uint8_t tx[2] = {};
        std::uint8_t rx[2] = {};
        bp.exchange(device(slot, kChipController), hw::Line{}, tx, rx, 2);
        return rx[0];
    };
    EXPECT_EQ(identOf(0), 0xFF);
    EXPECT_EQ(inputsOf(1), 0x5A);
    EXPECT_EQ(inputsOf(2), 0x44);
    ASSERT_TRUE(kernel::clockAdvance(499'999'999));
    EXPECT_EQ(identOf(0), 0xFF);
    ASSERT_TRUE(kernel::clockAdvance(1));
    EXPECT_EQ(identOf(0), 34);
    kernel::clockShutdown();
}

TEST(BoardConfigBackplane, SlotsAndSizeFromBoardToml) {
    const std::string mac = "[identity]\nmac = \"02:11:22:33:44:55\"\n";
    std::string error;
    const auto c = hw::parseBoardConfig(mac +
                                            "[backplane]\nsize = 4\n[slot_0]\nident = 8\nversion = 200\ninputs = "
                                            "0x00ff\n[slot_3]\nident = 64\ncount = 4096\n",
                                        &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->backplaneSize, 4);
    EXPECT_TRUE(c->modules[0].fitted);
    EXPECT_EQ(c->modules[0].inputs, 0xFFu);
    EXPECT_FALSE(c->modules[1].fitted);
    EXPECT_EQ(c->modules[3].ident, 64);
    EXPECT_EQ(c->modules[3].count, 4096u);
    const auto plain = hw::parseBoardConfig(mac, &error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->backplaneSize, 16);

    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {"[backplane]\nsize = 3\n", "backplane.size"},
        {"[backplane]\nsize = 18\n", "backplane.size"},
        {"[backplane]\nsize = 4\n[slot_4]\nident = 8\n", "[slot_4] lies beyond"},
        {"[slot_16]\nident = 8\n", "[slot_16]"},
        {"[slot_02]\nident = 8\n", "[slot_02]"},
        {"[slot_1]\nversion = 1\n", "needs an ident"},
        {"[slot_1]\nident = 0\n", "slot_1.ident"},
        {"[slot_1]\nident = 8\ncolour = 1\n", "slot_1.colour"},
        {"[slot_1]\nident = 8\ninputs = 65536\n", "slot_1.inputs"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        EXPECT_FALSE(hw::parseBoardConfig(mac + r.text, &error));
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }
}

}  // namespace
