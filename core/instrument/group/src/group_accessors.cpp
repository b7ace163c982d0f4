// Intervals, points and the history drive figures of the recording groups.
#include "blockgen/qv_group.h"
#include "group/group.h"
#include "group_hooks.h"
#include "model/instances.h"

namespace {

constexpr i32 kShortestIntervalMs = 125;
// Indexed by the interval code. Code 0 never reaches the table, because intervalToMilliseconds
// answers it beforehand with the same 125 ms.
constexpr i32 kIntervalMs[16] = {125,   250,   500,    1000,   2000,   5000,    10000,   20000,
                                 30000, 60000, 120000, 300000, 600000, 1200000, 1800000, 3600000};
constexpr u8 kCompressionHigh = 1;
constexpr f64 kBytesPerMegabyte = 1048576.0;
constexpr f64 kFileOverhead = 1.005;  // headers and record framing on top of the samples
constexpr f64 kSecondsPerDay = 86400.0;

const qv_group_nv_t* group_nv(u8 group) {
    if (group >= GROUP_COUNT) return nullptr;
    return reinterpret_cast<const qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, group)));
}

// The member pointer selects which of the four interval fields is read, so the accessors share one
// check for a missing group.
i32 interval_of(u8 group, bei32 qv_group_nv_t::*field) {
    const qv_group_nv_t* n = group_nv(group);
    return n != nullptr ? intervalToMilliseconds(n->*field) : kShortestIntervalMs;
}

}  // namespace

// Code 5 gives 5000 ms and code 15 one hour, while 0, 16 or a negative code gives 125 ms.
i32 intervalToMilliseconds(i32 code) {
    if (code < 1 || code > 15) return kShortestIntervalMs;
    return kIntervalMs[code];
}

i32 getRecordingInterval(u8 group) { return interval_of(group, &qv_group_nv_t::interval_a); }
i32 getRecordingIntervalB(u8 group) { return interval_of(group, &qv_group_nv_t::interval_b); }
i32 getTrendInterval(u8 group) { return interval_of(group, &qv_group_nv_t::trend_interval_a); }
i32 getTrendIntervalB(u8 group) { return interval_of(group, &qv_group_nv_t::trend_interval_b); }

// Only the source is looked at, so a slot counts even if its channel is 0. The result fits a u8
// because there are 240 slots.
u8 getNumberRecordPoints(const u8* nv) {
    if (nv == nullptr) return 0;
    u8 count = 0;
    for (unsigned slot = 0; slot < GROUP_POINTS; ++slot) {
        if (getPointModule(nv, static_cast<u8>(slot)) > 0) ++count;
    }
    return count;
}

// A point packs its source in the high byte and its channel in the low one: 0x2103 is source 33,
// channel 3.
u8 getPointModule(const u8* nv, u8 slot) {
    if (nv == nullptr || slot >= GROUP_POINTS) return 0;
    return static_cast<u8>(static_cast<u16>(reinterpret_cast<const qv_group_nv_t*>(nv)->point[slot]) >> 8);
}

u8 getPointChannel(const u8* nv, u8 slot) {
    if (nv == nullptr || slot >= GROUP_POINTS) return 0;
    return static_cast<u8>(static_cast<u16>(reinterpret_cast<const qv_group_nv_t*>(nv)->point[slot]));
}

f64 secondsPerMegabyteOfFlash() {
    f64 bytes_per_second = 0.0;
    for (u8 g = 0; g < GROUP_COUNT; ++g) {
        const qv_group_nv_t* n = group_nv(g);
        if (n == nullptr || n->enable == 0) continue;
        const i32 points = getNumberRecordPoints(reinterpret_cast<const u8*>(n));
        const i32 per_point = n->uhh_compression == kCompressionHigh ? 2 : 5;
        // Besides its value, each point takes half a byte, rounded up over the group, and each
        // sample two more bytes. Three points without high compression need 15 + 2 + 2 = 19 bytes.
        const i32 bytes_per_sample = points * per_point + (points + 1) / 2 + 2;
        const i32 interval_ms = group::recording_interval_ms(g);
        // An interval of 0 means the group records nothing; skipping it also avoids a division by
        // zero. The 19 bytes above, every 125 ms, add 152 bytes per second.
        if (interval_ms > 0) bytes_per_second += bytes_per_sample / (interval_ms / 1000.0);
    }
    // Nothing recording uses nothing up: no estimate rather than an infinite one.
    if (bytes_per_second <= 0.0) return 0.0;
    // At 152 bytes per second one megabyte lasts 1048576 / (1.005 * 152), about 6864 seconds.
    return static_cast<f32>(kBytesPerMegabyte / (kFileOverhead * bytes_per_second));
}

void groupUpdateFlashFigures(u8* ram, const u8*) {
    auto* r = reinterpret_cast<qv_group_ram_t*>(ram);
    // The shift drops any part of a megabyte.
    const f32 size_mb = static_cast<f32>(group::history_drive_size() >> 20);
    // One megabyte short, so the figure never promises the last, partly used megabyte.
    const f32 free_mb = static_cast<f32>(group::history_drive_free() >> 20) - 1.0f;
    r->flash_size = size_mb;
    // With no drive the subtraction gives -1, which is shown as 0.
    r->flash_free = free_mb > 0.0f ? free_mb : 0.0f;
    // The duration is in days and rests on the drive's whole size, not on what is free: 1000 MB at
    // 6864 seconds each is about 79.4 days.
    r->flash_duration = static_cast<f32>(secondsPerMegabyteOfFlash() / kSecondsPerDay * size_mb);
}
