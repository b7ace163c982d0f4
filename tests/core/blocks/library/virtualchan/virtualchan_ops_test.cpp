// The virtual channel operations: arithmetic, input status, Modbus input freshness, the latched
// extremes of one channel, the group statistics, the mean over a period, totaliser and counter.
#include <cmath>
#include <limits>

#include "vc_fixture.h"

namespace {

using namespace vctest;
using namespace vc;
namespace p = virtualchan_param;

// Runs the Operations through whole cycles and compares PV and status with tables of expected
// results. Choosing an Operation prepares inputs and PV, so the tests call setOperation first and
// plant their inputs or a previous PV afterwards. The latching Operations use their own PV and
// status as memory, which is why some tests write those directly. Group statistics read the PVs of
// other channels through a list of references, with a hook supplying the I/O points. A reset is a
// request that acts in the second cycle, so the tests run two cycles before they look for its
// result.
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
// Twice this value still fits a double but not a float, so a finiteness check made before the
// rounding to float would miss the overflow.
constexpr f32 kMax = std::numeric_limits<f32>::max();

// The result is computed in double, rounded to float and then checked: 1e30 / 1e-30 is 1e60, fine
// as a double but infinite as a float, so it ends as kFail with ST_ERROR and the failure flag. In
// the last case 16777217 has no float of its own and rounds to 16777216, which is no failure.
TEST_F(VirtualChanTest, ArithmeticInDoubleWithNonFiniteResultsAsFailures) {
    struct Case {
        u8 op;
        f32 a, b, pv;
        u8 status;
        bool failure;
    } const cases[] = {
        {OP_ADD, 1.5f, 2.25f, 3.75f, ST_OK, false},
        {OP_SUBTRACT, 1.0f, 3.0f, -2.0f, ST_OK, false},
        {OP_MULTIPLY, -4.0f, 2.5f, -10.0f, ST_OK, false},
        {OP_DIVIDE, 1.0f, 3.0f, static_cast<f32>(1.0 / 3.0), ST_OK, false},
        {OP_DIVIDE, 1.0f, 0.0f, kFail, ST_ERROR, true},
        {OP_DIVIDE, 1.0f, -0.0f, kFail, ST_ERROR, true},
        {OP_MULTIPLY, kMax, 2.0f, kFail, ST_ERROR, true},  // overflow
        {OP_ADD, kMax, kMax, kFail, ST_ERROR, true},
        {OP_ADD, kInf, 1.0f, kFail, ST_ERROR, true},  // an infinite input
        {OP_SUBTRACT, kMax, -kMax, kFail, ST_ERROR, true},
        {OP_DIVIDE, 1e30f, 1e-30f, kFail, ST_ERROR, true},
        {OP_MULTIPLY, 1e20f, 1e20f, kFail, ST_ERROR, true},
        {OP_ADD, 16777216.0f, 1.0f, 16777216.0f, ST_OK, false},  // rounded once, to float
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int{c.op} << " " << c.a << ", " << c.b);
        // Comes before the inputs because a divide replaces an unwired Input2 with 1.0.
        setOperation(10, TYPE_MATH, c.op);
        setInput(10, 1, c.a);
        setInput(10, 2, c.b);
        cycle(10);
        EXPECT_EQ(pv(10), c.pv);
        EXPECT_EQ(status(10), c.status);
        EXPECT_EQ(virtualchan_any_math_failure(), c.failure);
    }
}

