// The multiplexer and the two-input maths block: selection, every function against known values,
// the range check (NaN included) and each Fallback Strategy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "blockgen/AnOper.h"
#include "blockgen/answitch.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "testsupport/block_class.h"

namespace {

// Both blocks are driven through their data structures: settings are written straight into NV
// data, inputs as a value with its status, one cycle is run and the output is read back. The
// multiplexer's output is read from block RAM, while the maths block keeps its output in NV data.
// Both put a result through the same kind of range check, where a strategy decides which value and
// status replace one that is out of range, NaN or built from bad inputs. The fixture zeroes and
// cold-starts both blocks before each test, but cases within a test share state.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
// For a result out of range, the CLIP values give the limit that was crossed and the FALL values
// the fallback value. UPSCALE gives the high limit and DOWNSCALE the low one, whichever side was
// crossed. CLIP_GOOD and FALL_GOOD end in status 0, the others in 7.
enum Strategy : u8 { CLIP_BAD = 0, CLIP_GOOD = 1, FALL_BAD = 2, FALL_GOOD = 3, UPSCALE = 4, DOWNSCALE = 6 };

class MuxTest : public ::testing::Test {
protected:
    // The semaphore is global and outlives a test, so it is created only once. The NV data is
    // zeroed before the cold starts write their defaults, and s_cold_start stays 1 until TearDown.
    void SetUp() override {
        if (g_ParameterDBSem == nullptr) ASSERT_TRUE(create_ParameterDBSem());
        s_cold_start.store(1);
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        std::memset(sw(), 0, sizeof(answitch_nv_t));
        std::memset(op(), 0, sizeof(AnOper_nv_t));
        answitch_cold_start(0, nullptr, reinterpret_cast<u8*>(sw()), 0);
        AnOper_cold_start(0, nullptr, reinterpret_cast<u8*>(op()), 0);
    }
    void TearDown() override { s_cold_start.store(0); }
    static answitch_nv_t* sw() {
        return reinterpret_cast<answitch_nv_t*>(exe_get_nv_data(make_block_key(answitch_CLASS_ID, 0)));
    }
    static answitch_ram_t* swRam() {
        return reinterpret_cast<answitch_ram_t*>(exe_get_RAM_data(make_block_key(answitch_CLASS_ID, 0)));
    }
    static AnOper_nv_t* op() {
        return reinterpret_cast<AnOper_nv_t*>(exe_get_nv_data(make_block_key(AnOper_CLASS_ID, 0)));
    }
    // Inputs are numbered from 1 and lie two array elements apart, so input 3 starts at index 4.
    // Value and status are written in one call.
    static void setSwitchInput(int k, f32 v, u8 status = 0) {
        nvol_write_f32_status_m(&v, status, reinterpret_cast<u8*>(&sw()->input[2 * (k - 1)]), 0);
    }
    static void setOpInput(int k, f32 v, u8 status = 0) {
        nvol_write_f32_status_m(&v, status, reinterpret_cast<u8*>(k == 1 ? &op()->input1 : &op()->input2), 0);
    }
    static void runSwitch() { testsupport::BlockRun(answitch_CLASS_ID, 0).run(1); }
    static void runOp() { testsupport::BlockRun(AnOper_CLASS_ID, 0).run(1); }
};

TEST_F(MuxTest, MultiplexerPassesTheSelectedInputOrFallsBack) {
    sw()->selector = 3;
    sw()->high_limit = 100.0f;
    sw()->low_limit = -100.0f;
    // Limits, fallback value and inputs all differ, so the output alone shows which path was
    // taken.
    sw()->fallback_value = 42.0f;
    setSwitchInput(1, 1.0f);
    setSwitchInput(3, 5.0f);
    runSwitch();
    EXPECT_EQ(static_cast<f32>(swRam()->output), 5.0f);
    EXPECT_EQ(swRam()->status, 0);
    EXPECT_EQ(swRam()->resolution, 1);  // an unwired input

    struct Case {
        const char* what;
        u8 strategy;
        f32 value;
        u8 status;  // of the input
        f32 out;
        u8 outStatus;
    } const cases[] = {
        {"clip bad high", CLIP_BAD, 150.0f, 0, 100.0f, 7},  {"clip good high", CLIP_GOOD, 150.0f, 0, 100.0f, 0},
        {"clip bad low", CLIP_BAD, -150.0f, 0, -100.0f, 7}, {"fall good", FALL_GOOD, 150.0f, 0, 42.0f, 0},
        {"fall bad", FALL_BAD, 150.0f, 0, 42.0f, 7},        {"upscale", UPSCALE, -150.0f, 0, 100.0f, 7},
        {"downscale", DOWNSCALE, 150.0f, 0, -100.0f, 7},    {"clip, bad input", CLIP_BAD, 5.0f, 9, 42.0f, 7},
        {"clip good, NaN", CLIP_GOOD, kNaN, 0, 42.0f, 0},   {"fall bad, NaN", FALL_BAD, kNaN, 0, 42.0f, 7},
    };
    // Selector 3 and the limits set above hold for all cases. A bad or NaN input has no side to
    // clip to, so even the CLIP strategies give the fallback value 42.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sw()->strategy = c.strategy;
        setSwitchInput(3, c.value, c.status);
        runSwitch();
        EXPECT_EQ(static_cast<f32>(swRam()->output), c.out);
        EXPECT_EQ(swRam()->status, c.outStatus);
    }
    // A selector outside 2..8 takes Input 1.
    sw()->selector = 0;
    // Input 3 still holds the NaN of the last case, so an output of 1 can only have come from
    // input 1.
    runSwitch();
    EXPECT_EQ(static_cast<f32>(swRam()->output), 1.0f);
}

