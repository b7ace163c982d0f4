// The alarm summary block: Global Ack, the system alarm list and the flags over every channel
// alarm, rebuilt once per engine cycle.
#include "alarm/alm_summary.h"

#include <atomic>
#include <cstring>

#include "access/rights.h"
#include "alarm/channel_alarm.h"
#include "blockgen/alm_summary.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "param/rules.h"

namespace {

constexpr u8 kMaxVirtualChannels = 250;
constexpr u8 kSlots = 16;
// Either of these system alarm numbers in the list puts the instrument into error standby.
constexpr u8 kErrorStandbyAlarms[] = {28, 29};
constexpr u16 kRuleFirstListEntry = 38;
constexpr u16 kRuleGlobalAck = 70;
constexpr u16 kRuleSystemSubclass = 71;
constexpr u16 kRuleAnyUnack = 72;
constexpr u8 kPermissionAlarmAcknowledge = 4;
constexpr u8 kPermissionFullConfiguration = 8;
// A byte offset that has to match the position of ack_request in ALM_RAM_DATA_T; acknowledge_all
// writes through it without the type.
constexpr std::size_t kAckRequest = 10;  // in ALM_RAM_DATA_T

// Raised and cleared from any task: each change is one atomic read-modify-write, so concurrent
// raisers lose no bit. The block copies it into its RAM each cycle.
std::atomic<u64> g_active{0};
const AlarmChannelHooks* g_hooks = nullptr;

// The result can be null, so the getters below test it and answer as if there were no alarm.
alm_summary_ram_t* summary() {
    return reinterpret_cast<alm_summary_ram_t*>(exe_get_RAM_data(make_block_key(alm_summary_CLASS_ID, 0)));
}

// The first word holds the high half: alarm 33 is bit 32 of the mask and so the lowest bit of
// words[0].
u64 load_mask(const be32 (&words)[2]) { return u64{words[0]} << 32 | u32{words[1]}; }
void store_mask(be32 (&words)[2], u64 mask) {
    words[0] = static_cast<u32>(mask >> 32);
    words[1] = static_cast<u32>(mask);
}
// Alarm numbers start at 1, so 1 gives bit 0 and 33 gives bit 32. A 0 would shift by a negative
// count, which is undefined, so callers must keep it out.
u64 bit(u8 n) { return u64{1} << (n - 1); }

// Without hooks a slot counts as having no points, and the walk passes over it.
u8 io_points(u8 slot) {
    return g_hooks != nullptr && g_hooks->io_points != nullptr
               ? g_hooks->io_points(static_cast<u8>(ALM_CLASS_IO_FIRST + slot))
               : 0;
}

// Calls f(class id, instance) for every channel that carries alarms, until it answers false.
template <typename F>
void for_each_channel(F&& f) {
    const u8 vcs = alarm_get_max_vc_with_alarms();
    for (u8 v = 0; v < vcs; ++v) {
        if (!f(ALM_CLASS_VIRTUAL, v)) return;
    }
    for (u8 slot = 0; slot < kSlots; ++slot) {
        const u8 points = io_points(slot);
        for (u8 p = 0; p < points; ++p) {
            if (!f(static_cast<u8>(ALM_CLASS_IO_FIRST + slot), p)) return;
        }
    }
}

void acknowledge_all() {
    for_each_channel([](u8 cls, u8 instance) {
        const u8* nv = exe_get_nv_data(make_block_key(cls, instance));
        u8* ram = exe_get_RAM_data(make_block_key(cls, instance));
        // True means carry on: a channel without both records is skipped and does not end the
        // walk.
        if (nv == nullptr || ram == nullptr) return true;
        // The alarm records sit at different offsets in the RAM of virtual and I/O channels; alarm
        // 2 follows alarm 1 in both.
        const std::size_t first = cls == ALM_CLASS_VIRTUAL ? ALM_RAM_OFFSET_VIRTUAL : ALM_RAM_OFFSET_IO;
        // The request is raised whatever the alarm's state; the alarm's own transitions decide
        // whether it has an effect.
        ram[first + kAckRequest] = 1;
        ram[first + ALM_RECORD_BYTES + kAckRequest] = 1;
        return true;
    });
}

void alm_summary_rebuild_list(alm_summary_ram_t& r) {
    // One snapshot serves the whole rebuild, so the list and both masks agree; an alarm raised
    // meanwhile appears in the next cycle. Relaxed order is enough because no other data is handed
    // over with the mask.
    const u64 active = g_active.load(std::memory_order_relaxed);
    u64 listed = load_mask(r.listed_mask);
    u8* list = r.list;
    for (u8 i = 0; i < ALM_SUMMARY_LIST_ENTRIES && list[i] != 0;) {
        const u8 n = list[i];
        if (n <= ALM_SYSTEM_ALARM_COUNT && (active & bit(n)) != 0) {
            ++i;
            continue;
        }
        // Forgetting the number here lets the alarm enter the list again when it is next raised.
        if (n <= ALM_SYSTEM_ALARM_COUNT) listed &= ~bit(n);
        // The entries behind move up and i stays, so the one that moved in is tested next. With 3
        // gone, 5, 3, 9 becomes 5, 9 and the freed last place is zeroed.
        std::memmove(list + i, list + i + 1, ALM_SUMMARY_LIST_ENTRIES - 1 - i);
        list[ALM_SUMMARY_LIST_ENTRIES - 1] = 0;
    }
    for (u8 n = 1; n <= ALM_SYSTEM_ALARM_COUNT; ++n) {
        if ((active & bit(n)) == 0 || (listed & bit(n)) != 0) continue;
        // New alarms go to the front in rising order, so the highest number ends up first: 4 and 7
        // raised in one cycle turn a list of 9 into 7, 4, 9.
        std::memmove(list + 1, list, ALM_SUMMARY_LIST_ENTRIES - 1);
        list[0] = n;
        listed |= bit(n);
    }
    store_mask(r.active_mask, active);
    store_mask(r.listed_mask, listed);
}

// A channel counts by its first alarm that is not Off; the unacknowledged finding looks at both,
// so an unacknowledged alarm 2 beside an active alarm 1 is never missed.
void alm_summary_update_flags(alm_summary_ram_t& r) {
    bool any = false, unack = false;
    for_each_channel([&](u8 cls, u8 instance) {
        const u8 s1 = alm_get_status(cls, instance, 0), s2 = alm_get_status(cls, instance, 1);
        if (s1 != 0 || s2 != 0) any = true;
        if (s1 >= ALM_STATUS_SAFE_NACK || s2 >= ALM_STATUS_SAFE_NACK) unack = true;
        // The walk ends once both findings are true, as further channels could not change them.
        return !(any && unack);
    });
    r.any_unack_alarm = unack ? 1 : 0;
    // An unacknowledged alarm outranks an acknowledged one: 2 for the former, 1 for any other
    // alarm, 0 for none.
    r.any_channel_alarm = unack ? 2 : any ? 1 : 0;
    u8 entries = 0;
    bool standby = false;
    // Counting stops at the first 0, so the list must have no gaps; the rebuild keeps it closed
    // and has to run first.
    for (; entries < ALM_SUMMARY_LIST_ENTRIES && r.list[entries] != 0; ++entries) {
        for (const u8 n : kErrorStandbyAlarms) standby = standby || r.list[entries] == n;
    }
    // The mode is set or cleared afresh in each cycle, so standby ends in the cycle that drops the
    // last of its alarms from the list.
    if (standby) {
        setErrorStandbyMode();
    } else {
        clrErrorStandbyMode();
    }
    r.any_system_alarm = entries > 0 ? 1 : 0;
    r.any_alarm = r.any_channel_alarm != 0 || r.any_system_alarm != 0 ? 1 : 0;
}

}  // namespace

