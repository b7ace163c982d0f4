// The group's alarm summary: which status changes become which pending entries, the messages they
// give (byte for byte, at most 30 entries each), acknowledge, and points that name no block.
#include <string>

#include "group_fixture.h"
#include "model/instances.h"
#include "queues/group_message.h"

namespace group_test {
namespace {

// The source number by which a point names a virtual channel; sources 1 to 16 are I/O modules.
constexpr u8 kVch = 33;

// Builds the expected message text. Each entry brings its own leading space, so channels 1 to 2
// with alarm 1 give "Active: VCh1(Al1) VCh2(Al1)" with nothing trailing.
std::string vch_entries(const char* prefix, unsigned first, unsigned last, unsigned alarm) {
    std::string s = prefix;
    for (unsigned c = first; c <= last; ++c) s += " VCh" + std::to_string(c) + "(Al" + std::to_string(alarm) + ")";
    return s;
}

using AlarmTransitions = GroupTest;

// One table of (previous status, new status, latch) and the pending bits it leaves for alarm 2
// (bits 4..6) of the slot: became active 1, became inactive 2, active and acknowledged 4.
TEST_F(AlarmTransitions, StatusChangesSetPendingBitsByLatch) {
    // Reaching ACTIVE from another status sets both 1 and 4 with the AUTO latch, but only 1 with
    // MANUAL. TRIGGER leaves no bits in either direction, and an unchanged status leaves none.
    const struct {
        u8 previous, status, latch, bits;
    } cases[] = {
        {OFF, ACTIVE_NOT_ACKD, AUTO, 1},
        {OFF, ACTIVE, AUTO, 1 | 4},
        {ACTIVE_NOT_ACKD, ACTIVE, AUTO, 1 | 4},
        {ACTIVE_NOT_ACKD, ACTIVE, MANUAL, 1},
        {ACTIVE, SAFE_NOT_ACKD, AUTO, 1},
        {ACTIVE, OFF, AUTO, 2},
        {SAFE_NOT_ACKD, OFF, MANUAL, 2},
        {OFF, ACTIVE, TRIGGER, 0},
        {ACTIVE, OFF, TRIGGER, 0},
        {ACTIVE, ACTIVE, AUTO, 0},
        {OFF, OFF, NONE, 0},
    };
    set_point(0, 4, kVch, 9);
    for (const auto& c : cases) {
        // Each slot has two previous statuses side by side, so alarm 2 of slot 4 is at index 2 * 4
        // + 1 = 9.
        ram()->previous_alarm_status[2 * 4 + 1] = c.previous;
        // Pending bits stay until a message takes them, so each row starts from none.
        ram()->pending[4] = 0;
        set_alarm(kVch, 9, 1, c.status, c.latch);
        const u8 active = groupCollectAlarmTransitions(ram_bytes(), nv_bytes());
        const std::string at =
            std::to_string(c.previous) + "->" + std::to_string(c.status) + " latch " + std::to_string(c.latch);
        // Alarm 1 uses the low four bits and alarm 2 the next ones: OFF to ACTIVE with AUTO gives
        // 5 << 4 = 0x50.
        EXPECT_EQ(ram()->pending[4], c.bits << 4) << at;
        // The return value follows the status alone. A TRIGGER alarm counts as active here
        // although it leaves nothing pending.
        EXPECT_EQ(active, c.status != OFF ? 1 : 0) << at;
        // Whatever the latch, the status read becomes the previous one.
        EXPECT_EQ(ram()->previous_alarm_status[2 * 4 + 1], c.status) << at;
    }
}

TEST_F(AlarmTransitions, ThirtyFiveNewAlarmsGiveRecordsOfThirtyAndFiveEntries) {
    nv()->alarm_messages = 1;
    // One new alarm in each of 35 slots is five more than a record holds, so the second record
    // repeats the prefix and carries channels 31 to 35.
    for (unsigned k = 0; k < 35; ++k) {
        set_point(0, k, kVch, static_cast<u8>(k + 1));
        set_alarm(kVch, static_cast<u8>(k + 1), 0, ACTIVE_NOT_ACKD, MANUAL);
    }
    run();
    const auto records = queues->all(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0],
              testsupport::group_record_bytes(kGroupMessageAlarm, now_ms(), vch_entries("Active:", 1, 30, 1)));
    EXPECT_EQ(records[1],
              testsupport::group_record_bytes(kGroupMessageAlarm, now_ms(), vch_entries("Active:", 31, 35, 1)));
    EXPECT_EQ(ram()->active, 1);
    EXPECT_TRUE(queues->all(1).empty()) << "only the group's own queue";
    // The statuses have not changed since the first run and its pending bits were used up, so
    // there is nothing left to send.
    run();
    EXPECT_TRUE(queues->all(0).empty()) << "each change is reported once";
}

TEST_F(AlarmTransitions, IoChannelEntriesNameModuleChannelAndAlarm) {
    nv()->alarm_messages = 1;
    set_point(0, 0, 16, 8);
    set_point(0, 1, 1, 2);
    set_alarm(16, 8, 1, ACTIVE_NOT_ACKD, AUTO);
    set_alarm(1, 2, 0, OFF, AUTO);
    // Planting the previous status gives an ACTIVE to OFF change without running a cycle first.
    // Index 2 is alarm 1 of slot 1.
    ram()->previous_alarm_status[2 * 1 + 0] = ACTIVE;
    run();
    const auto records = queues->all(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(testsupport::GroupQueues::text(records[0]), "Active: Ch16.8(Al2)");
    EXPECT_EQ(testsupport::GroupQueues::text(records[1]), "Inactive: Ch1.2(Al1)");
}

TEST_F(AlarmTransitions, AcknowledgedToActiveReportsActiveThenAck) {
    nv()->alarm_messages = 1;
    set_point(0, 0, kVch, 1);
    set_point(0, 1, kVch, 2);
    // Indexes 0 and 2 are alarm 1 of slots 0 and 1. Both points make the same change, but slot 1
    // has the TRIGGER latch and must appear in neither record.
    ram()->previous_alarm_status[0] = ACTIVE_NOT_ACKD;
    ram()->previous_alarm_status[2] = ACTIVE_NOT_ACKD;
    set_alarm(kVch, 1, 0, ACTIVE, AUTO);
    set_alarm(kVch, 2, 0, ACTIVE, TRIGGER);
    run();
    const auto records = queues->all(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(testsupport::GroupQueues::text(records[0]), "Active: VCh1(Al1)");
    EXPECT_EQ(testsupport::GroupQueues::text(records[1]), "Ack: VCh1(Al1)");
}

TEST_F(AlarmTransitions, WithMessagesOffChangesWaitUntilTurnedOn) {
    set_point(0, 0, kVch, 5);
    set_alarm(kVch, 5, 0, ACTIVE_NOT_ACKD, MANUAL);
    run();
    EXPECT_TRUE(queues->all(0).empty());
    // The change is kept as a pending bit. In the next run the status is unchanged, so the message
    // can only come from this bit.
    EXPECT_EQ(ram()->pending[0], 1);
    nv()->alarm_messages = 1;
    run();
    const auto records = queues->all(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::GroupQueues::text(records[0]), "Active: VCh5(Al1)");
    EXPECT_EQ(ram()->pending[0], 0);
}

TEST_F(AlarmTransitions, StartCycleForgetsPreviousStatesAndPendingEntries) {
    set_point(0, 0, kVch, 5);
    set_alarm(kVch, 5, 0, ACTIVE_NOT_ACKD, MANUAL);
    run();
    ASSERT_EQ(ram()->pending[0], 1);
    ram()->select_colour_b = 1;
    // Without the start flag this change from ACTIVE_NOT_ACKD to OFF would count as became
    // inactive and leave bit 2 pending.
    set_alarm(kVch, 5, 0, OFF, MANUAL);
    run(0, FBLOCK_MODE_START | FBLOCK_MODE_CONFIG);
    EXPECT_EQ(ram()->pending[0], 0) << "cleared, and Off again is no change from the cleared state";
    EXPECT_EQ(ram()->select_colour_b, 0);
}

TEST_F(AlarmTransitions, AcknowledgeRequestsBothAlarmsOfEveryPoint) {
    set_point(0, 0, kVch, 3);
    // A second point in a distant slot and on an I/O module shows that the request walks all slots
    // and both kinds of channel.
    set_point(0, 7, 4, 16);
    ram()->acknowledge = 1;
    run();
    EXPECT_EQ(ram()->acknowledge, 0);
    for (u8 a : {u8{0}, u8{1}}) {
        EXPECT_EQ(ack_request(kVch, 3, a), 1);
        EXPECT_EQ(ack_request(4, 16, a), 1);
    }
    // Channel 4 is named by no point, so its request must stay untouched.
    EXPECT_EQ(ack_request(kVch, 4, 0), 0);
}

// Sources 17..32 pass the limit but name no block: the group neither reads nor writes through them.
TEST_F(AlarmTransitions, PointsNamingNoBlockAreNeverUsed) {
    nv()->alarm_messages = 1;
    // Each source number also serves as the slot number, which keeps the points apart. 17 and 32
    // are the ends of the gap, and 0 and 34 lie outside the range.
    for (u8 source : {u8{0}, u8{17}, u8{20}, u8{32}, u8{34}}) set_point(0, source, source, 1);
    set_point(0, 100, kVch, 0);  // channel 0 is no instance
    set_point(0, 101, 16, 17);   // beyond the module's channels
    ram()->acknowledge = 1;
    run();
    EXPECT_EQ(ram()->active, 0);
    for (unsigned slot = 0; slot < GROUP_POINTS; ++slot) EXPECT_EQ(ram()->pending[slot], 0) << slot;
    EXPECT_TRUE(queues->all(0).empty());
}

TEST_F(AlarmTransitions, WithoutAnAlarmLayoutChannelsAreSkipped) {
    // The block exists and its alarm is active, but without a layout the group cannot tell where
    // status and acknowledge lie, so it must skip the channel both when reading and when
    // acknowledging.
    group_set_alarm_layout(CHANNEL_VIRTUAL, nullptr);
    set_point(0, 0, kVch, 1);
    set_alarm(kVch, 1, 0, ACTIVE_NOT_ACKD, MANUAL);
    ram()->acknowledge = 1;
    run();
    EXPECT_EQ(ram()->active, 0);
    EXPECT_EQ(ack_request(kVch, 1, 0), 0);
}

}  // namespace
}  // namespace group_test