// The statuses fall into three classes: good, waiting (ST_NO_DATA and ST_RANGING) and faulty (the
// others used here). The worst class among the wired inputs becomes the status of the result, so
// ST_RANGING with ST_OK gives ST_NO_DATA.
TEST_F(VirtualChanTest, InputStatusCountsOnlyWiredInputs) {
    struct Case {
        u8 s1, s2;
        bool wired1, wired2;
        u8 status;
    } const cases[] = {
        {ST_OK, ST_OK, true, true, ST_OK},
        {ST_NO_DATA, ST_OK, true, true, ST_NO_DATA},
        {ST_RANGING, ST_OK, true, true, ST_NO_DATA},
        {ST_OK, ST_OVER, true, true, ST_ERROR},
        {ST_NO_DATA, 4, true, true, ST_ERROR},      // an error wins over no data
        {ST_ERROR, ST_ERROR, false, false, ST_OK},  // unwired inputs count as good
        {ST_ERROR, ST_NO_DATA, false, true, ST_NO_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.s1} << "/" << int{c.s2} << " wired " << c.wired1 << c.wired2);
        // Wires outlast a case, so without this the unwired cases would still find the wires made
        // before them.
        clear_wire_table(WS_ENGINE);
        if (c.wired1) wireInput(11, 1, 240);
        if (c.wired2) wireInput(11, 2, 241);
        setOperation(11, TYPE_MATH, OP_ADD);
        setInput(11, 1, 1.0f, c.s1);
        setInput(11, 2, 2.0f, c.s2);
        // Asked directly before the cycle, so that a wrong classification can be told from a wrong
        // result.
        EXPECT_EQ(virtualchan_inputs_status(ram(11), nv(11), 2), c.status);
        cycle(11);
        EXPECT_EQ(pv(11), c.status == ST_OK ? 3.0f : kFail);
        EXPECT_EQ(status(11), c.status);
    }
}

// Unlike the arithmetic, a copy hands on value and status together: 7.5 keeps ST_OVER and is not
// turned into kFail, even though the input is unwired.
TEST_F(VirtualChanTest, CopyAndConfigRevision) {
    setOperation(12, TYPE_MATH, OP_COPY);
    setInput(12, 1, 7.5f, ST_OVER);
    cycle(12);
    EXPECT_EQ(pv(12), 7.5f);
    EXPECT_EQ(status(12), ST_OVER);
    setOperation(13, TYPE_MATH, OP_CONFIG_REVISION);
    cycle(13);
    // The status alone is pinned; the test makes no assumption about the number shown.
    EXPECT_EQ(status(13), ST_OK);
}

// Lives outside the test so that the hook, a lambda without captures, can read it and the test can
// change the time-out while the hook stays installed.
i32 g_timeout = 5;

// The limit is counted in ticks of an eighth of a second: 5 seconds are 40 ticks. After a write 39
// ticks still show the value and the 40th turns it into no data.
TEST_F(VirtualChanTest, ModbusInputTimesOutAndItsCounterStops) {
    // Static because the block is handed a pointer to the hooks, which has to stay valid after
    // this function returns.
    static const VirtualChanHooks hooks{nullptr, [] { return g_timeout; }};
    virtualchan_set_hooks(&hooks);
    g_timeout = 5;
    setOperation(14, TYPE_MATH, OP_MODBUS_INPUT);
    EXPECT_EQ(status(14), ST_NO_DATA);
    cycle(14);
    EXPECT_EQ(pv(14), kFail);  // nothing written yet
    EXPECT_EQ(status(14), ST_NO_DATA);
    ASSERT_EQ(pa_write_float(PT_F32, at(p::S1_Modbus_Input, 14), WS_COMMS, 0, kConnection, 120.0f), 0u);
    cycle(14, 1, 39);
    EXPECT_EQ(pv(14), 120.0f);
    EXPECT_EQ(status(14), ST_OK);
    cycle(14);  // forty ticks after the write
    EXPECT_EQ(pv(14), kFail);
    EXPECT_EQ(status(14), ST_NO_DATA);
    // The counter stops one past the limit however long the input stays stale.
    for (int k = 0; k < 100; ++k) cycle(14, 1 << 24);
    // 5 * 8 + 1 = 41. Cycles of 16777216 ticks would drive an unlimited counter far past this, so
    // it must be held and not just added to.
    EXPECT_EQ(static_cast<i32>(ram(14).freshness), 41);
    EXPECT_EQ(status(14), ST_NO_DATA);
    // Time-out 0 never times out.
    g_timeout = 0;
    // The earlier value is stale by now, so a new write is needed before the time-out of 0 can be
    // tried.
    ASSERT_EQ(pa_write_float(PT_F32, at(p::S1_Modbus_Input, 14), WS_COMMS, 0, kConnection, 3.0f), 0u);
    // Ten cycles of 1048576 ticks, more than ten million ticks without a write, and the value
    // still counts as fresh.
    cycle(14, 1 << 20, 10);
    EXPECT_EQ(pv(14), 3.0f);
    EXPECT_EQ(status(14), ST_OK);
}

