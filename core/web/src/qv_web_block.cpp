// The web server block: its rules, its cold start, and each cycle the start or restart of the web
// task and a look at the recording groups' message queues.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "access/rights.h"
#include "blockgen/qv_web.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "model/instances.h"
#include "param/seams.h"
#include "queues/broadcast_queue.h"
#include "queues/queue_set.h"
#include "qv_web/qv_web.h"
#include "qv_web/web_points.h"
#include "web_internal.h"

namespace {

constexpr u8 kConfigCycle = 0x01;
constexpr u8 kStartCycle = 0x40;
constexpr u8 kGroupClass = 0xE7;
constexpr u8 kRecordingEnabled = 3;
constexpr u32 kReaderId = 0x51574542;  // one reader identity for every group queue
constexpr u16 kMessageBuffer = 402;

u8 g_attached[kRecordingGroupCount] = {};
// Set by the engine's cycle, read and cleared by the web task's requests.
std::atomic<u8> g_newMessage[kRecordingGroupCount] = {};
TASK_ID g_webTask = 0;

void watchGroups() {
    u8 buffer[kMessageBuffer];
    u16 got = 0;
    const u8 groups = std::min<u8>(GetMaxInstances(kGroupClass), kRecordingGroupCount);
    for (u8 g = 0; g < groups; ++g) {
        if (g_attached[g] == 0 && task_attach_to_read_queue(&g_groupQ[g], kReaderId) == 0) g_attached[g] = 1;
        if (g_attached[g] == 0) continue;
        // Every waiting message is taken each cycle: one a cycle would hold the writers back.
        bool any = false;
        while (read_q(g_groupQ[g].queue, buffer, sizeof buffer, &got, kReaderId) != QUEUE_EMPTY &&
               g_groupQ[g].queue != nullptr) {
            any = true;
        }
        if (any && qv_web::group_recording_status(g) == kRecordingEnabled)
            g_newMessage[g].store(1, std::memory_order_relaxed);
    }
}

}  // namespace

u8 get_new_message_status(u8 group) {
    return group < kRecordingGroupCount ? g_newMessage[group].load(std::memory_order_relaxed) : 0;
}
void clear_new_message_status(u8 group) {
    if (group < kRecordingGroupCount) g_newMessage[group].store(0, std::memory_order_relaxed);
}

void qv_web_cold_start(u8, u8*, u8*, u8 instance) {
    apply_param_defaults(qv_web_CLASS_ID, instance, qv_web_defaults, qv_web_defaults_count);
}

void qv_web_execute(u8 flags, u8* ram, u8* nv, u8*, u8) {
    if ((flags & kConfigCycle) != 0 && (flags & kStartCycle) != 0) {
        std::memset(g_attached, 0, sizeof g_attached);
        for (auto& flag : g_newMessage) flag.store(0, std::memory_order_relaxed);
    }
    if ((flags & kConfigCycle) != 0) qv_web_start_task(ram, nv);
    watchGroups();
}

u8 qv_web_AvailAlt(u16 rule, u8*, u8* nvBytes, u8, u8 connection) {
    const auto* nv = reinterpret_cast<const qv_web_nv_t*>(nvBytes);
    u8 answer = 0;
    if (rule == 0) answer = nv->server_enable != 0 ? 1 : 0;
    if (rule == 1) answer = nv->server_enable != 0 && nv->security != 1 ? 1 : 0;
    if (answer == 1 && !connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION)) answer = 0;
    return answer;
}

u8 qv_web_Effects(u16, u8*, u8*, u8, u8) { return 1; }

void qv_web_start_task(u8* ramBytes, u8* nvBytes) {
    auto* ram = reinterpret_cast<qv_web_ram_t*>(ramBytes);
    qv_web::set_block_records(ramBytes, nvBytes);
    Web_init_data_handlers();
    qv_web::server_status(*ram).store(1);
    qv_web::restart_request(*ram).store(0);
    if (g_webTask == 0) {
        const TASK_ID id =
            taskSpawn(task_table::kWebTask, qv_web::goahead_main, reinterpret_cast<std::intptr_t>(ramBytes));
        if (id != ERROR) g_webTask = id;
        return;
    }
    qv_web::restart_request(*ram).store(1);
}
