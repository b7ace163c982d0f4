/*
 * Creates a fixed set of broadcast queues and defines the global handles that reach them. Each
 * create function passes its handle, size and creator id to one helper, which creates the queue
 * and then stores the resolved queue in the handle. The handles start with a name and a null
 * queue, so creation must come before any use of the stored queue. create_queues stops at the
 * first failure and returns that result.
 */
#include "queues/queue_set.h"

#include <cstdio>

namespace {

// Six characters and the terminator fill each 7-byte row. The handles keep pointers into this
// table, so it must have static storage.
constexpr char kGroupQueueNames[kRecordingGroupCount][7] = {
    "GRPQ00", "GRPQ01", "GRPQ02", "GRPQ03", "GRPQ04", "GRPQ05", "GRPQ06", "GRPQ07", "GRPQ08", "GRPQ09",
    "GRPQ10", "GRPQ11", "GRPQ12", "GRPQ13", "GRPQ14", "GRPQ15", "GRPQ16", "GRPQ17", "GRPQ18", "GRPQ19",
    "GRPQ20", "GRPQ21", "GRPQ22", "GRPQ23", "GRPQ24", "GRPQ25", "GRPQ26", "GRPQ27", "GRPQ28", "GRPQ29"};

// The handle is resolved right after creation so that writers can use it without attaching.
int createResolved(QueueHandle& handle, u32 size, u32 creatorId, const char* failureFormat) {
    const int result = create_queue(size, &handle, kStartupQueueHeadroom, creatorId);
    if (result != QUEUE_OK) {
        std::printf(failureFormat, handle.name);
        return result;
    }
    // Only a queue that exists can be resolved, so this follows the result check.
    handle.queue = extract_queue_id(&handle);
    return QUEUE_OK;
}

constexpr QueueHandle groupHandle(unsigned group) { return {kGroupQueueNames[group], nullptr}; }

}  // namespace

QueueHandle g_dreQ{"DREQ", nullptr};
QueueHandle g_groupQ[kRecordingGroupCount] = {
    groupHandle(0),  groupHandle(1),  groupHandle(2),  groupHandle(3),  groupHandle(4),  groupHandle(5),
    groupHandle(6),  groupHandle(7),  groupHandle(8),  groupHandle(9),  groupHandle(10), groupHandle(11),
    groupHandle(12), groupHandle(13), groupHandle(14), groupHandle(15), groupHandle(16), groupHandle(17),
    groupHandle(18), groupHandle(19), groupHandle(20), groupHandle(21), groupHandle(22), groupHandle(23),
    groupHandle(24), groupHandle(25), groupHandle(26), groupHandle(27), groupHandle(28), groupHandle(29)};
QueueHandle g_systemQ{"SYSQ", nullptr};

int create_dre_queues() {
    return createResolved(g_dreQ, kDreQueueSize, kDreQueueCreatorId, "QUEUE : Failed to create queue %s\n");
}

int create_group_queues() {
    for (unsigned group = 0; group < kRecordingGroupCount; ++group) {
        // The creator id follows the group number: group 7 gets kGroupQueueCreatorIdBase + 7.
        const int result = createResolved(g_groupQ[group], kGroupQueueSize, kGroupQueueCreatorIdBase + group,
                                          "QUEUE : Failed to create queue %s\n");
        // Groups after the failing one are not attempted.
        if (result != QUEUE_OK) return result;
    }
    return QUEUE_OK;
}

int create_system_queues() {
    return createResolved(g_systemQ, kSystemQueueSize, kSystemQueueCreatorId, "QUEUE :Failed to create queue %s\n");
}

int create_queues() {
    if (const int result = create_group_queues(); result != QUEUE_OK) return result;
    if (const int result = create_system_queues(); result != QUEUE_OK) return result;
    return create_dre_queues();
}
