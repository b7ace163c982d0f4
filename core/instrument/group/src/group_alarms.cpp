// The group's alarm summary: acknowledge, status changes of its points' alarms, and the messages
// that report them.
#include <cstdio>
#include <iterator>

#include "blockgen/qv_group.h"
#include "blockgen/velk_strings.h"
#include "format/dictionary.h"
#include "format/enum_text.h"
#include "group/group.h"
#include "group_points.h"
#include "model/instances.h"
#include "queues/group_message.h"
#include "strings/unicode.h"

namespace {

// Source 1 gives class 0x8E and source 16 gives 0x9D.
constexpr u8 kIoClassBase = 0x8D;  // + source 1..16
constexpr u8 kVirtualChannelClass = 0xE6;
constexpr u8 kAlarmPrefixes = 10;  // front-panel enumeration of "Inactive:", "Active:", "Ack:"

enum AlarmStatus : u8 { ALARM_OFF = 0, ALARM_ACTIVE = 1 };
enum AlarmLatch : u8 { LATCH_AUTO = 1, LATCH_TRIGGER = 3 };
// One pending byte serves both alarms of a slot: alarm 1 uses the low four bits and alarm 2 the
// same bits shifted up by four. A new bit must therefore stay below 16.
enum PendingBit : u8 { BECAME_ACTIVE = 1, BECAME_INACTIVE = 2, BECAME_ACTIVE_ACKED = 4 };

// The longest message: "Inactive:" and 30 entries " Ch16.16(Al2)".
constexpr std::size_t kMessageMaxText = 9 + GROUP_MESSAGE_ENTRIES * 13;

// Only the pointer is kept, so an installed layout must outlive its use here.
const ChannelAlarmLayout* g_layouts[2] = {nullptr, nullptr};

const qv_group_nv_t* as_nv(const u8* nv) { return reinterpret_cast<const qv_group_nv_t*>(nv); }

u8 slot_source(const qv_group_nv_t* n, unsigned slot) { return static_cast<u8>(static_cast<u16>(n->point[slot]) >> 8); }
u8 slot_channel(const qv_group_nv_t* n, unsigned slot) { return static_cast<u8>(static_cast<u16>(n->point[slot])); }

// Formats one entry from its dictionary pattern (" Ch%d.%d(Al%d)" or " VCh%d(Al%d)").
void append_entry(char16be* text, std::size_t capacity, u8 source, u8 channel, u8 alarm) {
    char pattern[32];
    char entry[48];
    // The arguments must match the pattern's conversions: a virtual channel has no module number
    // and takes two, an I/O channel three. Alarms are counted from 0 in the code and from 1 in the
    // text.
    if (source == POINT_VIRTUAL_CHANNEL) {
        unicode_ncopytoAscii(pattern, PA_Get_Dictionary_String(velk_strings_text::alarm_entry_virtual),
                             sizeof pattern - 1);
        std::snprintf(entry, sizeof entry, pattern, channel, alarm + 1);
    } else {
        unicode_ncopytoAscii(pattern, PA_Get_Dictionary_String(velk_strings_text::alarm_entry_channel),
                             sizeof pattern - 1);
        std::snprintf(entry, sizeof entry, pattern, source, channel, alarm + 1);
    }
    unicode_concatFromAscii(text, capacity, entry, 0);
}

}  // namespace

namespace group {

bool source_names_block(u8 source) {
    return (source >= POINT_FIRST_MODULE && source <= POINT_LAST_MODULE) || source == POINT_VIRTUAL_CHANNEL;
}

PointAlarms point_alarms(u8 source, u8 channel) {
    PointAlarms p;
    // Channel 0 has to be turned away here, since the channel - 1 below would wrap round to
    // instance 255. The result then keeps its defaults, and callers test exists() before using it.
    if (!source_names_block(source) || channel == 0) return p;
    const bool virtual_channel = source == POINT_VIRTUAL_CHANNEL;
    const u8 cls = virtual_channel ? kVirtualChannelClass : static_cast<u8>(kIoClassBase + source);
    const BlockKey key = make_block_key(cls, static_cast<u8>(channel - 1));
    p.nv = exe_get_nv_data(key);
    p.ram = exe_get_RAM_data(key);
    p.layout = g_layouts[virtual_channel ? CHANNEL_VIRTUAL : CHANNEL_IO];
    return p;
}

}  // namespace group

void group_set_alarm_layout(ChannelKind kind, const ChannelAlarmLayout* layout) {
    if (kind <= CHANNEL_VIRTUAL) g_layouts[kind] = layout;
}

