// The two-input and eight-input logic blocks: truth tables per operation, Invert, Fallback, the
// latch, configuration cycles, and the input mask kept within Number Of Inputs.
#include <gtest/gtest.h>

#include <cstring>

#include "blockgen/digoper.h"
#include "blockgen/logicoper.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "testsupport/block_class.h"

namespace {

namespace lp = logicoper_param;
namespace dp = digoper_param;

// Runs instance 0 of both logic blocks. Their settings and inputs live in NV, which is zeroed
// along with the RAM before each test. Within a test nothing is reset: outputs carry over from one
// call of logic to the next, and the latch and OFF checks depend on that.
class LogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The semaphore is created once and shared by later tests. If that fails, the fatal
        // assertion in SetUp keeps the test body from running.
        if (g_ParameterDBSem == nullptr) ASSERT_TRUE(create_ParameterDBSem());
        // The flag stays raised for the whole test and is lowered again in TearDown, so other
        // suites do not inherit it.
        s_cold_start.store(1);
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        std::memset(lnv(), 0, sizeof(logicoper_nv_t));
        std::memset(dnv(), 0, sizeof(digoper_nv_t));
    }
    void TearDown() override { s_cold_start.store(0); }
    static logicoper_nv_t* lnv() {
        return reinterpret_cast<logicoper_nv_t*>(exe_get_nv_data(make_block_key(logicoper_CLASS_ID, 0)));
    }
    static digoper_nv_t* dnv() {
        return reinterpret_cast<digoper_nv_t*>(exe_get_nv_data(make_block_key(digoper_CLASS_ID, 0)));
    }
    // Runs logicoper with the inputs and answers {Output, Status}.
    static std::pair<int, int> logic(u8 op, f32 a, f32 b, u8 invert = 0, u8 s1 = 0, u8 s2 = 0, u8 fallback = 0) {
        // A new BlockRun does not mean a fresh block: it addresses the same instance 0, whose
        // previous output is still in RAM.
        testsupport::BlockRun block(logicoper_CLASS_ID, 0);
        lnv()->operation = op;
        lnv()->invert = invert;
        lnv()->fallback = fallback;
        // Value and status are written together, so a call with the default statuses also clears a
        // bad status left by an earlier call.
        nvol_write_f32_status_m(&a, s1, reinterpret_cast<u8*>(&lnv()->input1), 0);
        nvol_write_f32_status_m(&b, s2, reinterpret_cast<u8*>(&lnv()->input2), 0);
        block.run(1);
        return {static_cast<int>(block.get(lp::S0_Output)), static_cast<int>(block.get(lp::S0_Status))};
    }
};

TEST_F(LogicTest, TwoInputTruthTablesAndComparisons) {
    // Inputs count as true from 0.5 up: OR of 0 and 0.49 is 0, but of 0 and 0.5 is 1. Bit 0 of
    // invert flips Input1 and bit 1 Input2, so XOR of 1 and 1 with invert 2 becomes 1 XOR 0 = 1.
    // The rows with equal values separate the strict comparisons (7) from the inclusive ones (9
    // and 10).
    struct Case {
        u8 op;
        f32 a, b;
        u8 invert;
        int out;
    } const cases[] = {
        {1, 1.0f, 1.0f, 0, 1}, {1, 1.0f, 0.4f, 0, 0},  {1, 0.0f, 1.0f, 1, 1},  // AND, Invert Input1
        {1, 0.5f, 0.5f, 3, 0}, {2, 0.0f, 0.49f, 0, 0}, {2, 0.0f, 0.5f, 0, 1},  {2, 1.0f, 1.0f, 3, 0},
        {3, 1.0f, 0.0f, 0, 1}, {3, 1.0f, 1.0f, 0, 0},  {3, 1.0f, 1.0f, 2, 1},  {5, 2.0f, 2.0f, 0, 1},
        {5, 2.0f, 2.5f, 3, 0},  // comparisons ignore Invert
        {6, 2.0f, 2.5f, 0, 1}, {7, 3.0f, 2.5f, 0, 1},  {7, 2.5f, 2.5f, 0, 0},  {8, -1.0f, 0.0f, 0, 1},
        {9, 2.0f, 2.0f, 0, 1}, {9, 1.0f, 2.0f, 0, 0},  {10, 2.0f, 2.0f, 0, 1}, {10, 3.0f, 2.0f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int{c.op} << " " << c.a << ", " << c.b << " invert "
                                        << int{c.invert});
        const auto [out, status] = logic(c.op, c.a, c.b, c.invert);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(LogicTest, LatchSetWinsAndInput2AloneClears) {
    // The steps form one sequence and must stay in this order, since each builds on the output
    // before it: set, hold 1, both inputs on (set wins), clear by Input2 alone, hold 0.
    const struct {
        f32 a, b;
        int out;
    } steps[] = {{0, 0, 0}, {1, 0, 1}, {0, 0, 1}, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}};
    for (const auto& s : steps) EXPECT_EQ(logic(4, s.a, s.b).first, s.out) << s.a << "," << s.b;
}

TEST_F(LogicTest, FallbackOnABadInputAndOff) {
    // Bit 0 of fallback is the output to give and bit 1 makes the status good: 1 gives output 1
    // with status 7, 2 gives output 0 with status 0.
    struct Case {
        u8 fallback;
        int out, status;
    } const cases[] = {{0, 0, 7}, {1, 1, 7}, {2, 0, 0}, {3, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.fallback});
        // Only Input2 has a bad status; both values are true, so a plain AND would give 1 and rows
        // 0 and 2 show the fallback replacing it.
        const auto [out, status] = logic(1, 1.0f, 1.0f, 0, 0, 2, c.fallback);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(status, c.status);
    }
    // OFF keeps the output and reports an error.
    logic(2, 1.0f, 0.0f);
    // Both inputs are false here, so an output of 1 can only be the one kept from the OR just
    // before.
    const auto [out, status] = logic(0, 0.0f, 0.0f);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(status, 7);
}