void alm_summary_update_system_flags(u8 n, u8 set) {
    // Numbers outside 1 to ALM_SYSTEM_ALARM_COUNT are ignored without notice; they have no bit in
    // the mask.
    if (n == 0 || n > ALM_SYSTEM_ALARM_COUNT) return;
    if (set != 0) {
        g_active.fetch_or(bit(n), std::memory_order_relaxed);
    } else {
        g_active.fetch_and(~bit(n), std::memory_order_relaxed);
    }
}

u8 alarm_global_sys_alarm_get() {
    const alm_summary_ram_t* r = summary();
    return r != nullptr ? r->any_system_alarm : 0;
}

u8 alarm_global_any_chan_alarm_get() {
    const alm_summary_ram_t* r = summary();
    return r != nullptr ? r->any_channel_alarm : 0;
}

u8 alarm_get_max_vc_with_alarms() {
    const u8 n = GetMaxInstances(ALM_CLASS_VIRTUAL);
    return n < kMaxVirtualChannels ? n : kMaxVirtualChannels;
}

const u8* alm_summary_system_alarm_list() {
    const alm_summary_ram_t* r = summary();
    // Static, so the pointer stays valid after the return; a missing block reads as an empty list.
    static constexpr u8 kEmpty[1] = {0};
    return r != nullptr ? r->list : kEmpty;
}

