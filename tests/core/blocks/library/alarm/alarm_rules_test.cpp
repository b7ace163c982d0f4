// The alarm parameters' rules and effects, the records' restore after a restart, and the status and
// type queries of the recorder and the summary, on the I/O point and virtual channel records.
#include <gtest/gtest.h>

#include <cstring>

#include "access/connection.h"
#include "alarm_internal.h"
#include "instrument/instrument_records.h"
#include "model/cisp.h"
#include "model/instances.h"
#include "testsupport/granted_user.h"

namespace {

using namespace alarm_engine;

constexpr u8 kIoClass = 0x8E;  // slot 0
// A channel number packs the class into the high byte and the instance into the low byte, so class
// 0x8E, point 0 is 0x8E00. Each further slot is the next class, which makes slot 1's point 0
// 0x8F00.
constexpr u16 kPoint0 = kIoClass << 8;
constexpr u16 kSlot1Point0 = (kIoClass + 1) << 8;
constexpr u8 kKindAi2 = 1, kKindDi16 = 6;

// The rules are called straight on two private buffers, each holding alarm 1's record and then
// alarm 2's, one ALM_RECORD_BYTES further on. Googletest builds a new fixture for each test, so
// both buffers start zeroed. The expected modules live in the shared instrument record instead, so
// SetUp and TearDown have to reset them. Slot 0 expects a module and slot 1 none, which gives the
// tests one channel in use and one not in use.
class AlarmRulesTest : public ::testing::Test {
protected:
    u8 nv[2 * ALM_RECORD_BYTES]{};
    u8 ram[2 * ALM_RECORD_BYTES]{};

