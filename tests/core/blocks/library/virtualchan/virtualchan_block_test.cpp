// The virtual channel block: cold start, initialisation, the rules and Effects of its parameters,
// and the maths failure flags behind system alarm 12.
#include <cmath>
#include <string>

#include "access/connection.h"
#include "alarm/channel_alarm.h"
#include "format/display_format.h"
#include "vc_fixture.h"

namespace {

using namespace vctest;
using namespace vc;
namespace p = virtualchan_param;

// Exercises one block instance at a time: a test picks a Type and Operation, sets inputs, runs
// cycles and then reads back PV, status, the stored settings in nv and the working state in ram.
// Settings reach the block in two ways. A write passes the parameter's rules and triggers its
// Effects, while an assignment to an nv field skips both, which lets a test plant a state that a
// write would correct. Availability is asked directly of virtualchan_AvailAlt, without a cycle.
// The maths failure query takes no instance, so a test must leave the flag down before it moves on
// to the next one.
std::string narrow(const char16be* t) {
    std::string s;
    // The inner cast turns the big-endian character into a native number before the outer one cuts
    // it to its low byte. Characters above 0xFF would be mangled, so this suits plain ASCII names,
    // and the text must end with a zero.
    for (; *t != 0; ++t) s.push_back(static_cast<char>(static_cast<u16>(*t)));
    return s;
}

TEST_F(VirtualChanTest, ColdStartGivesAnOffMathChannelWithItsDefaults) {
    const VcNv& n = nv(4);
    // Instances count from 0 and the names from 1, so instance 4 is called 5.
    EXPECT_EQ(narrow(n.descriptor), "VirtualChan 5");
    EXPECT_EQ(n.type, TYPE_MATH);
    EXPECT_EQ(n.operation, OP_OFF);
    EXPECT_EQ(static_cast<f32>(n.units_scaler), 1.0f);
    EXPECT_EQ(static_cast<f32>(n.low_cut_off), -10000.0f);
    EXPECT_EQ(static_cast<f32>(n.high_cut_off), 10000.0f);
    EXPECT_EQ(static_cast<f32>(n.rollover_value), 1000000.0f);
    EXPECT_EQ(static_cast<f32>(n.span_high_b), 100.0f);
    EXPECT_EQ(n.group, 1);
    EXPECT_EQ(n.major_div, 10);
    // Default colours repeat every 29 instances.
    EXPECT_EQ(nv(0).colour_a, 37);
    // 29 modulo 29 is 0, so instance 29 must match instance 0; reading colour_b here and colour_a
    // above also shows that both fields start from the same default.
    EXPECT_EQ(nv(29).colour_b, 37);
    EXPECT_EQ(nv(28).colour_a, 49);  // enumerated colours only: clipping must not change them later
    EXPECT_EQ(nv(23).colour_b, 45);
    cycle(4);
    // kFail can be compared with ==, so it is an ordinary number and not a NaN. An Operation that
    // is off shows this value together with its own status.
    EXPECT_EQ(pv(4), kFail);
    EXPECT_EQ(status(4), ST_OFF);
}

// Writing the Type has side effects on other settings: the Operation falls back to the off value
// of the new Type, both alarms lose their type, and the permitted range of the Operation moves.
// Two alarms are switched on first so that clearing them can be seen.
TEST_F(VirtualChanTest, TypeChangeSwitchesOperationAlarmsAndLimits) {
    nv(2).alarm[0] = ALM_TYPE_ABS_HIGH;
    // The alarm settings are one byte array of consecutive records with the alarm type in the
    // first byte, so the second alarm starts ALM_RECORD_BYTES further on.
    nv(2).alarm[ALM_RECORD_BYTES] = ALM_TYPE_ABS_LOW;
    ASSERT_TRUE(write(p::S1_Type, 2, TYPE_TOTALISER));
    EXPECT_EQ(nv(2).operation, OP_TOTALISER_OFF);
    EXPECT_EQ(nv(2).alarm[0], ALM_TYPE_OFF);
    EXPECT_EQ(nv(2).alarm[ALM_RECORD_BYTES], ALM_TYPE_OFF);
    EXPECT_EQ(ram(2).oper_ll, OP_TOTALISER_OFF);
    EXPECT_EQ(ram(2).oper_hl, OP_TOTALISER_ON);
    EXPECT_FALSE(write(p::S1_Operation, 2, OP_DIVIDE));  // outside 64..65 now
    EXPECT_TRUE(write(p::S1_Operation, 2, OP_TOTALISER_ON));
    // Writing the same Type again changes nothing.
    ASSERT_TRUE(write(p::S1_Type, 2, TYPE_TOTALISER));
    // The Operation was switched on before the repeated Type write, so running the side effects
    // again would show here as OP_TOTALISER_OFF.
    EXPECT_EQ(nv(2).operation, OP_TOTALISER_ON);
    // A configuration cycle derives the limits from the Type.
    ram(2).oper_ll = ram(2).oper_hl = 0;
    configure(2);
    EXPECT_EQ(ram(2).oper_ll, OP_TOTALISER_OFF);
    EXPECT_EQ(ram(2).instance, 2);
}

// What is checked here comes from choosing the Operation, as the test runs no cycle. Each instance
// is given a disturbing value or is left at its default first, so that the preparation shows.
TEST_F(VirtualChanTest, OperationWritesPrepareTheOperation) {
    // Divide with an unwired Input2 divides by 1.0.
    setInput(1, 2, 0.0f, ST_ERROR);
    setOperation(1, TYPE_MATH, OP_DIVIDE);
    EXPECT_EQ(static_cast<f32>(nv(1).input2), 1.0f);
    // The status is replaced along with the value, otherwise the ST_ERROR planted above would
    // remain.
    EXPECT_EQ(nv(1).input2_status, ST_OK);
    // A wired Input2 is left to its wire.
    wireInput(3, 2, 200);
    setInput(3, 2, 0.0f);
    setOperation(3, TYPE_MATH, OP_DIVIDE);
    EXPECT_EQ(static_cast<f32>(nv(3).input2), 0.0f);

    setOperation(5, TYPE_MATH, OP_CHANNEL_MAX);
    // An extreme starts as 0.0 with no data, which marks it as empty, so that the first good input
    // is taken whatever its sign.
    EXPECT_EQ(pv(5), 0.0f);
    EXPECT_EQ(status(5), ST_NO_DATA);

    setOperation(6, TYPE_TOTALISER, OP_TOTALISER_ON);
    ASSERT_TRUE(write(p::S1_Preset_Value, 6, 12.5f));
    // The totaliser was first switched on before 12.5 was stored, so it goes off and on again to
    // start from the new preset.
    ASSERT_TRUE(write(p::S1_Operation, 6, OP_TOTALISER_OFF));
    // Assigned directly to put a value other than the default in place, so that the return to 1.0
    // is visible.
    nv(6).units_scaler = 3.0f;
    ASSERT_TRUE(write(p::S1_Operation, 6, OP_TOTALISER_ON));
    EXPECT_EQ(pv(6), 12.5f);
    EXPECT_EQ(status(6), ST_NO_DATA);
    EXPECT_EQ(static_cast<i32>(nv(6).period), 3);
    EXPECT_EQ(static_cast<f32>(nv(6).units_scaler), 1.0f);
    EXPECT_EQ(static_cast<f32>(nv(6).input1), 0.0f);
    // The running total is kept in double beside the float PV, and both must start from the same
    // preset.
    EXPECT_EQ(static_cast<f64>(ram(6).accumulator), 12.5);

    setOperation(7, TYPE_COUNTER, OP_COUNTER_ON);
    // A counter adds Input1 for each trigger, so it starts at 1.0 to count single events, where
    // the totaliser above starts with a rate of 0.0.
    EXPECT_EQ(static_cast<f32>(nv(7).input1), 1.0f);
    EXPECT_EQ(static_cast<f32>(nv(7).rollover_value), 1000000.0f);
}

// Zero is accepted by the write and then replaced, so the caller sees success but reads back 1.0.
// A zero that does get into the store makes the totaliser report an overflow.
TEST_F(VirtualChanTest, UnitsScalerZeroStoresOne) {
    setOperation(0, TYPE_TOTALISER, OP_TOTALISER_ON);
    ASSERT_TRUE(write(p::S1_Units_Scaler, 0, 0.0f));
    EXPECT_EQ(static_cast<f32>(nv(0).units_scaler), 1.0f);
    ASSERT_TRUE(write(p::S1_Units_Scaler, 0, 2.5f));
    EXPECT_EQ(static_cast<f32>(nv(0).units_scaler), 2.5f);
}

// The PV is shown with the channel's own Resolution: the display, message texts and the scaled
// Modbus registers take their decimals from it.
TEST_F(VirtualChanTest, PvIsShownWithTheChannelsResolution) {
    for (const u8 resolution : {0, 1, 3}) {
        nv(4).resolution = resolution;
        // Starts at a value that no case expects, so a call that leaves it untouched fails the
        // comparison.
        u8 decimals = 0xFF;
        PA_Get_Display_Format(at(p::S1_PV, 4), &decimals, nullptr, nullptr);
        EXPECT_EQ(decimals, resolution);
    }
}

// A write that breaks the order of a pair succeeds, and the value just written is moved next to
// its partner: zone low 100 against high 100 becomes 99, and zone high 0 against low 0 becomes 1.
// On a log scale a span must also stay above zero, so -1 for the high end leaves 1 to 2.
TEST_F(VirtualChanTest, ZoneAndSpanChecks) {
    struct Case {
        const char* what;
        CISP param;
        f32 value;
        u8 scale;
        f32 spanLow, spanHigh, zoneLow, zoneHigh;  // pair A afterwards
    } const cases[] = {
        {"zone low above high", p::S2_ZoneLowA, 100.0f, 0, 0.0f, 100.0f, 99.0f, 100.0f},
        {"zone low below high left alone", p::S2_ZoneLowA, 60.0f, 0, 0.0f, 100.0f, 60.0f, 100.0f},
        {"zone low equal to high", p::S2_ZoneLowA, 100.0f, 0, 0.0f, 100.0f, 99.0f, 100.0f},
        {"zone high below low", p::S2_ZoneHighA, 0.0f, 0, 0.0f, 100.0f, 0.0f, 1.0f},
        {"log span low negative", p::S2_SpanLowA, -5.0f, 2, 10.0f, 100.0f, 0.0f, 100.0f},
        {"log span high negative", p::S2_SpanHighA, -1.0f, 2, 1.0f, 2.0f, 0.0f, 100.0f},
        {"linear span left alone", p::S2_SpanLowA, -5.0f, 1, -5.0f, 100.0f, 0.0f, 100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the defaults, since a corrected value from the case before would
        // change the partner that the next write is compared with.
        virtualchan_cold_start(0, nullptr, reinterpret_cast<u8*>(&nv(9)), 9);
        // The scale type has to be in place before the write, because the correction depends on
        // it: -5 as span low becomes 10 on scale 2 but stays on scale 1.
        nv(9).scale_type = c.scale;
        ASSERT_TRUE(write(c.param, 9, c.value));
        EXPECT_EQ(static_cast<f32>(nv(9).span_low_a), c.spanLow);
        EXPECT_EQ(static_cast<f32>(nv(9).span_high_a), c.spanHigh);
        EXPECT_EQ(static_cast<f32>(nv(9).zone_low_a), c.zoneLow);
        EXPECT_EQ(static_cast<f32>(nv(9).zone_high_a), c.zoneHigh);
    }
    // Span low above zero with a high at or below it on a log scale.
    nv(9).scale_type = 2;
    ASSERT_TRUE(write(p::S2_SpanLowB, 9, 5.0f));
    // 0.0 is not above the low end of 5.0, so the high end is moved to 5.0 + 1.0 = 6.0.
    ASSERT_TRUE(write(p::S2_SpanHighB, 9, 0.0f));
    EXPECT_EQ(static_cast<f32>(nv(9).span_high_b), 6.0f);
}

// Pairs of cases with the same rule number show where its boundary runs, for example rule 3, which
// answers 1 for a divide and 0 for a copy.
TEST_F(VirtualChanTest, AvailabilityFollowsTypeAndOperation) {
    struct Case {
        u8 type, op;
        u16 rule;
        u8 answer;
    } const cases[] = {
        {TYPE_MATH, OP_OFF, 0, 1},
        {TYPE_COUNTER, OP_COUNTER_ON, 0, 0},
        {TYPE_TOTALISER, OP_TOTALISER_ON, 1, 1},
        {TYPE_TOTALISER, OP_TOTALISER_OFF, 1, 0},
        {TYPE_MATH, OP_COPY, 2, 1},
        {TYPE_MATH, OP_GROUP_AVG, 2, 0},
        {TYPE_MATH, OP_DIVIDE, 3, 1},
        {TYPE_MATH, OP_COPY, 3, 0},
        {TYPE_MATH, OP_CHANNEL_AVG, 4, 1},
        {TYPE_COUNTER, OP_COUNTER_ON, 4, 0},
        {TYPE_TOTALISER, OP_TOTALISER_ON, 5, 1},
        {TYPE_MATH, OP_CHANNEL_MAX, 8, 1},
        {TYPE_MATH, OP_GROUP_MAX, 8, 0},
        {TYPE_COUNTER, OP_COUNTER_ON, 12, 1},
        {TYPE_MATH, OP_OFF, 14, 0},
        {TYPE_MATH, OP_ADD, 14, 1},
        {TYPE_MATH, OP_CHANNEL_AVG, 15, 1},
        {TYPE_COUNTER, OP_COUNTER_ON, 18, 1},
        {TYPE_COUNTER, OP_COUNTER_OFF, 19, 0},
        {TYPE_MATH, OP_ADD, 20, 0},
        {TYPE_MATH, OP_GROUP_MIN_LATCH, 23, 1},
        {TYPE_MATH, OP_COPY, 23, 0},
        {TYPE_MATH, OP_OFF, 24, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " op " << int{c.op} << " rule " << c.rule);
        // Assigned and not written, because a Type write would switch the Operation and the
        // refused combinations could not be set up.
        nv(0).type = c.type;
        nv(0).operation = c.op;
        EXPECT_EQ(virtualchan_AvailAlt(c.rule, reinterpret_cast<u8*>(&ram(0)), reinterpret_cast<u8*>(&nv(0)), WS_UI,
                                       kConnection),
                  c.answer);
    }
    nv(0).type = TYPE_MATH;
    // Rule 22 looks at the scale type, which the table above does not vary, so it is checked on
    // its own.
    nv(0).scale_type = 1;
    EXPECT_EQ(
        virtualchan_AvailAlt(22, reinterpret_cast<u8*>(&ram(0)), reinterpret_cast<u8*>(&nv(0)), WS_UI, kConnection), 1);
}

TEST_F(VirtualChanTest, ModbusInputNeedsNoRightWhereEverythingElseNeedsFullConfiguration) {
    connectionTableOpen();
    // The slot stands for a connection whose user has no rights, in contrast to kConnection, which
    // passes rule 9 below.
    constexpr u8 kSlot = 7;
    ASSERT_TRUE(connectionSlotOccupy(kSlot));
    connectionSetWriting(kSlot, true);  // a master's write, by a user without rights
    nv(0).type = TYPE_MATH;
    nv(0).operation = OP_MODBUS_INPUT;
    u8* r = reinterpret_cast<u8*>(&ram(0));
    u8* n = reinterpret_cast<u8*>(&nv(0));
    EXPECT_EQ(virtualchan_AvailAlt(10, r, n, WS_COMMS, kSlot), 1);
    EXPECT_EQ(virtualchan_AvailAlt(10, r, n, WS_UI, kConnection), 0);  // only a connection feeds it
    EXPECT_EQ(virtualchan_AvailAlt(9, r, n, WS_COMMS, kSlot), 0);
    // Same rule and same settings as the line before, so the refusal there comes from the rights
    // of the slot's user.
    EXPECT_EQ(virtualchan_AvailAlt(9, r, n, WS_COMMS, kConnection), 1);
    nv(0).operation = OP_COPY;
    // The exception for users without rights belongs to OP_MODBUS_INPUT; with a copy selected,
    // rule 10 refuses the same writer.
    EXPECT_EQ(virtualchan_AvailAlt(10, r, n, WS_COMMS, kSlot), 0);
    connectionSlotRelease(kSlot);
    connectionTableClose();
}

TEST_F(VirtualChanTest, MathFailureFlagsCoverEveryInstance) {
    // A division by zero raises the flag on any instance, also beyond the first sixteen.
    for (const u8 i : {u8{3}, u8{20}, u8{249}}) {
        SCOPED_TRACE(int{i});
        setOperation(i, TYPE_MATH, OP_DIVIDE);
        setInput(i, 1, 5.0f);
        // Must follow setOperation, which puts 1.0 into an unwired Input2 of a divide and would
        // undo the zero.
        setInput(i, 2, 0.0f);
        cycle(i);
        EXPECT_EQ(pv(i), kFail);
        EXPECT_EQ(status(i), ST_ERROR);
        EXPECT_TRUE(virtualchan_any_math_failure());
        setInput(i, 2, 2.0f);
        cycle(i);
        EXPECT_EQ(pv(i), 2.5f);
        // One good cycle, 5 / 2 = 2.5, takes the flag down again, and the next instance then
        // starts with no flag raised.
        EXPECT_FALSE(virtualchan_any_math_failure());
    }
    // Writing the Operation clears the flag.
    setInput(20, 2, 0.0f);
    cycle(20);
    ASSERT_TRUE(virtualchan_any_math_failure());
    // No cycle follows this write, so the flag is cleared by the write and not by a good result.
    ASSERT_TRUE(write(p::S1_Operation, 20, OP_MULTIPLY));
    EXPECT_FALSE(virtualchan_any_math_failure());
}

TEST_F(VirtualChanTest, AlarmsFollowThePv) {
    setOperation(0, TYPE_MATH, OP_COPY);
    nv(0).alarm[0] = ALM_TYPE_ABS_HIGH;
    const f32 threshold = 100.0f;
    // The threshold lies four bytes into the alarm record, stored as a float with a status.
    nvol_write_f32_status_m(&threshold, 0, nv(0).alarm + 4, 0);
    configure(0);
    setInput(0, 1, 120.0f);
    cycle(0);
    EXPECT_EQ(ram(0).alarm[0], 1);  // alarm 1 active
    // Bit 0 of the alarm status stands for alarm 1, so the block's own state and the alarm system
    // must agree.
    EXPECT_EQ(alm_get_status(ALM_CLASS_VIRTUAL, 0, 0) & 1, 1);
    setInput(0, 1, 50.0f);
    cycle(0);
    // 50 is below the threshold of 100, and one cycle is enough to end the alarm, so it does not
    // latch.
    EXPECT_EQ(ram(0).alarm[0], 0);
}

}  // namespace