// Only the pointer is kept, so the table must live as long as it is installed. Null removes the
// hooks.
void alarm_set_channel_hooks(const AlarmChannelHooks* hooks) { g_hooks = hooks; }
const AlarmChannelHooks* alarm_channel_hooks() { return g_hooks; }

void alm_summary_execute(u8 mode, u8* ram, u8*, u8*, u8) {
    // In configuration mode nothing is touched, so a pending Global Ack waits for the first normal
    // cycle.
    if ((mode & FBLOCK_MODE_CONFIG) != 0) return;
    auto& r = *reinterpret_cast<alm_summary_ram_t*>(ram);
    if (r.ack_all_request != 0) {
        // This only places requests in the channels; the unacknowledged flag falls after the
        // alarms have handled them.
        acknowledge_all();
        r.ack_all_request = 0;
    }
    alm_summary_rebuild_list(r);
    alm_summary_update_flags(r);
}

void alm_summary_cold_start(u8, u8*, u8*, u8) {}

u8 alm_summary_AvailAlt(u16 rule, u8* ram, u8*, u8 source, u8 connection) {
    const auto& r = *reinterpret_cast<const alm_summary_ram_t*>(ram);
    bool yes = false;
    if (rule >= kRuleFirstListEntry && rule < kRuleFirstListEntry + 32) {
        // Rule 38 stands for the first list entry, so rule 40 depends on list[2]; empty places are
        // not available.
        yes = r.list[rule - kRuleFirstListEntry] != 0;
    } else if (rule == kRuleGlobalAck || rule == kRuleAnyUnack) {
        yes = true;
    } else if (rule == kRuleSystemSubclass) {
        yes = source == WS_COMMS || source == WS_UI_5;
    }
    if (!yes) return 0;
    const u8 right = rule == kRuleGlobalAck ? kPermissionAlarmAcknowledge : kPermissionFullConfiguration;
    return connection_write_permitted(connection, right) ? 1 : 0;
}

u8 alm_summary_Effects(u16 rule, u8* ram, u8*, u8, u8) {
    if (rule == kRuleGlobalAck) {
        auto& r = *reinterpret_cast<alm_summary_ram_t*>(ram);
        // The write leaves a request for the next cycle, which then walks the channels; bit 0 of
        // the parameter is cleared at once.
        r.ack_all_request = 1;
        r.global_ack = static_cast<u8>(r.global_ack & ~1u);
    }
    return 1;
}