TEST_F(VirtualChanTest, ChannelMaxAndMinFollowTheirTable) {
    // {c status, c value, i status, x} -> {value, status}, for Max (over-range 2); Min mirrors it.
    struct Case {
        // The first pair is the extreme held so far, the second the new input, the third the PV
        // and status expected after one cycle.
        u8 cs;
        f32 c;
        u8 i;
        f32 x;
        f32 value;
        u8 status;
    } const cases[] = {
        {ST_OK, 5.0f, ST_OK, 7.0f, 7.0f, ST_OK},
        {ST_OK, 5.0f, ST_OK, 3.0f, 5.0f, ST_OK},
        {ST_OK, 5.0f, ST_OVER, 3.0f, kFail, ST_OVER},
        {ST_OK, 5.0f, ST_NO_DATA, 9.0f, 5.0f, ST_OK},
        {ST_OK, 5.0f, ST_ERROR, 9.0f, 5.0f, ST_OK},
        {ST_OVER, kFail, ST_OK, 9.0f, kFail, ST_OVER},
        {ST_OVER, kFail, ST_NO_DATA, 9.0f, kFail, ST_OVER},
        {ST_NO_DATA, 0.0f, ST_OK, -3.0f, -3.0f, ST_OK},
        {ST_NO_DATA, 0.0f, ST_OVER, 1.0f, kFail, ST_OVER},
        {ST_NO_DATA, 0.0f, ST_RANGING, 1.0f, 1.0f, ST_NO_DATA},
        {ST_NO_DATA, 1.0f, ST_NO_DATA, 4.0f, 1.0f, ST_NO_DATA},
        {ST_RANGING, 0.0f, ST_ERROR, 1.0f, kFail, ST_ERROR},
        {ST_NO_DATA, 2.0f, ST_ERROR, 1.0f, 2.0f, ST_NO_DATA},
        {ST_ERROR, kFail, ST_OK, 4.0f, 4.0f, ST_OK},
        {ST_ERROR, kFail, ST_OVER, 4.0f, kFail, ST_OVER},
        {ST_ERROR, kFail, ST_NO_DATA, 4.0f, 1.0f, ST_NO_DATA},
        {ST_ERROR, kFail, 4, 4.0f, kFail, ST_ERROR},
    };
    for (const bool max : {true, false}) {
        for (const Case& c : cases) {
            // The table is written for Max; for Min the values change sign, so 5 against 7 becomes
            // -5 against -7 and the result -7. kFail, 0.0 and 1.0 keep their sign because the
            // block shows these marks alike for both Operations.
            const auto mirror = [&](f32 v) { return max || v == kFail || v == 1.0f || v == 0.0f ? v : -v; };
            // The range fault that ends a minimum lies at the lower end, so ST_OVER becomes
            // ST_UNDER for Min.
            const auto mirrorStatus = [&](u8 s) { return !max && s == ST_OVER ? ST_UNDER : s; };
            SCOPED_TRACE(testing::Message()
                         << (max ? "max " : "min ") << int{c.cs} << " " << c.c << " <- " << int{c.i} << " " << c.x);
            setOperation(15, TYPE_MATH, max ? OP_CHANNEL_MAX : OP_CHANNEL_MIN);
            const f32 start = mirror(c.c);
            // Plants the extreme held so far in the PV itself, after setOperation, which would
            // otherwise have set it back to 0.0 with no data.
            nvol_write_f32_status_m(&start, mirrorStatus(c.cs), reinterpret_cast<u8*>(&nv(15).pv), 0);
            setInput(15, 1, mirror(c.x), mirrorStatus(c.i));
            cycle(15);
            EXPECT_EQ(pv(15), mirror(c.value));
            EXPECT_EQ(status(15), mirrorStatus(c.status));
        }
    }
}