    void SetUp() override {
        std::memset(instrument_nv()->mod_expected, 0, sizeof instrument_nv()->mod_expected);
        instrument_nv()->mod_expected[0] = kKindAi2;
    }
    // The whole array is cleared, not just slot 0, because a test may also have given slot 1 a
    // module.
    void TearDown() override { std::memset(instrument_nv()->mod_expected, 0, sizeof instrument_nv()->mod_expected); }
    // The index is zero-based: k = 0 is alarm 1 and k = 1 is alarm 2. The returned reference
    // points into the buffer, so writes through it are what the rules read.
    ALM_NV_DATA_T& alarmNv(u8 k) { return nv_record(nv + k * ALM_RECORD_BYTES); }
    ALM_RAM_DATA_T& alarmRam(u8 k) { return ram_record(ram + k * ALM_RECORD_BYTES); }
};

// Walks one table twice: first with the case in alarm 1's record, then with the records swapped
// and the rule number one higher. The threshold rule 66, for example, needs an analogue type and a
// channel in use: ABS_HIGH on slot 0 answers 1, while the same type on slot 1 answers 0.
TEST_F(AlarmRulesTest, AvailabilityByRuleTypeAndLatch) {
    struct Case {
        u16 rule;
        u8 type, latch;
        u16 channel;
        u8 answer;
    } const cases[] = {
        {64, ALM_TYPE_OFF, 0, kPoint0, 1},
        {64, ALM_TYPE_OFF, 0, kSlot1Point0, 0},  // in use: a module expected
        {88, ALM_TYPE_OFF, 0, kPoint0, 1},
        {88, ALM_TYPE_OFF, 0, kSlot1Point0, 0},
        {66, ALM_TYPE_OFF, 0, kPoint0, 0},
        {66, ALM_TYPE_DIGITAL_OFF, 0, kPoint0, 0},
        {66, ALM_TYPE_ABS_HIGH, 0, kPoint0, 1},
        {66, ALM_TYPE_ABS_HIGH, 0, kSlot1Point0, 0},
        {72, ALM_TYPE_ABS_HIGH, ALM_LATCH_AUTO, kPoint0, 1},
        {72, ALM_TYPE_ABS_HIGH, ALM_LATCH_TRIGGER, kPoint0, 0},
        {80, ALM_TYPE_ABS_HIGH, ALM_LATCH_TRIGGER, kPoint0, 1},
        {80, ALM_TYPE_OFF, 0, kPoint0, 0},
        {68, ALM_TYPE_FALL_ROC, 0, kSlot1Point0, 1},
        {68, ALM_TYPE_DIGITAL_HIGH, 0, kPoint0, 0},  // no in-use check
        {89, ALM_TYPE_ABS_LOW, 0, kPoint0, 1},
        {70, ALM_TYPE_DEV_BAND, 0, kPoint0, 1},
        {70, ALM_TYPE_RISE_ROC, 0, kPoint0, 0},
        {74, ALM_TYPE_ABS_LOW, 0, kPoint0, 1},
        {74, ALM_TYPE_DEV_HIGH, 0, kPoint0, 0},
        {91, ALM_TYPE_ABS_HIGH, 0, kPoint0, 1},
        {76, ALM_TYPE_DEV_LOW, 0, kPoint0, 1},
        {84, ALM_TYPE_DEV_BAND, 0, kPoint0, 1},
        {93, ALM_TYPE_ABS_HIGH, 0, kPoint0, 0},
        {78, ALM_TYPE_RISE_ROC, 0, kPoint0, 1},
        {78, ALM_TYPE_ABS_HIGH, 0, kPoint0, 0},
        {82, ALM_TYPE_ABS_HIGH, 0, kPoint0, 0},
        {83, ALM_TYPE_ABS_HIGH, 0, kPoint0, 0},
        {63, ALM_TYPE_ABS_HIGH, 0, kPoint0, 0},
        {95, ALM_TYPE_ABS_HIGH, 0, kPoint0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " type " << int{c.type} << " latch " << int{c.latch});
        alarmNv(0).type = c.type;
        alarmNv(0).latch = c.latch;
        // Alarm 2 stays Off, so a rule that read the wrong record would give a different answer
        // wherever the case's type makes the parameter available.
        alarmNv(1).type = ALM_TYPE_OFF;
        // An internal caller needs no user right, so type, latch and channel alone decide the
        // answer.
        EXPECT_EQ(alarm_AvailAlt(c.rule, ram, nv, 0, c.channel, CONN_INTERNAL), c.answer);
        // Alarm 2's rule is one more and reads alarm 2's record; the subclass rule is shared.
        if (c.rule == 88 || c.rule == 63) continue;
        // The swap moves the case into alarm 2 and the Off type into alarm 1. Rule 63 is skipped
        // because 63 + 1 is 64, a rule of its own that answers 1 for this channel; 88 + 1 is
        // likewise the separate rule 89.
        std::swap(alarmNv(0), alarmNv(1));
        EXPECT_EQ(alarm_AvailAlt(static_cast<u16>(c.rule + 1), ram, nv, 0, c.channel, CONN_INTERNAL),
                  c.rule == 82 || c.rule == 95 ? 0 : c.answer);
        // Swapping back keeps alarm 1 as the record that the next case fills in.
        std::swap(alarmNv(0), alarmNv(1));
    }
}

// The right is checked on top of the availability conditions, and the rights do not include one
// another: right 8 opens setpoint rule 74 but not acknowledge rule 80, and right 4 opens 80 but
// not 74.
TEST_F(AlarmRulesTest, AWritingConnectionNeedsTheRuleRight) {
    testsupport::GrantedUser user;
    constexpr u8 kConn = testsupport::GrantedUser::kConn;
    struct Case {
        u16 rule;
        u8 right, answer;
    } const cases[] = {
        {74, 3, 1}, {74, 8, 1}, {75, 3, 1}, {91, 3, 1}, {92, 8, 1}, {74, 4, 0},  // setpoints or full configuration
        {72, 4, 1}, {80, 4, 1}, {81, 4, 1}, {80, 8, 0},                          // alarm acknowledge
        {64, 8, 1}, {86, 3, 0}, {66, 4, 0}, {89, 8, 1},                          // full configuration
        {88, 0, 1},                                                              // the subclass needs nothing
    };
    // Both alarms get a type that makes the tested rules available, so a 0 in the table can come
    // only from the missing right.
    alarmNv(0).type = alarmNv(1).type = ALM_TYPE_ABS_HIGH;
    connectionSetWriting(kConn, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " right " << int{c.right});
        user.grant(c.right);
        EXPECT_EQ(alarm_AvailAlt(c.rule, ram, nv, 2, kPoint0, kConn), c.answer);
    }
    // Writing is switched off before the right is withdrawn, so the last call shows a pure read
    // with no right at all.
    connectionSetWriting(kConn, false);
    user.grant(0);
    EXPECT_EQ(alarm_AvailAlt(74, ram, nv, 2, kPoint0, kConn), 1) << "reading needs no right";
}

