// Point words of the recording groups, the channels they name and the texts shown for them.
#include "qv_web/web_points.h"

#include "blockgen/io_module.h"
#include "blockgen/qv_group.h"
#include "blockgen/virtualchan.h"
#include "format/enum_text.h"
#include "model/instances.h"

namespace {

// In a point word the source number 33 stands for the virtual channels and 1 to 16 for the I/O
// slots; channels count from 1 in both.
constexpr u8 kVirtualSource = 33;
constexpr u8 kLastIoSlot = 16;
constexpr u8 kIoChannels = 16;
constexpr u8 kVirtualChannels = 250;
constexpr i8 kStatusEnumeration = -9;

// The position is the stored colour number, so entries must not be sorted, removed or merged, even
// where two are equal: 35 and 41 both give #2FC8D1. The valid numbers are 0 to 55.
constexpr const char* kColours[] = {
    "#FF0000", "#0000FF", "#00FF00", "#FFBF00", "#A03399", "#BF5F00", "#000066", "#006600", "#CC0066", "#FF6633",
    "#FFFF00", "#6633FF", "#990000", "#00CC66", "#660066", "#663300", "#003333", "#00FFFF", "#660033", "#FF3300",
    "#FFFF33", "#990033", "#003300", "#FF66CC", "#3333FF", "#FF6600", "#FF99FF", "#FFFF66", "#CC3300", "#6666FF",
    "#00CC00", "#7430D0", "#00FF99", "#436B67", "#DAAE26", "#2FC8D1", "#DA7226", "#3070D0", "#FF3333", "#6699FF",
    "#9900FF", "#2FC8D1", "#5DD12F", "#006699", "#66FF99", "#CC9900", "#FFFFBF", "#000000", "#333333", "#666666",
    "#8F8F8F", "#A3A3A3", "#BFBFBF", "#CCCCCC", "#DFDFDF", "#FFFFFF",
};

// Record addresses by group, null until Web_init_data_handlers has found them.
u8* g_groupNv[qv_web::kGroupCount] = {};
u8* g_groupRam[qv_web::kGroupCount] = {};

constexpr u8 kMostDecimals = 6;

// A template because the two record types share these field names but no common type; a field
// added here must exist in both.
template <typename Nv>
void commonFields(const Nv& nv, qv_web::ChannelView* view) {
    view->descriptor = nv.descriptor;
    view->units = nv.units;
    view->colour = nv.colour_a;
    view->spanHigh = nv.span_high_a;
    view->spanLow = nv.span_low_a;
    // Limits a stored resolution to 6 decimals, so 9 is read as 6.
    view->resolution = nv.resolution < kMostDecimals ? nv.resolution : kMostDecimals;
    view->alarmNv = nv.alarm;
}

}  // namespace

// The high byte is the source and the low byte the channel. 0x0203 is channel 3 of slot 2, giving
// class kFirstIoChannelClass + 1 and instance 2; 0x2105 is virtual channel 5, instance 4.
qv_web::Point qv_web::decode_point(u16 word) {
    const u8 source = static_cast<u8>(word >> 8);
    const u8 channel = static_cast<u8>(word & 0xFF);
    Point point;
    if (source == 0) return point;
    // Sources 1 to 33 count even when the channel is out of range or the source is one of 17 to
    // 32; such a point stays NotShown. Sources above 33 are neither counted nor shown.
    point.counted = source <= kVirtualSource;
    point.kind = PointKind::NotShown;
    if (source == kVirtualSource && channel >= 1 && channel <= kVirtualChannels) {
        point = {PointKind::Channel, true, kVirtualChannelClass, static_cast<u8>(channel - 1)};
    } else if (source <= kLastIoSlot && channel >= 1 && channel <= kIoChannels) {
        point = {PointKind::Channel, true, static_cast<u8>(kFirstIoChannelClass - 1 + source),
                 static_cast<u8>(channel - 1)};
    }
    return point;
}

const char* qv_web::colour_text(u8 colour) {
    return colour < sizeof kColours / sizeof kColours[0] ? kColours[colour] : "#000000";
}

const char16be* qv_web::status_text(u8 status) { return PA_Get_Globals_Enum_String(kStatusEnumeration, status); }

bool qv_web::channel_view(const Point& point, ChannelView* view) {
    if (point.kind != PointKind::Channel || view == nullptr) return false;
    const BlockKey key = make_block_key(point.classId, point.instance);
    u8* nvBytes = exe_get_nv_data(key);
    u8* ramBytes = exe_get_RAM_data(key);
    // Both records are required, even for a virtual channel that is read from one of them. On
    // false the view is left as it was.
    if (nvBytes == nullptr || ramBytes == nullptr) return false;
    if (point.classId == kVirtualChannelClass) {
        // A virtual channel keeps its value in the non-volatile record.
        const auto& nv = *reinterpret_cast<const virtualchan_nv_t*>(nvBytes);
        commonFields(nv, view);
        view->pv = nv.pv;
        view->status = nv.pv_status;
        return true;
    }
    const auto& nv = *reinterpret_cast<const io_module_nv_t*>(nvBytes);
    const auto& ram = *reinterpret_cast<const io_module_ram_t*>(ramBytes);
    commonFields(nv, view);
    view->pv = ram.pv;
    view->status = ram.pv_status;
    return true;
}

u8* qv_web::group_nv(u8 group) {
    if (group >= kGroupCount) return nullptr;
    // The first request for a group looks up all groups at once. If the engine still has no
    // record, null is returned and the next call tries again.
    if (g_groupNv[group] == nullptr) Web_init_data_handlers();
    return g_groupNv[group];
}

u8* qv_web::group_ram(u8 group) {
    if (group >= kGroupCount) return nullptr;
    if (g_groupRam[group] == nullptr) Web_init_data_handlers();
    return g_groupRam[group];
}

// Running it again replaces the remembered addresses with the engine's current ones.
void Web_init_data_handlers() {
    for (u8 g = 0; g < qv_web::kGroupCount; ++g) {
        g_groupNv[g] = exe_get_nv_data(make_block_key(qv_web::kGroupClass, g));
        g_groupRam[g] = exe_get_RAM_data(make_block_key(qv_web::kGroupClass, g));
    }
}
