#pragma once
// fb_dre: the recording engine system block. Once per engine cycle it decides what each recording
// group's history receives (samples on the group's grid, alarm changes, group messages, batch
// events, recording status) and writes recording messages into "DREQ" for the recording task,
// which it creates. It never touches a file. Block data of other subsystems come through one
// narrow table; an entry left unset answers "no data".
#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "history/dre_header_set.h"
#include "history/dre_task.h"

// The instrument's name and locale as the segment headers carry them.
struct DreLocale {
    char16be name[21] = {};
    char16be language[6] = {};
    char16be country[6] = {};
    char16be zone[7] = {};
    i32 zoneOffsetMs = 0;
    char16be dstStart[21] = {};
    char16be dstEnd[21] = {};
    u8 dstEnabled = 0;
};

// The block data the recording engine reads. Slots: 0..511 I/O channels (module slot s / 16,
// channel s % 16), 512 + v virtual channel v + 1.
struct DreBlockData {
    void* context = nullptr;
    // Recording groups (0..29).
    bool (*group_enabled)(void* context, u8 group) = nullptr;
    i32 (*interval_ms)(void* context, u8 group, bool intervalB) = nullptr;
    u8 (*uhh_compression)(void* context, u8 group) = nullptr;             // 1 High
    u16 (*point_reference)(void* context, u8 group, u8 index) = nullptr;  // 0..239; source << 8 | channel
    u8* (*suspend_byte)(void* context, u8 group) = nullptr;
    bool (*suspend_wired)(void* context, u8 group) = nullptr;
    u8 (*select_interval_b)(void* context, u8 group) = nullptr;
    // Descriptor (empty: "G" and the group number), grid type and divisions of the segment header.
    void (*group_texts)(void* context, u8 group, DRE_SEG_HDR_T* segment) = nullptr;
    void (*set_status)(void* context, u8 group, u8 status) = nullptr;
    // Channels: false is "no data" (a missing module or channel).
    bool (*channel_value)(void* context, u16 slot, f64* value, u8* status, u8* pointState) = nullptr;
    bool (*point_header)(void* context, u16 slot, DRE_PT_HDR_T* header) = nullptr;
    u8 (*alarm_status)(void* context, u16 slot, u8 alarm) = nullptr;  // 0 Off .. 3 Active Not Ackd
    // Instrument.
    bool (*clone_mode)(void* context) = nullptr;
    bool (*config_mode)(void* context) = nullptr;
    void (*locale)(void* context, DreLocale* out) = nullptr;
    u16 virtual_channels = 0;
    // Batches (group g's own batch instance is g). The hand-over bytes of the group's own instance,
    // set by the batch and cleared here when taken: start, stop.
    u8* (*batch_start_request)(void* context, u8 group) = nullptr;
    u8* (*batch_stop_request)(void* context, u8 group) = nullptr;
    // Whether the group's batch runs (instrument scope answers from instance 0).
    bool (*batch_active)(void* context, u8 group) = nullptr;
    // The batch data of the group: with header set all from the instance that answers for the
    // group; else start time, segment and name from the group's own instance and the fields from
    // the answering one (a start message).
    void (*batch_data)(void* context, u8 group, bool header, DreBatch* out) = nullptr;
    void (*system_alarm)(void* context, u32 number, u32 active) = nullptr;
    // The instrument's storage on the host's disk is full: the recording task stops the groups
    // (DreWriterHooks); once it has room again they start anew here.
    bool (*storage_full)(void* context) = nullptr;
    const u8* mac = nullptr;  // six bytes
    const char* history_directory = "/history";
    QueueHandle* dre_queue = nullptr;
    QueueHandle* group_queues = nullptr;  // 30
    DreHistServices history_services;
};

inline constexpr u16 kDreIoSlotCount = 16 * 16;  // slots a point reference can name
inline constexpr u32 kDreQueueId = 302;
inline constexpr u32 kDreMaxSlowDown = 1024;
inline constexpr u8 kDreNoDataStatus = 9;

class fb_dre {
public:
    explicit fb_dre(const DreBlockData& data);
    ~fb_dre();
    fb_dre(const fb_dre&) = delete;
    fb_dre& operator=(const fb_dre&) = delete;

    void start();
    void recreate();
    void update();
    // Detaches the task; waits a bounded time. True when it reported detached.
    bool kill();
    // Moves every message waiting in the groups' queues into "DREQ" now, as the next update would
    // (nothing while the header set waits to be rebuilt). The stop calls it, holding the engine
    // out, before the task's final flush: a message sent just before the stop would otherwise wait
    // for a cycle that never comes.
    void moveGroupMessages();
    u8 getCurrentStatus(u8 group) const;
    static u32 niceFactor(u32 interval, u32 ticksPerSecond);