// The steps build on each other. The acknowledge request left by rule 81 is still pending when the
// type is written, and the Block setting made for the type step is still on for the threshold
// step.
TEST_F(AlarmRulesTest, EffectsOfWrittenParameters) {
    ALM_NV_DATA_T& a2 = alarmNv(1);
    ALM_RAM_DATA_T& r2 = alarmRam(1);
    // Acknowledge (alarm 2's rule 81): a request, the parameter falls back.
    r2.acknowledge = 1;
    EXPECT_EQ(alarm_Effects(81, ram, nv, 0, kPoint0), 1);
    EXPECT_EQ(r2.ack_request, 1);
    EXPECT_EQ(r2.acknowledge, 0);
    EXPECT_EQ(alarmRam(0).ack_request, 0) << "alarm 1 untouched";
    // Type (87) on an active alarm: off at once; a rate type restarts its measurement.
    a2.type = ALM_TYPE_RISE_ROC;
    a2.status = ALM_STATUS_ACTIVE_NACK;
    a2.block = 1;
    r2.active = 1;
    r2.dwell_elapsed = 500;
    EXPECT_EQ(alarm_Effects(87, ram, nv, 0, kPoint0), 1);
    EXPECT_EQ(a2.status, ALM_STATUS_OFF);
    EXPECT_EQ(r2.active, 0);
    EXPECT_EQ(r2.inactive, 1);
    EXPECT_EQ(r2.ack_request, 0);
    EXPECT_EQ(i32{r2.dwell_elapsed}, 0);
    // Blocked is set because Block is on. The rate phase goes to restart because the new type is a
    // rate type.
    EXPECT_EQ(r2.blocked, 1);
    EXPECT_EQ(r2.rate_phase, kRatePhaseRestart);
    // Threshold (92) with Block On clears an active alarm; Reference (85) does nothing.
    for (const u16 rule : {85, 92}) {
        // The alarm is made active again in each pass, because an earlier step may have cleared
        // it. Rule 85 must leave it so, while rule 92 must switch it off.
        a2.status = ALM_STATUS_ACTIVE_NACK;
        r2.active = 1;
        alarm_Effects(rule, ram, nv, 0, kPoint0);
        EXPECT_EQ(a2.status, rule == 85 ? ALM_STATUS_ACTIVE_NACK : ALM_STATUS_OFF) << rule;
    }
}

