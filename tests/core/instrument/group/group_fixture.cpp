/*
 * Gives the group tests a known starting state and short ways to set up points and alarms. SetUp
 * zeroes the group and channel blocks, installs the alarm layouts, and opens a connection with a
 * logged-in engineer; TearDown takes the global hooks and layouts out again. Tests place a point
 * in a group's NV data, write an alarm status into the channel that the point names, and call
 * run() for one cycle. The results are then read from the group's RAM, the channel's acknowledge
 * bytes or the queues.
 */
#include "group_fixture.h"

#include <cstring>

#include "access/connection.h"
#include "access/security_services.h"
#include "audit/audit_trail.h"
#include "model/instances.h"
#include "systime/system_ticks.h"
#include "testsupport/param_hooks.h"

namespace group_test {
namespace {

u8* channel_nv(u8 source, u8 channel) {
    // Source 33 selects the virtual channel class, and an I/O source is added to the class base.
    // Channels count from 1 and instances from 0, so channel must be at least 1: 0 would wrap to
    // instance 255.
    const u8 cls = source == 33 ? kVirtualChannelClass : static_cast<u8>(kIoClassBase + source);
    return exe_get_nv_data(make_block_key(cls, static_cast<u8>(channel - 1)));
}
u8* channel_ram(u8 source, u8 channel) {
    const u8 cls = source == 33 ? kVirtualChannelClass : static_cast<u8>(kIoClassBase + source);
    return exe_get_RAM_data(make_block_key(cls, static_cast<u8>(channel - 1)));
}

// Zeroes NV and RAM of each instance, using the sizes from the class table, so values from an
// earlier test cannot pass for results.
void clear_class(u8 cls) {
    for (u8 i = 0; i < GetMaxInstances(cls); ++i) {
        const ClassInfo* info = class_info(cls);
        std::memset(exe_get_nv_data(make_block_key(cls, i)), 0, info->nv_bytes);
        std::memset(exe_get_RAM_data(make_block_key(cls, i)), 0, info->ram_bytes);
    }
}

}  // namespace

void GroupTest::SetUp() {
    queues = std::make_unique<testsupport::GroupQueues>();
    testsupport::set_nv_commit(nullptr);
    clear_class(qv_group_CLASS_ID);
    clear_class(kVirtualChannelClass);
    for (u8 m = 1; m <= 16; ++m) clear_class(static_cast<u8>(kIoClassBase + m));
    group_set_alarm_layout(CHANNEL_IO, &kLayout);
    group_set_alarm_layout(CHANNEL_VIRTUAL, &kLayout);
    group_set_hooks(GroupHooks{});
    connectionTableOpen();
    ASSERT_TRUE(connectionSlotOccupy(kSlot));
    connectionSetUser(kSlot, USER_SESSION, kEngineer);
    connectionSetUserLoggedIn(kSlot, USER_SESSION);
    audit_set_user_name_query([](u16 user) -> const char* { return user == kEngineer ? "Engineer" : "Admin"; });
    // Gives message timestamps a nonzero time, so a record that carried no time would not match.
    maintain_system_ticks(8 * 1000);  // a time that is not the epoch
}

void GroupTest::TearDown() {
    audit_set_user_name_query(nullptr);
    security_ports::set_user_table(nullptr);
    connectionTableClose();
    group_set_alarm_layout(CHANNEL_IO, nullptr);
    group_set_alarm_layout(CHANNEL_VIRTUAL, nullptr);
    group_set_hooks(GroupHooks{});
    testsupport::set_ui_sources(nullptr, nullptr);
    testsupport::set_instrument_mode(nullptr);
    // Released last, after the hooks and layouts are gone; SetUp makes a new set for each test.
    queues.reset();
}

qv_group_nv_t* GroupTest::nv(u8 group) {
    return reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, group)));
}

qv_group_ram_t* GroupTest::ram(u8 group) {
    return reinterpret_cast<qv_group_ram_t*>(exe_get_RAM_data(make_block_key(qv_group_CLASS_ID, group)));
}

void GroupTest::set_point(u8 group, unsigned slot, u8 source, u8 channel) {
    // Packs a point as the group stores it, source in the high byte and channel in the low byte:
    // source 33, channel 9 gives 0x2109.
    nv(group)->point[slot] = static_cast<i16>(source << 8 | channel);
}

void GroupTest::set_alarm(u8 source, u8 channel, u8 alarm, u8 status, u8 latch) {
    u8* n = channel_nv(source, channel);
    // The alarm index counts from 0, so alarm 2 is index 1 and lies one record stride further on.
    n[kLayout.nv_status + alarm * kAlarmRecordStride] = status;
    n[kLayout.nv_latch + alarm * kAlarmRecordStride] = latch;
}

u8 GroupTest::ack_request(u8 source, u8 channel, u8 alarm) {
    return channel_ram(source, channel)[kLayout.ram_ack[alarm]];
}

void GroupTest::run(u8 group, u8 mode) { qv_group_execute(mode, ram_bytes(group), nv_bytes(group), nullptr, group); }

// Converts the current ticks to UTC milliseconds. It equals a record's timestamp only if the ticks
// have not moved since the cycle that sent it.
f64 GroupTest::now_ms() {
    f64 utc = 0.0;
    ticks_to_utc(&utc, get_ticks());
    return utc;
}

}  // namespace group_test
