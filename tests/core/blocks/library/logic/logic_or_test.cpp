// The wiring's OR block: its output is the OR of its eight inputs, cycle by cycle, per instance.
#include <gtest/gtest.h>

#include <cstring>

#include "blockgen/logic_or.h"
#include "model/registry.h"
#include "testsupport/block_class.h"

namespace {

// The order matters: entry k belongs to bit k of the mask given to setInputs, so kInputs[5] is
// Input6.
constexpr CISP kInputs[8] = {logic_or_param::S0_Input1, logic_or_param::S0_Input2, logic_or_param::S0_Input3,
                             logic_or_param::S0_Input4, logic_or_param::S0_Input5, logic_or_param::S0_Input6,
                             logic_or_param::S0_Input7, logic_or_param::S0_Input8};
constexpr CISP kOutput = logic_or_param::S0_Output;

class LogicOrTest : public ::testing::Test {
protected:
    // The RAM of all blocks is cleared, since inputs and outputs would otherwise carry over from
    // one test to the next.
    void SetUp() override { std::memset(g_block_ram, 0, sizeof g_block_ram); }
    // Sets input k to bit k of mask.
    static void setInputs(testsupport::BlockRun& block, unsigned mask) {
        // Clear bits are written as 0 too, so no input survives from an earlier mask; 0x21 sets
        // Input1 and Input6 and resets the other six.
        for (int k = 0; k < 8; ++k) ASSERT_TRUE(block.set(kInputs[k], (mask >> k) & 1u ? 1.0f : 0.0f));
    }
};

TEST_F(LogicOrTest, OutputIsTheOrOfTheInputs) {
    struct Case {
        const char* what;
        unsigned inputs;
        f32 output;
    } const cases[] = {
        {"no input set", 0x00, 0.0f}, {"first input", 0x01, 1.0f}, {"fourth input", 0x08, 1.0f},
        {"last input", 0x80, 1.0f},   {"two inputs", 0x21, 1.0f},  {"every input", 0xFF, 1.0f},
    };
    testsupport::BlockRun block(logic_or_CLASS_ID, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setInputs(block, c.inputs);
        block.run(1);
        EXPECT_EQ(block.get(kOutput), c.output);
    }
}

TEST_F(LogicOrTest, OutputFollowsItsInputsEveryCycleAndHoldsNothing) {
    testsupport::BlockRun block(logic_or_CLASS_ID, 0);
    ASSERT_TRUE(block.set(kInputs[5], 1.0f));
    // Several cycles with the input set would give a latch time to form, which the single cycle
    // after clearing it would then reveal.
    block.run(3);
    EXPECT_EQ(block.get(kOutput), 1.0f);
    ASSERT_TRUE(block.set(kInputs[5], 0.0f));
    EXPECT_EQ(block.get(kOutput), 1.0f);  // unchanged until the block runs
    block.run(1);
    EXPECT_EQ(block.get(kOutput), 0.0f);
}

TEST_F(LogicOrTest, InstancesAreIndependent) {
    testsupport::BlockRun first(logic_or_CLASS_ID, 0);
    // The first and last instances are the two ends of the block's RAM, where a wrong record size
    // shows most.
    testsupport::BlockRun last(logic_or_CLASS_ID, logic_or_MAX_INSTANCES - 1);
    ASSERT_TRUE(last.set(kInputs[0], 1.0f));
    first.run(1);
    last.run(1);
    EXPECT_EQ(first.get(kOutput), 0.0f);
    EXPECT_EQ(last.get(kOutput), 1.0f);
    EXPECT_EQ(last.ram()[8], 1);  // the output byte of the instance's RAM record
    // Records lie back to back, so the last one starts MAX_INSTANCES - 1 record sizes after the
    // first.
    EXPECT_EQ(first.ram() + logic_or_RAM_BYTES * (logic_or_MAX_INSTANCES - 1), last.ram());
}

}  // namespace