// Only Status outlives a restart: the configuration cycle's initialisation restores Active from it.
TEST_F(AlarmRulesTest, InitialisationRestoresFromTheStoredStatus) {
    // With Block off the stored status is kept as it was. With Block on, an unacknowledged status
    // (2 or 3) survives under the Auto or Manual latch, and the other rows fall to 0 and come up
    // blocked. So status 3 with Manual stays 3, but with Trigger it becomes 0.
    struct Case {
        u8 status, latch, block;
        u8 statusAfter, active, nAck, blocked;
    } const cases[] = {
        {0, ALM_LATCH_NONE, 1, 0, 0, 0, 1},   {1, ALM_LATCH_AUTO, 0, 1, 1, 0, 0},    {1, ALM_LATCH_AUTO, 1, 0, 0, 0, 1},
        {3, ALM_LATCH_MANUAL, 0, 3, 1, 1, 0}, {3, ALM_LATCH_MANUAL, 1, 3, 1, 1, 0},  {2, ALM_LATCH_AUTO, 1, 2, 1, 1, 0},
        {3, ALM_LATCH_NONE, 1, 0, 0, 0, 1},   {3, ALM_LATCH_TRIGGER, 1, 0, 0, 0, 1}, {3, ALM_LATCH_NONE, 0, 3, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int{c.status} << " latch " << int{c.latch} << " block "
                                        << int{c.block});
        // Clearing only the RAM records imitates a restart: the stored records keep their values
        // and the rest has to be rebuilt from them.
        std::memset(ram, 0, sizeof ram);
        alarmNv(0).type = ALM_TYPE_ABS_HIGH;
        alarmNv(0).status = c.status;
        alarmNv(0).latch = c.latch;
        alarmNv(0).block = c.block;
        // Suspended is set beforehand so that the check below shows the initialisation clearing
        // it, not just finding it zero.
        alarmRam(0).suspended = 1;
        alm_initialise(nv, ram, kPoint0, 0);
        EXPECT_EQ(alarmNv(0).status, c.statusAfter);
        EXPECT_EQ(alarmRam(0).active, c.active);
        // Active and Inactive are restored as opposites, so exactly one of them is set after
        // initialisation.
        EXPECT_EQ(alarmRam(0).inactive, c.active ? 0 : 1);
        EXPECT_EQ(alarmRam(0).n_acknowledged, c.nAck);
        EXPECT_EQ(alarmRam(0).blocked, c.blocked);
        EXPECT_EQ(alarmRam(0).suspended, 0);
        EXPECT_EQ(i32{alarmRam(0).threshold_source}, -1) << "nothing wired";
    }
}

TEST_F(AlarmRulesTest, TypeLimitsFollowTheSlotsExpectedModule) {
    // The module has to be in place before the initialisation, since that is when the limits are
    // derived. The analogue slot allows types 0 to 7 and the digital one 10 to 12; a virtual
    // channel gets the analogue upper limit.
    instrument_nv()->mod_expected[1] = kKindDi16;
    alm_initialise(nv, ram, kPoint0, 0);
    EXPECT_EQ(alarmRam(0).type_low_limit, 0);
    EXPECT_EQ(alarmRam(0).type_high_limit, 7);
    alm_initialise(nv, ram, kSlot1Point0, 0);
    EXPECT_EQ(alarmRam(0).type_low_limit, 10);
    EXPECT_EQ(alarmRam(0).type_high_limit, 12);
    alm_initialise(nv, ram, ALM_CLASS_VIRTUAL << 8, 0);
    EXPECT_EQ(alarmRam(0).type_high_limit, 7);
}

TEST_F(AlarmRulesTest, ColdStartDefaults) {
    // The fill pattern is neither zero nor a default, so a field the cold start failed to write
    // would show up in the checks. It also reveals whether the inhibit or the second record was
    // touched.
    std::memset(nv, 0xAA, sizeof nv);
    alm_cold_start(nv);
    const ALM_NV_DATA_T& a = alarmNv(0);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.latch, 0);
    EXPECT_EQ(a.block, 0);
    EXPECT_EQ(f32{a.threshold}, 1.0f);
    EXPECT_EQ(a.threshold_status, 0);
    EXPECT_EQ(f32{a.reference}, 1.0f);
    EXPECT_EQ(f32{a.amount}, 1.0f);
    EXPECT_EQ(f32{a.deviation}, 0.0f);
    EXPECT_EQ(i32{a.dwell}, 0);
    EXPECT_EQ(i32{a.average_time}, 0);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.inhibit, 0xAA) << "kept as the channel's cold start left it";
    EXPECT_EQ(nv[ALM_RECORD_BYTES], 0xAA) << "one record only";
}

