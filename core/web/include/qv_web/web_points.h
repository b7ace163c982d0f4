#pragma once
// A recording group's point words and the channels they name, with the lookup texts the JSON API
// shows for them: colours, channel status and the group tables.
#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

namespace qv_web {

// High byte 0: an empty slot. High byte 1..16 with channel 1..16: an I/O channel of that slot
// (class 141 + slot); 33 with channel 1..250: a virtual channel (class 230). Any other word is
// configured but not shown (another class's data would be read). `counted` is what the live
// values' stop after 20 points counts: a high byte of 1..33.
enum class PointKind : u8 { Empty, Channel, NotShown };
struct Point {
    PointKind kind = PointKind::Empty;
    bool counted = false;
    u8 classId = 0;
    u8 instance = 0;
};
Point decode_point(u16 word);

constexpr u8 kVirtualChannelClass = 0xE6;
constexpr u8 kFirstIoChannelClass = 0x8E;
constexpr u8 kLastIoChannelClass = 0x9D;
constexpr u8 kGroupClass = 0xE7;
constexpr u8 kGroupCount = 30;
constexpr u16 kGroupPoints = 240;

// The trend colour of a channel's "Colour" value; "#000000" beyond the table.
const char* colour_text(u8 colour);
// The channel status text (the shared status enumeration); null beyond it.
const char16be* status_text(u8 status);

// What the API reads of one channel, wherever its class keeps it; null pointers when the point
// names no existing instance.
struct ChannelView {
    const char16be* descriptor = nullptr;  // 21 units
    const char16be* units = nullptr;       // 6 units
    u8 colour = 0;
    f32 spanHigh = 0;
    f32 spanLow = 0;
    f32 pv = 0;
    u8 status = 0;
    u8 resolution = 0;            // decimal places the value is shown with, 0..6
    const u8* alarmNv = nullptr;  // the two ALM_NV_DATA_T records, Alarm1 then Alarm2
};
constexpr std::size_t kDescriptorUnits = 21;
constexpr std::size_t kUnitsUnits = 6;
bool channel_view(const Point& point, ChannelView* view);

// The group's records (group 0..29), null beyond; filled from the block tables by
// Web_init_data_handlers.
u8* group_nv(u8 group);
u8* group_ram(u8 group);

}  // namespace qv_web

// Refreshes the group tables of the JSON API.
void Web_init_data_handlers();