TEST_F(VirtualChanTest, ResetTakesEffectInTheSecondCycleAfterTheWrite) {
    setOperation(16, TYPE_MATH, OP_CHANNEL_MAX);
    setInput(16, 1, 10.0f);
    cycle(16);
    setInput(16, 1, 4.0f);
    ASSERT_TRUE(write(p::S1_Reset, 16, 1.0f));
    EXPECT_EQ(ram(16).reset & 1, 0);  // the write is taken as a request
    cycle(16);
    // The cycle after the write still shows the old maximum, although the input has already
    // dropped to 4.
    EXPECT_EQ(pv(16), 10.0f);
    cycle(16);
    EXPECT_EQ(pv(16), 4.0f);  // the first good input after the reset
    setInput(16, 1, 2.0f, ST_OVER);
    cycle(16);
    EXPECT_EQ(pv(16), kFail);
    EXPECT_EQ(status(16), ST_OVER);
    setInput(16, 1, 50.0f);
    cycle(16, 1, 3);
    // Three good inputs of 50 do not lift the range fault, since the true maximum is no longer
    // known.
    EXPECT_EQ(status(16), ST_OVER);  // latched until the next reset
}

// Builds its points in group 3, which is stored at index 2, and evaluates them on channel 17. The
// source channels from 200 up are never cycled, so the planted PVs stay as they are.
class GroupStats : public VirtualChanTest {
protected:
    // Points of group 3 on virtual channels 200.. with the given values and statuses.
    void points(std::initializer_list<std::pair<f32, u8>> list) {
        u8 k = 0;
        for (const auto& [value, s] : list) {
            const u8 i = static_cast<u8>(200 + k);
            // Value and status go in together, because the statistics judge a point by its status
            // before they use its value.
            nvol_write_f32_status_m(&value, s, reinterpret_cast<u8*>(&nv(i).pv), 0);
            // A reference holds the source in its high byte and the number counted from 1 in its
            // low byte: instance 200 becomes 33 * 256 + 201 = 8649. Entries after the end of the
            // list keep their old content.
            groupNv(2)->point[k++] = static_cast<u16>(33 << 8 | (i + 1));
        }
    }
    void run(u8 op) {
        setOperation(17, TYPE_MATH, op);
        // Group numbers count from 1, so 3 is the group that points fills. A test that wants
        // another group has to set it after this call.
        nv(17).group = 3;
        cycle(17);
    }
};

// Good points alone enter the statistic: -5 and -3 average to -4 although a faulty 100 stands
// beside them. With no good point left, a single waiting one gives ST_NO_DATA and otherwise the
// result is ST_ERROR, so here waiting wins over an error, the reverse of the input status. The
// negative pairs would expose a maximum that starts from 0.
TEST_F(GroupStats, StatisticsOverMixedStatuses) {
    struct Case {
        u8 op;
        std::initializer_list<std::pair<f32, u8>> list;
        f32 value;
        u8 status;
    } const cases[] = {
        {OP_GROUP_MAX, {{-5.0f, 0}, {-3.0f, 0}}, -3.0f, ST_OK},
        {OP_GROUP_MIN, {{-5.0f, 0}, {-3.0f, 0}}, -5.0f, ST_OK},
        {OP_GROUP_AVG, {{-5.0f, 0}, {-3.0f, 0}, {100.0f, ST_ERROR}}, -4.0f, ST_OK},
        {OP_GROUP_AVG, {{1.0f, ST_NO_DATA}, {100.0f, ST_ERROR}}, kFail, ST_NO_DATA},
        {OP_GROUP_AVG, {{1.0f, ST_OVER}, {100.0f, ST_ERROR}}, kFail, ST_ERROR},
        {OP_GROUP_MAX, {{1.0f, ST_OVER}, {2.0f, ST_RANGING}}, kFail, ST_NO_DATA},
        {OP_GROUP_MIN, {{1.0f, ST_OVER}}, kFail, ST_ERROR},
        {OP_GROUP_MAX, {{7.0f, ST_NO_DATA}, {2.0f, 0}}, 2.0f, ST_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int{c.op} << " expecting " << c.value);
        // Lists differ in length, so the third point of one case would otherwise still be counted
        // in the next.
        std::memset(groupNv(2)->point, 0, sizeof groupNv(2)->point);
        points(c.list);
        run(c.op);
        EXPECT_EQ(pv(17), c.value);
        EXPECT_EQ(status(17), c.status);
    }
}

