#pragma once
// Recording groups with their queues, channel blocks with alarm bytes at a test layout, and one
// logged-in connection.
#include <gtest/gtest.h>

#include <memory>

#include "blockgen/qv_group.h"
#include "group/group.h"
#include "testsupport/group_queues.h"

namespace group_test {

constexpr u8 kSlot = 3;
constexpr u16 kEngineer = 2;
constexpr u8 kVirtualChannelClass = 0xE6;
constexpr u8 kIoClassBase = 0x8D;  // + module 1..16

// Alarm 1's latch and status at the start of the channel's NV data, alarm 2's 52 bytes on; the
// acknowledge requests at RAM bytes 10 and 11.
inline constexpr ChannelAlarmLayout kLayout{0, 1, {10, 11}};

enum : u8 { OFF = 0, ACTIVE = 1, SAFE_NOT_ACKD = 2, ACTIVE_NOT_ACKD = 3 };
enum : u8 { NONE = 0, AUTO = 1, MANUAL = 2, TRIGGER = 3 };

class GroupTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static qv_group_nv_t* nv(u8 group = 0);
    static qv_group_ram_t* ram(u8 group = 0);
    static u8* nv_bytes(u8 group = 0) { return reinterpret_cast<u8*>(nv(group)); }
    static u8* ram_bytes(u8 group = 0) { return reinterpret_cast<u8*>(ram(group)); }
    // Point slot (0..239) of a group names source/channel.
    static void set_point(u8 group, unsigned slot, u8 source, u8 channel);
    // The alarm bytes of a channel block.
    static void set_alarm(u8 source, u8 channel, u8 alarm, u8 status, u8 latch);
    static u8 ack_request(u8 source, u8 channel, u8 alarm);
    // Runs the group's execute entry once in an ordinary cycle.
    static void run(u8 group = 0, u8 mode = 0);
    static f64 now_ms();

    std::unique_ptr<testsupport::GroupQueues> queues;
};

}  // namespace group_test
