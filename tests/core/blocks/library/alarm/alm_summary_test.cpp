// The alarm summary: the system alarm list newest first, error standby, the flags over both alarms
// of every channel, Global Ack and its right, and raisers on several threads losing no alarm.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "access/connection.h"
#include "alarm/alm_summary.h"
#include "alarm/channel_alarm.h"
#include "blockgen/alm_summary.h"
#include "model/instances.h"
#include "param/rules.h"
#include "testsupport/block_class.h"
#include "testsupport/granted_user.h"

namespace {

// The hook below reports two points for this class and none for others, so points 0 and 1 take
// part in the summary while point 2 has a record but must be ignored.
constexpr u8 kAlmSummaryIoClass = ALM_CLASS_IO_FIRST;
constexpr u8 kPointsInSlot0 = 2;

// Drives the summary block by setting system alarm flags and channel records, running a cycle and
// reading the parameters back. The flags, the channel records, the hooks and the error standby
// mode all outlive a single test, so both SetUp and TearDown put them back.
class AlarmSummaryTest : public ::testing::Test {
protected:
    testsupport::BlockRun block{alm_summary_CLASS_ID, 0};

    void SetUp() override {
        // The hooks are static because a pointer to them is handed over and has to stay valid
        // until TearDown withdraws it.
        static const AlarmChannelHooks hooks{
            [](u8 cls) -> u8 { return cls == kAlmSummaryIoClass ? kPointsInSlot0 : 0; }};
        alarm_set_channel_hooks(&hooks);
        // System alarms are numbered from 1 to ALM_SYSTEM_ALARM_COUNT inclusive; 0 names none and
        // also marks the end of the list.
        for (u8 n = 1; n <= ALM_SYSTEM_ALARM_COUNT; ++n) alm_summary_update_system_flags(n, 0);
        std::memset(block.ram(), 0, sizeof(alm_summary_ram_t));
        clearChannels();
    }
    void TearDown() override {
        clearChannels();
        for (u8 n = 1; n <= ALM_SYSTEM_ALARM_COUNT; ++n) alm_summary_update_system_flags(n, 0);
        alarm_set_channel_hooks(nullptr);
        clrErrorStandbyMode();
    }
    // Clears the first four instances of each class, which covers the instances these tests set or
    // look at.
    static void clearChannels() {
        for (const u8 cls : {kAlmSummaryIoClass, ALM_CLASS_VIRTUAL}) {
            for (u8 i = 0; i < 4; ++i) {
                setStatus(cls, i, 0, 0);
                setStatus(cls, i, 1, 0);
                u8* ram = exe_get_RAM_data(make_block_key(cls, i));
                // The alarm records start at a different RAM offset in the two classes. The
                // clearing runs from the start of the record to the end of alarm 2, so the
                // acknowledge requests go too.
                std::memset(ram, 0,
                            cls == kAlmSummaryIoClass ? ALM_RAM_OFFSET_IO + 2 * ALM_RECORD_BYTES
                                                      : ALM_RAM_OFFSET_VIRTUAL + 2 * ALM_RECORD_BYTES);
            }
        }
    }
    // Writes the status straight into the stored record, so the summary can be tested without
    // running the alarm engine.
    static void setStatus(u8 cls, u8 instance, u8 alarm, u8 status) {
        exe_get_nv_data(make_block_key(cls, instance))[ALM_NV_OFFSET + alarm * ALM_RECORD_BYTES + 48] = status;
    }
    // Reads the acknowledge request, byte 10 of the alarm's RAM record, after picking the record
    // offset for the class.
    static u8 ackRequest(u8 cls, u8 instance, u8 alarm) {
        const std::size_t first = cls == kAlmSummaryIoClass ? ALM_RAM_OFFSET_IO : ALM_RAM_OFFSET_VIRTUAL;
        return exe_get_RAM_data(make_block_key(cls, instance))[first + alarm * ALM_RECORD_BYTES + 10];
    }
    std::vector<int> list() const {
        std::vector<int> out;
        // The list ends at the first zero or when all its entries are used. The count is tested
        // before the entry is read, so a full list is not read past its end.
        for (const u8* l = alm_summary_system_alarm_list(); out.size() < ALM_SUMMARY_LIST_ENTRIES && *l != 0; ++l)
            out.push_back(*l);
        return out;
    }
    f32 get(CISP p) const { return block.get(p); }
};

TEST_F(AlarmSummaryTest, ListIsNewestFirstAndFollowsTheRaisers) {
    // A cycle runs between the two raises, because it is the cycle that moves raised flags into
    // the list. Without it both alarms would count as equally new and be ordered by number alone.
    alm_summary_update_system_flags(3, 1);
    block.run(1);
    alm_summary_update_system_flags(20, 1);
    block.run(1);
    EXPECT_EQ(list(), (std::vector<int>{20, 3}));
    EXPECT_EQ(get(alm_summary_param::S1_Alarm1_ID), 20.0f);
    EXPECT_EQ(get(alm_summary_param::S1_Alarm2_ID), 3.0f);
    EXPECT_EQ(get(alm_summary_param::S0_Any_System_Alarm), 1.0f);
    EXPECT_EQ(get(alm_summary_param::S0_Any_Alarm), 1.0f);
    // Raised in the same cycle: the highest number first.
    alm_summary_update_system_flags(5, 1);
    alm_summary_update_system_flags(7, 1);
    block.run(1);
    EXPECT_EQ(list(), (std::vector<int>{7, 5, 20, 3}));
    // Cleared alarms leave the list and the others close up in their old order: 7, 5, 20, 3
    // without 3 and 7 is 5, 20.
    alm_summary_update_system_flags(3, 0);
    alm_summary_update_system_flags(7, 0);
    block.run(1);
    EXPECT_EQ(list(), (std::vector<int>{5, 20}));
    // Numbers that name no system alarm change nothing.
    for (const u8 n : {0, 40, 64, 65, 255}) alm_summary_update_system_flags(n, 1);
    block.run(1);
    EXPECT_EQ(list(), (std::vector<int>{5, 20}));
    alm_summary_update_system_flags(5, 0);
    alm_summary_update_system_flags(20, 0);
    block.run(1);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(get(alm_summary_param::S0_Any_System_Alarm), 0.0f);
    EXPECT_EQ(get(alm_summary_param::S0_Any_Alarm), 0.0f);
}

TEST_F(AlarmSummaryTest, ListEntriesAreOfferedOnlyWhileOccupied) {
    alm_summary_update_system_flags(9, 1);
    block.run(1);
    // Rule 38 belongs to the first list entry and 39 to the second, so with one alarm raised just
    // the first is offered. The fourth argument tells who asks, 2 for comms and 1 for the front
    // panel, and rule 71 depends on it.
    EXPECT_EQ(alm_summary_AvailAlt(38, block.ram(), block.nv(), 2, CONN_INTERNAL), 1);
    EXPECT_EQ(alm_summary_AvailAlt(39, block.ram(), block.nv(), 2, CONN_INTERNAL), 0) << "Alarm2 ID";
    EXPECT_EQ(alm_summary_AvailAlt(71, block.ram(), block.nv(), 2, CONN_INTERNAL), 1) << "System, over comms";
    EXPECT_EQ(alm_summary_AvailAlt(71, block.ram(), block.nv(), 1, CONN_INTERNAL), 0) << "System, front panel";
}

TEST_F(AlarmSummaryTest, InvalidDatabaseOrNvolPutsTheInstrumentIntoErrorStandby) {
    for (const u8 n : {28, 29}) {
        SCOPED_TRACE(int{n});
        alm_summary_update_system_flags(n, 1);
        block.run(1);
        EXPECT_TRUE(inErrorStandbyMode());
        alm_summary_update_system_flags(n, 0);
        // Clearing the flag does not leave the mode by itself; the block reviews it when it next
        // runs.
        EXPECT_TRUE(inErrorStandbyMode()) << "until the next cycle";
        block.run(1);
        EXPECT_FALSE(inErrorStandbyMode());
    }
    // Number 27 lies right beside the two special ones and is raised in the same way, yet must not
    // cause the standby.
    alm_summary_update_system_flags(27, 1);
    block.run(1);
    EXPECT_FALSE(inErrorStandbyMode());
}

TEST_F(AlarmSummaryTest, ChannelFlagsLookAtBothAlarmsOfEveryChannel) {
    // Any Channel Alarm is 0 for none, 1 for active and 2 as soon as one alarm is unacknowledged.
    // Statuses 2 and 3 both count as unacknowledged. The last case uses point 2 of a slot with two
    // points, so even its status 3 leaves the flags at 0.
    struct Case {
        const char* what;
        u8 cls, instance, alarm, status;
        f32 anyChannel, anyUnack;
    } const cases[] = {
        {"nothing", kAlmSummaryIoClass, 0, 0, 0, 0, 0},
        {"virtual channel alarm 1 active", ALM_CLASS_VIRTUAL, 0, 0, 1, 1, 0},
        {"its alarm 2 unacknowledged", ALM_CLASS_VIRTUAL, 0, 1, 3, 2, 1},
        {"a point's alarm 2 safe unacknowledged", kAlmSummaryIoClass, 1, 1, 2, 2, 1},
        {"a point beyond the slot's points", kAlmSummaryIoClass, kPointsInSlot0, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearChannels();
        // Gives the alarm 2 case an acknowledged alarm 1 on the same channel. The expected 2 then
        // shows that the more severe of the two statuses wins, not the first one found.
        if (c.cls == ALM_CLASS_VIRTUAL && c.alarm == 1) setStatus(c.cls, c.instance, 0, 1);
        setStatus(c.cls, c.instance, c.alarm, c.status);
        block.run(1);
        EXPECT_EQ(get(alm_summary_param::S0_Any_Channel_Alarm), c.anyChannel);
        EXPECT_EQ(get(alm_summary_param::S0_Any_Unack_Alarm), c.anyUnack);
        EXPECT_EQ(get(alm_summary_param::S0_Any_Alarm), c.anyChannel != 0 ? 1.0f : 0.0f);
        EXPECT_EQ(alarm_global_any_chan_alarm_get(), static_cast<u8>(c.anyChannel));
    }
}

TEST_F(AlarmSummaryTest, GlobalAckNeedsTheAcknowledgeRightAndRequestsEveryChannel) {
    {
        // The granted user lives in this inner block, so the acknowledge itself runs below without
        // it.
        testsupport::GrantedUser user;
        constexpr u8 kConn = testsupport::GrantedUser::kConn;
        connectionSetWriting(kConn, true);
        user.grant(8);
        EXPECT_EQ(alm_summary_AvailAlt(70, block.ram(), block.nv(), 2, kConn), 0) << "Full Configuration is not enough";
        user.grant(4);
        EXPECT_EQ(alm_summary_AvailAlt(70, block.ram(), block.nv(), 2, kConn), 1);
        EXPECT_EQ(alm_summary_AvailAlt(72, block.ram(), block.nv(), 2, kConn), 0)
            << "Any Unack Alarm: Full Configuration";
    }

    auto* r = reinterpret_cast<alm_summary_ram_t*>(block.ram());
    r->global_ack = 1;
    // The write only turns the parameter into a request and drops it back to 0. The next cycle
    // passes the request on to the channels, which is why point 0 has none yet.
    EXPECT_EQ(alm_summary_Effects(70, block.ram(), block.nv(), 2, 0), 1);
    EXPECT_EQ(r->global_ack, 0);
    EXPECT_EQ(ackRequest(kAlmSummaryIoClass, 0, 0), 0) << "at the next cycle";
    block.run(1);
    for (u8 p = 0; p < kPointsInSlot0; ++p) {
        EXPECT_EQ(ackRequest(kAlmSummaryIoClass, p, 0), 1);
        EXPECT_EQ(ackRequest(kAlmSummaryIoClass, p, 1), 1);
    }
    // Point 2 lies beyond the slot's two points and gets no request. The virtual channels are
    // checked at instance 0 and instance 3, and on both alarms.
    EXPECT_EQ(ackRequest(kAlmSummaryIoClass, kPointsInSlot0, 0), 0);
    EXPECT_EQ(ackRequest(ALM_CLASS_VIRTUAL, 0, 0), 1);
    EXPECT_EQ(ackRequest(ALM_CLASS_VIRTUAL, 3, 1), 1);
    // The request is used up by one cycle, so a later cycle does not acknowledge new alarms by
    // itself.
    EXPECT_EQ(r->ack_all_request, 0);
}

TEST_F(AlarmSummaryTest, RaisersOnSeveralThreadsLoseNoAlarm) {
    // Each thread toggles its own numbers many times and leaves the odd ones raised.
    auto raiser = [](u8 first) {
        // The three threads have separate numbers but change the same set of flags at once. The
        // many rounds give an update that overwrote another thread's change plenty of chances to
        // show.
        for (int round = 0; round < 2000; ++round) {
            for (u8 n = first; n < first + 10; ++n) alm_summary_update_system_flags(n, 1);
            for (u8 n = first; n < first + 10; ++n) alm_summary_update_system_flags(n, n % 2);
        }
    };
    std::thread a(raiser, 1), b(raiser, 11), c(raiser, 21);
    // All threads must have finished before the cycle runs, so that it sees the final flags.
    a.join();
    b.join();
    c.join();
    block.run(1);
    // Of the numbers 1 to 30 the 15 odd ones stay raised. One cycle takes them all in, so they are
    // listed from the highest, 29, down to 1.
    std::vector<int> wanted;
    for (int n = 29; n >= 1; n -= 2) wanted.push_back(n);
    EXPECT_EQ(list(), wanted);
}

}  // namespace
