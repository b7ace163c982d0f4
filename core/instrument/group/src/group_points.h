#pragma once
// The block a point reference names, and the alarm bytes of that block.
#include "base/types.h"
#include "group/group.h"

namespace group {

struct PointAlarms {
    const u8* nv = nullptr;  // the channel block's records, null when the point names none
    u8* ram = nullptr;
    const ChannelAlarmLayout* layout = nullptr;

    bool exists() const { return nv != nullptr && ram != nullptr && layout != nullptr; }
    u8 status(u8 alarm) const { return nv[layout->nv_status + alarm * kAlarmRecordStride]; }
    u8 latch(u8 alarm) const { return nv[layout->nv_latch + alarm * kAlarmRecordStride]; }
    void request_acknowledge(u8 alarm) const { ram[layout->ram_ack[alarm]] = 1; }
};

// Only sources 1..16 (I/O modules) and 33 (virtual channels) name a block; any other source,
// though the limit admits 17..32, is never used to reach block data.
bool source_names_block(u8 source);
PointAlarms point_alarms(u8 source, u8 channel);

}  // namespace group
