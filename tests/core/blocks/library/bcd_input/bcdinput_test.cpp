// The BCD input block: the digits of the eight inputs and the settle time after a wired change.
#include <gtest/gtest.h>

#include <cstring>

#include "blockgen/bcdinput.h"
#include "model/instances.h"
#include "model/registry.h"
#include "testsupport/block_class.h"

namespace {

// Every test starts on instance 1 with zeroed RAM and settings and one configuration cycle already
// run. A test changes the inputs through wire(), which also runs the first cycle after the change,
// and calls block.run() itself when more time has to pass before it reads the outputs.
class BcdInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(block.ram(), 0, bcdinput_RAM_BYTES);
        std::memset(block.nv(), 0, bcdinput_NV_BYTES);
        block.run(1, FBLOCK_MODE_CONFIG);
    }
    bcdinput_ram_t* ram() { return reinterpret_cast<bcdinput_ram_t*>(block.ram()); }
    bcdinput_nv_t* nv() { return reinterpret_cast<bcdinput_nv_t*>(block.nv()); }
    // The inputs as a wire copy leaves them (bit k of mask is input k + 1), then the cycle.
    void wire(unsigned mask) {
        // Bit 0 goes to input[0], so 0x37 (0011 0111) sets inputs 1, 2, 3, 5 and 6.
        for (int k = 0; k < 8; ++k) nv()->input[k] = (mask >> k) & 1u;
        bcdinput_Effects(0, block.ram(), block.nv(), 4, 0xFF);
        block.run(1);
    }
    testsupport::BlockRun block{bcdinput_CLASS_ID, 1};
};

TEST_F(BcdInputTest, DigitsOfTheInputs) {
    struct Case {
        unsigned inputs;
        // The decimal value is the plain binary number, while the digits come from its two halves,
        // each held to 9. 0xA1 is 161, but its upper half of 10 becomes 9, so tens is 9, units 1
        // and bcd 91.
        u8 decimal, bcd, tens, units;
    } const cases[] = {
        {0x00, 0, 0, 0, 0},    {0x0F, 15, 9, 0, 9}, {0xFF, 255, 99, 9, 9}, {0x37, 55, 37, 3, 7},
        {0x90, 144, 90, 9, 0}, {0x0A, 10, 9, 0, 9}, {0xA1, 161, 91, 9, 1}, {0x80, 128, 80, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs);
        wire(c.inputs);
        EXPECT_EQ(block.get(bcdinput_param::S0_Decimal_Byte), c.decimal);
        EXPECT_EQ(block.get(bcdinput_param::S0_BCD_Value), c.bcd);
        EXPECT_EQ(block.get(bcdinput_param::S0_Tens), c.tens);
        EXPECT_EQ(block.get(bcdinput_param::S0_Units), c.units);
    }
}

TEST_F(BcdInputTest, SettleTimeHoldsTheOutputsAfterAWiredChange) {
    nv()->settle_time = 0.5f;
    wire(0x01);
    EXPECT_EQ(ram()->decimal, 0) << "held";
    block.run(3);
    EXPECT_EQ(ram()->decimal, 0) << "still within 0.5 s";
    block.run(1);
    EXPECT_EQ(ram()->decimal, 1) << "after 0.5 s";
    wire(0x02);
    block.run(2);
    wire(0x03);  // a change while settling starts the time again
    // 0x03 was wired three cycles after 0x02. Had the time not started again, the first of these
    // three cycles would already have changed the output.
    block.run(3);
    EXPECT_EQ(ram()->decimal, 1);
    block.run(1);
    EXPECT_EQ(ram()->decimal, 3);
    EXPECT_EQ(ram()->pending_decimal, 3);
}

TEST_F(BcdInputTest, NoSettleTimePassesChangesInTheSameCycle) {
    wire(0x25);
    EXPECT_EQ(ram()->bcd, 25);
    wire(0x26);
    EXPECT_EQ(ram()->bcd, 26);
}

TEST_F(BcdInputTest, ConfigurationCycleEndsTheSettleTime) {
    nv()->settle_time = 10.0f;
    wire(0x09);
    EXPECT_EQ(ram()->units, 0);
    // The pending value passes at once here, although hardly any of the 10 s has gone by.
    block.run(1, FBLOCK_MODE_CONFIG);
    EXPECT_EQ(ram()->units, 9);
}

TEST_F(BcdInputTest, OnlyTheInputsAreOpenToWrites) {
    EXPECT_EQ(bcdinput_AvailAlt(0, block.ram(), block.nv(), 4, 0xFF), 1);
    EXPECT_EQ(bcdinput_AvailAlt(1, block.ram(), block.nv(), 2, 0xFF), 0);
}

}  // namespace
