#pragma once
// The recording load of the recording benchmarks: 30 groups of 16 points at the fastest interval,
// group g recording channels 1..16 of module g % 16 + 1, each channel a slow saw. RecordingPipe is
// the engine block and the recording task over whatever serves "/history", cycle by cycle.
#include <memory>

#include "history/dre_task.h"
#include "history/fb_dre.h"
#include "queues/queue_set.h"
#include "systime/system_ticks.h"

namespace recordingload {

constexpr u8 kGroups = 30;
constexpr u8 kPoints = 16;

// A channel's slot is (module - 1) * 16 + channel - 1.
inline u16 slotOf(u8 group, u8 point) { return static_cast<u16>((group % 16) * 16 + point); }
inline f64 valueAt(u16 slot, u64 cycle) { return 20.0 + static_cast<f64>((slot * 7 + cycle) % 50) / 10.0; }

inline u64 g_cycle = 0;
inline const u8 kMac[6] = {0x00, 0x0E, 0x8C, 0x12, 0x34, 0x56};

inline DreBlockData blockData() {
    DreBlockData d;
    d.group_enabled = [](void*, u8 g) { return g < kGroups; };
    d.interval_ms = [](void*, u8, bool) { return 125; };
    d.point_reference = [](void*, u8 g, u8 i) -> u16 {
        return i < kPoints ? static_cast<u16>((g % 16 + 1) << 8 | (i + 1)) : 0;
    };
    d.channel_value = [](void*, u16 slot, f64* v, u8* status, u8* state) {
        *v = valueAt(slot, g_cycle);
        *status = 0;
        *state = 0;
        return true;
    };
    d.mac = kMac;
    d.dre_queue = &g_dreQ;
    d.group_queues = g_groupQ;
    d.history_services.utcSeconds = [] { return 1704067200u; };
    return d;
}

class RecordingPipe {
public:
    RecordingPipe() {
        initialise_x();
        create_queues();
        block_ = std::make_unique<fb_dre>(blockData());
        block_->recreate();
        task_ = std::make_unique<DreTask>("/history", kDreDefaultMemSizeGuide, 400000, 5000);
        task_->attach(block_->headerSetForTask(), &g_dreQ, 16384, kDreGroups);
        cycle();
        task_->request(ExchangeMessage{{DRE_REQ_CREATE_MANAGER, 0, 0, 0}});
        task_->serviceQueue(true);
    }
    ~RecordingPipe() {
        task_.reset();
        block_.reset();
    }
    // One engine cycle: the block's update step.
    void cycle() {
        ++g_cycle;
        maintain_system_ticks(1);
        block_->update();
    }
    DreTask& task() { return *task_; }

private:
    std::unique_ptr<fb_dre> block_;
    std::unique_ptr<DreTask> task_;
};

}  // namespace recordingload