TEST_F(GroupStats, ReferencesToNothingCountAsNoData) {
    // No points at all, a group outside 1..30.
    run(OP_GROUP_AVG);
    EXPECT_EQ(pv(17), kFail);
    EXPECT_EQ(status(17), ST_NO_DATA);
    // Group 3 now holds a good point, so the missing data below can come from nothing but the
    // group number.
    points({{4.0f, 0}});
    for (const u8 group : {u8{0}, u8{31}, u8{255}}) {
        // Followed by cycle and not run, which would set the group back to 3.
        nv(17).group = group;
        cycle(17);
        EXPECT_EQ(status(17), ST_NO_DATA) << int{group};
    }
    // Sources 17..32 and 34 up, a channel beyond the class, an I/O point without the hook.
    for (const u16 ref : {u16{17 << 8 | 1}, u16{32 << 8 | 1}, u16{34 << 8 | 1}, u16{33 << 8 | 251}, u16{33 << 8 | 0},
                          u16{1 << 8 | 1}}) {
        SCOPED_TRACE(ref);
        std::memset(groupNv(2)->point, 0, sizeof groupNv(2)->point);
        // Placed at index 5 behind empty entries, so the search may not stop at the first zero.
        groupNv(2)->point[5] = ref;
        run(OP_GROUP_MAX);
        EXPECT_EQ(pv(17), kFail);
        EXPECT_EQ(status(17), ST_NO_DATA);
    }
    // I/O points come through the hook.
    static const VirtualChanHooks hooks{[](u8 slot, u8 point, f32* v, u8* s) {
        *v = static_cast<f32>(slot * 16 + point);
        *s = 0;
        return true;
    }};
    // Installed at this point because the last reference above has to be tried while no hook
    // supplies I/O points.
    virtualchan_set_hooks(&hooks);
    groupNv(2)->point[5] = 3 << 8 | 2;  // slot 2, point 1
    groupNv(2)->point[6] = 33 << 8 | 201;
    nvol_write_f32_status_m(&kMax, 0, reinterpret_cast<u8*>(&nv(200).pv), 0);
    run(OP_GROUP_MIN);
    // The hook returns 2 * 16 + 1 = 33 for this reference, which proves that slot and point are
    // both counted from 0.
    EXPECT_EQ(pv(17), 33.0f);
    run(OP_GROUP_AVG);  // summed in double: no overflow
    EXPECT_EQ(pv(17), static_cast<f32>((static_cast<f64>(kMax) + 33.0) / 2));
}

TEST_F(GroupStats, LatchesHoldTheirExtremeUntilReset) {
    points({{5.0f, 0}, {8.0f, 0}});
    run(OP_GROUP_MAX_LATCH);
    EXPECT_EQ(pv(17), 8.0f);
    points({{5.0f, 0}, {2.0f, 0}});
    // Uses cycle and not run, so that no Operation write comes in between and the latch carries
    // on. The group maximum is now 5 but 8 is held.
    cycle(17);
    EXPECT_EQ(pv(17), 8.0f);
    ASSERT_TRUE(write(p::S1_Reset, 17, 1.0f));
    // The first cycle takes up the request, the second starts afresh from the points, whose
    // maximum is 5.
    cycle(17, 1, 2);
    EXPECT_EQ(pv(17), 5.0f);
    // After a reset, waiting points leave no value: F with "No Data".
    points({{5.0f, ST_NO_DATA}, {2.0f, ST_NO_DATA}});
    ASSERT_TRUE(write(p::S1_Reset, 17, 1.0f));
    cycle(17, 1, 2);
    EXPECT_EQ(pv(17), kFail);
    EXPECT_EQ(status(17), ST_NO_DATA);
}

}  // namespace