    // The task once it is whole (made, attached and started), else nullptr; any task may ask.
    DreTask* task() const { return published_.load(std::memory_order_acquire); }
    // The instrument's stop: from now on no start makes a task. Answers the task as it stands, a
    // whole one or none; a start under way is waited for.
    DreTask* beginStop();
    const DRE_INST_HDR_T& headerSet() const { return set_; }
    // The set a recording task of its own attaches to (benchmarks drive one without the block's task).
    DRE_INST_HDR_T* headerSetForTask() { return &set_; }
    u32 slowDown(u8 group) const { return groups_[group].slowDown; }
    // Ticks between the group's samples in the header set in force; 0 for a group not recorded.
    u32 activeInterval(u8 group) const;
    const DreBlockData& blockData() const { return data_; }
    bool running() const { return running_; }

private:
    struct Group {
        u8 suspend = 0;
        bool suspendWired = false;
        bool queueAttached = false;  // as reader of the group's queue, once for the block's life
        bool messageLost = false;
        u32 slowDown = 1;
        u32 active = 8;
        f64 next = 0;
        u8 selectB = 0;
        u8 target = 0;
        u8 sent = 0;
        u8 storedBytes = 4;
        bool offset = false;
        std::vector<u8> alarms;  // last 2-bit states
    };

    void startCommon();
    void genHistHdr();
    DreLocale readLocale() const;
    // Takes the instrument's name, zone and language as they are now (the daylight-saving rule is
    // taken only by a start or recreate); a change of zone or language ends the files.
    void refreshLocale();
    void rebuildPoints(u8 g);
    void statusDecision(u8 g);
    void buildHeaderSet();
    void genSegHdrs(u8 g);
    // The group's reference values and alarm states, from this cycle's values.
    void genRefPV(u8 g);
    void genRefAlm(u8 g);
    void genPtHdr(u8 g, u16 slot);
    // Takes every group's SelectIntervalB; a change rebuilds the header set.
    void updateABSelects();
    void readValues();
    // The group's alarm states (2 bits each, one byte per alarm, in point order) into out.
    void alarmStates(u8 g, std::vector<u8>* out) const;
    // The slots of the group's points, in slot order (kept by rebuildPoints).
    const std::vector<u16>& slotsOf(u8 g) const;
    int send(std::span<const u8> message);
    // The reused buffer of the cycle's samples and alarm states, sized and zeroed for one message.
    std::span<u8> scratch(std::size_t length);
    void sendSample(u8 g);
    void sendAlarmIfChange(u8 g);
    void sendRecStatus(u8 g);
    void sendStop(f64 time);
    void sendTimeChangedMessage(u8 g);
    // The clock was set (a new time segment): every group records "Time/Date changed" and, where
    // files are open, they end, so that the next header set starts new ones in the new segment.
    void clockSet(bool filesOpen);
    void sendGroupSlowedMessage(u8 g);
    void genBatchHdr(u8 g, u8 flag);
    // Takes a set hand-over byte of the group's batch (clears it); false when none is set.
    bool takeBatchRequest(u8 g, bool stop);
    bool batchRequestPending(u8 g) const;
    void sendBatchStart(u8 g);
    void sendBatchStop(u8 g);
    void groupMessages(u8 g);
    void overload();
    void prodDreTask();
    void alarm(u32 number, u32 active) const;
    u8 header(std::span<u8> m, u8 type, u8 group) const;

    DreBlockData data_;
    u16 slots_;
    DRE_INST_HDR_T set_;
    std::unique_ptr<DreTask> task_;
    std::unique_ptr<OSTask> taskRunner_;
    // The start that makes the task and the stop's look at it exclude each other.
    SEM_ID taskLock_ = nullptr;
    bool stopping_ = false;  // under taskLock_
    std::atomic<DreTask*> published_{nullptr};
    xcb* drex_ = nullptr;
    std::vector<Group> groups_;
    // Each group's activeInterval as the engine last built its header, for the other tasks that ask
    // (the archiver's flash figures) while the engine rebuilds the set.
    std::array<std::atomic<u32>, kDreGroups> recordedInterval_{};
    std::vector<std::vector<u16>> groupSlots_;
    std::vector<u16> recordedSlots_;  // every slot some group records, in slot order
    std::vector<f64> values_;
    std::vector<u8> statuses_, pointStates_;
    std::vector<u8> buffer_;
    std::vector<u8> scratch_;
    std::vector<u8> alarmScratch_;
    bool running_ = false;
    bool storageFull_ = false;  // as the last cycle found the instrument's storage
    DreLocale locale_;          // as taken
    DreLocale headerLocale_;    // as the header set in force carries it
    f64 now_ = 0;
    u32 segment_ = 0;
    u8 fastest_ = 0;
    u32 fastestInterval_ = 0;
    u32 holdOff_ = 0;
    bool firstOverload_ = true;
    static u16 serialNumber_;
};

// The engine's steps and the group block's status query.
void C_inter_dre_start(void* block);
void C_inter_dre_update(void* block);
void C_inter_dre_recreate(void* block);
u8 C_inter_dre_status(void* block, u8 group);