TEST_F(MuxTest, TwoInputMathsAgainstKnownValues) {
    struct Case {
        u8 operation;
        f32 a, b;
        f64 expected;  // in double, stored as float
        u8 status;
    } const cases[] = {
        {1, 1.5f, 2.0f, 3.5, 0},           {2, 1.5f, 2.0f, -0.5, 0},
        {3, 1.5f, -2.0f, -3.0, 0},         {4, 1.0f, 3.0f, 1.0 / 3.0, 0},
        {4, 1.0f, 0.0f, 99999999.0, 7},  // above the default High Limit
        {5, 1.0f, 3.5f, 2.5, 0},           {6, 2.0f, 2.0f, 2.0, 0},
        {7, -1.0f, 2.0f, -1.0, 0},         {8, 7.0f, 1.0f, 7.0, 0},
        {10, 2.0f, 10.0f, 1024.0, 0},      {10, 0.0f, 0.0f, 1.0, 0},
        {10, -2.0f, 2.0f, 5.0, 7},  // negative base: Fallback Value
        {10, 0.0f, -1.0f, 5.0, 7},         {11, 2.0f, 0.0f, 1.4142135623730951, 0},
        {11, -4.0f, 0.0f, 5.0, 7},         {12, 1000.0f, 0.0f, 3.0, 0},
        {12, 0.0f, 0.0f, 5.0, 7},          {13, 7.389056f, 0.0f, 2.0000000144563606, 0},
        {13, -1.0f, 0.0f, 5.0, 7},         {14, 1.0f, 0.0f, 2.718281828459045, 0},
        {14, 100.0f, 0.0f, 99999999.0, 7},  // e^100 clipped
        {15, 2.0f, 0.0f, 100.0, 0},        {20, 3.0f, 4.0f, 0.0, 0},
    };
    // Limits and strategy stay at their cold-start defaults. An operation without a result, such
    // as the root of -4, gives this 5, while 1 / 0 counts as too high and is clipped to the high
    // limit.
    op()->fallback_value = 5.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int{c.operation} << " " << c.a << ", " << c.b);
        op()->operation = c.operation;
        setOpInput(1, c.a);
        setOpInput(2, c.b);
        runOp();
        // The comparison is exact, so the expected double is rounded to float first: 1.0 / 3.0
        // becomes the nearest float, and 99999999.0 becomes 100000000.
        EXPECT_EQ(static_cast<f32>(op()->output), static_cast<f32>(c.expected));
        EXPECT_EQ(op()->output_status, c.status);
    }
}

TEST_F(MuxTest, MultipliersScaleBothInputs) {
    op()->operation = 1;
    op()->multiplier1 = 2.0f;
    op()->multiplier2 = -0.5f;
    setOpInput(1, 3.0f);
    setOpInput(2, 4.0f);
    runOp();
    // 3 * 2 + 4 * -0.5 = 4.
    EXPECT_EQ(static_cast<f32>(op()->output), 4.0f);
}