// Both alarms of each point get the request, whatever their status. A channel listed in two slots
// is asked twice.
void ackGroupAlarms(const u8* nv) {
    const qv_group_nv_t* n = as_nv(nv);
    for (unsigned slot = 0; slot < GROUP_POINTS; ++slot) {
        const group::PointAlarms p = group::point_alarms(slot_source(n, slot), slot_channel(n, slot));
        if (!p.exists()) continue;
        p.request_acknowledge(0);
        p.request_acknowledge(1);
    }
}

// Compares each alarm with its status at the previous call and queues the changes in the slot's
// pending byte, which groupSendAlarmMessage later empties. The previous statuses lie in pairs, so
// slot 3, alarm 2 is entry 7.
u8 groupCollectAlarmTransitions(u8* ram, const u8* nv) {
    auto* r = reinterpret_cast<qv_group_ram_t*>(ram);
    const qv_group_nv_t* n = as_nv(nv);
    u8 any_on = 0;
    for (unsigned slot = 0; slot < GROUP_POINTS; ++slot) {
        const group::PointAlarms p = group::point_alarms(slot_source(n, slot), slot_channel(n, slot));
        if (!p.exists()) continue;
        for (u8 a = 0; a < 2; ++a) {
            const u8 status = p.status(a);
            const u8 latch = p.latch(a);
            // Taken before the latch is considered, so a trigger alarm counts here although its
            // changes are never queued.
            if (status != ALARM_OFF) any_on = 1;
            u8& previous = r->previous_alarm_status[2 * slot + a];
            if (status != previous && latch != LATCH_TRIGGER) {
                // Any status other than Off counts as active, so a change between two such
                // statuses queues the active bit again.
                u8 bits = status == ALARM_OFF ? BECAME_INACTIVE : BECAME_ACTIVE;
                // An alarm with the automatic latch also queues its acknowledge entry as it
                // becomes active. For alarm 2 the bits are (1 | 4) << 4 = 0x50.
                if (status == ALARM_ACTIVE && latch == LATCH_AUTO) bits |= BECAME_ACTIVE_ACKED;
                // Merged with the bits already there, so changes not yet sent are kept.
                r->pending[slot] = static_cast<u8>(r->pending[slot] | (bits << (4 * a)));
            }
            // Updated even when nothing was queued; otherwise a trigger alarm's old change would
            // be reported once its latch setting changed.
            previous = status;
        }
    }
    return any_on;
}

// The kind chooses only the prefix and the mask only the pending bits, so the caller must pass a
// matching pair. After a 0 it has to call again to get the remaining entries.
u8 groupSendAlarmMessage(const u8* nv, u8 kind, u8 group, u8* pending, u8 mask) {
    const qv_group_nv_t* n = as_nv(nv);
    char16be text[kMessageMaxText + 1] = {};
    const char16be* prefix = PA_Get_Enum_String(kAlarmPrefixes, kind);
    if (prefix != nullptr) unicode_concatFromUnicode(text, std::size(text), prefix, 0);
    unsigned entries = 0;
    for (unsigned slot = 0; slot < GROUP_POINTS && entries < GROUP_MESSAGE_ENTRIES; ++slot) {
        // The limit is tested here too, because a message can fill up between the two alarms of a
        // slot. The second alarm's bit then stays set for the next call.
        for (u8 a = 0; a < 2 && entries < GROUP_MESSAGE_ENTRIES; ++a) {
            const u8 bit = static_cast<u8>(mask << (4 * a));
            if ((pending[slot] & bit) == 0) continue;
            // Cleared before the source is checked, so a change whose slot no longer names a
            // channel is dropped instead of waiting forever.
            pending[slot] = static_cast<u8>(pending[slot] & ~bit);
            const u8 source = slot_source(n, slot);
            if (!group::source_names_block(source)) continue;
            append_entry(text, std::size(text), source, slot_channel(n, slot), a);
            ++entries;
        }
    }
    // A prefix alone is never sent.
    if (entries == 0) return 1;
    u8 record[group_msg::length(kMessageMaxText)];
    const std::size_t length = group_msg::encode(record, kMessageMaxText, kGroupMessageAlarm, text);
    group_msg::write(record, length, group);
    // A full message may have taken the last entries: with exactly 30 waiting this answers 0, and
    // the next call finds none, sends nothing and answers 1.
    return entries < GROUP_MESSAGE_ENTRIES ? 1 : 0;
}