// Unlike the rule tests, this one works on the real channel records, because the status query
// finds them itself from class, instance and alarm index.
TEST_F(AlarmRulesTest, StatusIsAnsweredOnlyForExistingChannelAlarms) {
    u8* point = exe_get_nv_data(make_block_key(kIoClass + 2, 5));
    u8* vc = exe_get_nv_data(make_block_key(ALM_CLASS_VIRTUAL, 249));
    ASSERT_NE(point, nullptr);
    ASSERT_NE(vc, nullptr);
    // The status is byte 48 of an alarm's record. Alarm 1 is therefore at ALM_NV_OFFSET + 48 and
    // alarm 2 a further ALM_RECORD_BYTES on. Each of the three bytes gets a different value, so a
    // mix-up of records cannot pass.
    point[ALM_NV_OFFSET + 48] = 3;
    point[ALM_NV_OFFSET + ALM_RECORD_BYTES + 48] = 2;
    vc[ALM_NV_OFFSET + 48] = 1;
    EXPECT_EQ(alm_get_status(kIoClass + 2, 5, 0), 3);
    EXPECT_EQ(alm_get_status(kIoClass + 2, 5, 1), 2);
    EXPECT_EQ(alm_get_status(ALM_CLASS_VIRTUAL, 249, 0), 1);
    EXPECT_EQ(alm_get_status(kIoClass + 2, 5, 2), 0) << "no third alarm";
    EXPECT_EQ(alm_get_status(kIoClass + 2, 16, 0), 0) << "beyond the class's instances";
    EXPECT_EQ(alm_get_status(ALM_CLASS_VIRTUAL, 250, 0), 0);
    EXPECT_EQ(alm_get_status(0x9E, 5, 0), 0) << "named by no channel class";
    EXPECT_EQ(alm_get_status(0xAD, 0, 0), 0);
    // These records are shared by the whole test program, so the planted statuses are taken out
    // again.
    point[ALM_NV_OFFSET + 48] = point[ALM_NV_OFFSET + ALM_RECORD_BYTES + 48] = vc[ALM_NV_OFFSET + 48] = 0;
}

TEST_F(AlarmRulesTest, AlarmTypesMapToHistoryCodes) {
    // The position in the table is the alarm type and the value is its history code: types 3 and 4
    // both give 6, for instance. Code 8 is also the answer to 255, a number far beyond the table.
    const u8 codes[] = {0, 1, 0, 6, 6, 3, 4, 5, 8, 8, 0, 1, 0, 8, 8};
    for (u8 type = 0; type < std::size(codes); ++type)
        EXPECT_EQ(alarm_map_alarm_type_to_uhh_enumeration(type), codes[type]) << int{type};
    EXPECT_EQ(alarm_map_alarm_type_to_uhh_enumeration(255), 8);
}

TEST_F(AlarmRulesTest, VirtualChannelInUseByItsOperation) {
    // The operation is the first byte of the channel's stored record. The values 0, 64 and 80
    // leave the channel not in use, while 1 makes it count as in use.
    u8* vc = exe_get_nv_data(make_block_key(ALM_CLASS_VIRTUAL, 3));
    ASSERT_NE(vc, nullptr);
    for (const u8 op : {0, 64, 80}) {
        vc[0] = op;
        EXPECT_FALSE(alarm_channel_in_use(ALM_CLASS_VIRTUAL << 8 | 3)) << int{op};
    }
    vc[0] = 1;
    EXPECT_TRUE(alarm_channel_in_use(ALM_CLASS_VIRTUAL << 8 | 3));
    vc[0] = 0;
}

}  // namespace