TEST_F(MuxTest, BadInputsAndStrategies) {
    op()->fallback_value = 5.0f;
    op()->high_limit = 10.0f;
    op()->low_limit = -10.0f;
    // Operations 6 and 8 make do with the one good input, while addition needs both and otherwise
    // gives the fallback value 5. Operations 11 and 51 look only at the status of the input they
    // use. The strategy still decides the status: with FALL_GOOD a bad input ends in 0.
    struct Case {
        const char* what;
        u8 operation, strategy;
        f32 a;
        u8 s1;
        f32 b;
        u8 s2;
        f32 out;
        u8 status;
    } const cases[] = {
        {"select max, input 2 bad", 6, CLIP_BAD, 3.0f, 0, 9.0f, 9, 3.0f, 0},
        {"hot swap, input 1 bad", 8, CLIP_BAD, 3.0f, 7, 9.0f, 0, 9.0f, 0},
        {"add, one bad", 1, CLIP_BAD, 3.0f, 7, 9.0f, 0, 5.0f, 7},
        {"add, one bad, good strategy", 1, FALL_GOOD, 3.0f, 7, 9.0f, 0, 5.0f, 0},
        {"both bad", 6, CLIP_BAD, 3.0f, 7, 9.0f, 7, 5.0f, 7},
        {"root of a bad input", 11, CLIP_BAD, 4.0f, 9, 0.0f, 7, 5.0f, 7},
        {"root, input 2 ignored", 11, CLIP_BAD, 4.0f, 0, 0.0f, 7, 2.0f, 0},
        {"above, clip bad", 1, CLIP_BAD, 8.0f, 0, 8.0f, 0, 10.0f, 7},
        {"below, clip good", 2, CLIP_GOOD, -8.0f, 0, 8.0f, 0, -10.0f, 0},
        {"above, fall bad", 1, FALL_BAD, 8.0f, 0, 8.0f, 0, 5.0f, 7},
        {"above, downscale", 1, DOWNSCALE, 8.0f, 0, 8.0f, 0, -10.0f, 7},
        {"below, upscale", 2, UPSCALE, -8.0f, 0, 8.0f, 0, 10.0f, 7},
        {"NaN result, clip bad", 1, CLIP_BAD, kNaN, 0, 1.0f, 0, 5.0f, 7},
        {"infinity minus infinity", 2, CLIP_GOOD, std::numeric_limits<f32>::infinity(), 0,
         std::numeric_limits<f32>::infinity(), 0, 5.0f, 0},
        {"select input 2 while input 1 bad", 51, CLIP_BAD, 3.0f, 7, 4.0f, 0, 4.0f, 0},
    };
    // With limits of 10 and -10, 8 + 8 = 16 lies above and -8 - 8 = -16 below. Infinity minus
    // infinity is NaN, which takes the fallback value instead of a limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        op()->operation = c.operation;
        op()->strategy = c.strategy;
        // For operation 51, selector 1 picks input 2.
        op()->selector = c.operation == 51 ? 1 : 0;
        setOpInput(1, c.a, c.s1);
        setOpInput(2, c.b, c.s2);
        runOp();
        EXPECT_EQ(static_cast<f32>(op()->output), c.out);
        EXPECT_EQ(op()->output_status, c.status);
    }
}

TEST_F(MuxTest, SampleAndHold) {
    op()->operation = 9;
    setOpInput(1, 6.0f);
    // A nonzero input 2 samples input 1 into the output; zero holds what is there.
    setOpInput(2, 1.0f);
    runOp();
    EXPECT_EQ(static_cast<f32>(op()->output), 6.0f);
    // Input 1 changes while input 2 is zero, so an output still at 6 proves the hold.
    setOpInput(1, 8.0f);
    setOpInput(2, 0.0f);
    runOp();
    EXPECT_EQ(static_cast<f32>(op()->output), 6.0f);  // held, value and status
    EXPECT_EQ(op()->output_status, 0);
    setOpInput(1, 8.0f, 7);  // a bad input holds the value; the status shows it
    setOpInput(2, 1.0f);
    runOp();
    EXPECT_EQ(static_cast<f32>(op()->output), 6.0f);
    EXPECT_EQ(op()->output_status, 7);
    // Input 1 bad with b = 0 keeps the Output's status.
    op()->output_status = 0;
    // Input 1 still carries status 7 here. The output status was set to 0 by hand, so it would
    // turn to 7 if holding copied the input's status.
    setOpInput(2, 0.0f);
    runOp();
    EXPECT_EQ(op()->output_status, 0);
    // Off writes nothing.
    op()->operation = 0;
    setOpInput(1, 1.0f);
    runOp();
    // The output lies in NV data and nothing has cleared it, so the sampled 6 is still there
    // although input 1 is now 1.
    EXPECT_EQ(static_cast<f32>(op()->output), 6.0f);
}

}  // namespace