TEST_F(LogicTest, ConfigurationCycleCleansStatusesAndEvaluatesNothing) {
    // Leaves bad statuses on both inputs, output 1 from the fallback and status 7, so that each
    // has something to change or keep in the configuration cycle.
    logic(1, 1.0f, 1.0f, 0, 7, 9, 1);
    testsupport::BlockRun block(logicoper_CLASS_ID, 0);
    block.run(1, FBLOCK_MODE_CONFIG);
    EXPECT_EQ(lnv()->input1_status, 0);
    EXPECT_EQ(lnv()->input2_status, 0);
    EXPECT_EQ(block.get(lp::S0_Status), 0.0f);
    EXPECT_EQ(block.get(lp::S0_Output), 1.0f);  // as the fallback left it
}

TEST_F(LogicTest, EightInputParityInvertMaskAndInvertOutput) {
    testsupport::BlockRun block(digoper_CLASS_ID, 0);
    // Only the lowest count inputs take part: 0xFC with count 2 has six inputs set, none of them
    // among the first two, so OR gives 0. XOR is parity: three set inputs give 1, four give 0. AND
    // over 0x03 with count 3 fails on Input 3 until invert 0x04 flips it. OFF gives 0 even with
    // the output inverted.
    struct Case {
        u8 op, count, inputs, invert, invertOut;
        int out;
    } const cases[] = {
        {3, 3, 0x07, 0, 0, 1}, {3, 4, 0x07, 0, 0, 1},    {3, 4, 0x0F, 0, 0, 0}, {1, 3, 0x07, 0, 0, 1},
        {1, 3, 0x03, 0, 0, 0}, {1, 3, 0x03, 0x04, 0, 1}, {2, 2, 0xFC, 0, 0, 0},  // inputs beyond the count
        {2, 8, 0x80, 0, 0, 1}, {2, 8, 0x00, 0, 1, 1},    {0, 8, 0xFF, 0, 1, 0},  // OFF: Out 0
        {1, 0, 0x03, 0, 0, 1},                                                   // a count below 2 reads as 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int{c.op} << " n " << int{c.count} << " inputs " << int{c.inputs});
        // Every setting is rewritten for each case, so the rows do not depend on their order.
        dnv()->operation = c.op;
        dnv()->inputs = c.count;
        dnv()->invert = c.invert;
        dnv()->invert_output = c.invertOut;
        for (int k = 0; k < 8; ++k) dnv()->input[k] = (c.inputs >> k) & 1u;
        block.run(1);
        EXPECT_EQ(block.get(dp::S0_Out), static_cast<f32>(c.out));
    }
}

TEST_F(LogicTest, FewerInputsTrimTheInvertMaskAndHideInputs) {
    dnv()->inputs = 3;
    dnv()->invert = 0xFF;
    u8* ram = exe_get_RAM_data(make_block_key(digoper_CLASS_ID, 0));
    // The rule is called directly, without running a cycle; the trimmed mask is written back into
    // the NV record.
    EXPECT_EQ(digoper_Effects(6, ram, reinterpret_cast<u8*>(dnv()), 0, 0), 1);
    // Three inputs leave the three lowest bits: (1 << 3) - 1 = 7.
    EXPECT_EQ(dnv()->invert, 7);
    // With a count of 3 the border lies between these two: Input 3 is still offered and Input 4 is
    // not.
    EXPECT_EQ(digoper_AvailAlt(0, ram, reinterpret_cast<u8*>(dnv()), 0, 0xFF), 1);  // Input 3
    EXPECT_EQ(digoper_AvailAlt(1, ram, reinterpret_cast<u8*>(dnv()), 0, 0xFF), 0);  // Input 4
}

}  // namespace
