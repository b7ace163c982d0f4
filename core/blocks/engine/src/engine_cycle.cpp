// One engine cycle: wiring action, mode, sample period, the instances in execution order, the
// pending wire edit, NV edge set-up in the start cycle and the system blocks.
#include "engine/engine_cycle.h"

#include <vector>

#include "base/be.h"
#include "engine/engine.h"
#include "engine/engine_services.h"
#include "kernel/clock.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"
#include "systime/time_conversion.h"
#include "wiring/exec_order.h"
#include "wiring/wire_edits.h"
#include "wiring/wire_table.h"
#include "wiring/wire_transfer.h"
#include "wiring/wiring.h"

namespace {

constexpr auto kTicksPerSecond = static_cast<f32>(get_ticks_per_second());
constexpr f32 kCyclePeriod = 1.0f / kTicksPerSecond;  // the sample period of an engine that keeps pace

// Written by the engine task only (and by start-up before it runs).
u8 g_start_phase = 0;
u8 g_recreate_phase = 0;
i32 g_last_cycle_time = 0;
i32 g_ticks_since_last = 0;
f32 g_sample_period = kCyclePeriod;

i32 elapsed_now() {
    const EngineServices& s = engine_services();
    return s.elapsed_ticks != nullptr ? static_cast<i32>(s.elapsed_ticks(s.context)) : 0;
}

void carry_out_wiring_action() {
    switch (wiring::take_wiring_action()) {
        case WIRING_ACTION_CLEAR:
            exe_cold_start_wiring();
            wiring::set_wiring_state(WIRING_LOAD);
            break;
        case WIRING_ACTION_VALIDATE: wiring::validate_and_rebuild(); break;
        case WIRING_ACTION_VALIDATE_CONFIG:
            wiring::validate_and_rebuild();
            engine::set_mode_request(FBLOCK_REQUEST_CONFIG);
            break;
        default: break;
    }
}

void measure_sample_period() {
    const i32 now = elapsed_now();
    g_sample_period = static_cast<f32>(now - g_last_cycle_time) / kTicksPerSecond;
    g_ticks_since_last = now - g_last_cycle_time;
    g_last_cycle_time = now;
}

// Waiting readers and writers get a turn between two instances: the semaphore goes to them in
// arrival order and the engine queues behind them. A turn costs host thread switches, which a
// loaded host delays, and a reader at full speed is waiting at nearly every instance: turns at
// every instance let the readers stretch a cycle without bound. So turns are given while they
// have taken no more of the cycle than the instances' own work: beside any number of readers a
// cycle lasts at most twice its work and one turn, and the readers' answers wait instead.
class TurnsBetweenInstances {
public:
    TurnsBetweenInstances() : begun_(kernel::clockNowNs()) {}

    void offer() {
        const u64 before = kernel::clockNowNs();
        const u64 work = before - begun_ - turns_;
        if (turns_ > work) return;
        release_ParameterDBSem();
        get_ParameterDBSem();
        turns_ += kernel::clockNowNs() - before;
    }

private:
    u64 begun_;
    u64 turns_ = 0;
};

void run_instances(u8 mode) {
    const bool copy_wires = (mode & FBLOCK_MODE_CONFIG) == 0 && wiring::wiring_state() == WIRING_VALID;
    // Another task may edit the wiring (and so rebuild the order) while the semaphore is released
    // between instances: the cycle walks its own copy of the order.
    static std::vector<u16> order;
    const std::span<const u16> current = wiring::execution_list();
    order.assign(current.begin(), current.end());
    TurnsBetweenInstances turns;
    for (const u16 node : order) {
        const BlockKey key = inst_tab[node];
        if (copy_wires) wiring::copy_wires_into(node);
        const u8 cls = block_key_class(key);
        const ClassInfo* info = class_info(cls);
        if (info != nullptr && info->execute != nullptr) {
            info->execute(mode, exe_get_RAM_data(key), exe_get_nv_data(key), info->nv, block_key_instance(key));
        }
        if ((mode & FBLOCK_MODE_CONFIG) != 0) pa_clip_instance_to_limits(key);
        turns.offer();
    }
}

// In the first start cycle, edge destinations kept in NV data take their wired input's state, so
// that the first real copy sees no spurious edge.
void set_up_nv_edge_destinations() {
    for (u16 instance = 0; instance < WIRING_INSTANCES; ++instance) {
        for (u16 k = instance * WIRES_PER_INSTANCE; k < (instance + 1) * WIRES_PER_INSTANCE; ++k) {
            const WireSlot w = wire_slot(k);
            if (w.dst == CISP_NONE) break;
            if (PA_Get_Type(w.dst) != PT_EDGE || !isNVol(w.dst)) continue;
            u8* dest = PA_Get_Value_Pointer(w.dst);
            if (dest == nullptr) continue;
            const u8 now = PA_Get_Value(wire_source_address(w.src)) >= 0.5f ? 1 : 0;
            const u8 edge = static_cast<u8>(now | ((dest[0] & 1u) << 1));
            nv_commit(dest, &edge, 1, WS_ENGINE);
        }
    }
}

void drive_system_blocks(u8 mode) {
    const EngineServices& s = engine_services();
    const bool start = (mode & FBLOCK_MODE_START) != 0 && (mode & FBLOCK_MODE_CONFIG) != 0;
    const bool recreate = !start && (mode & FBLOCK_MODE_CONFIG) != 0 && (mode & FBLOCK_MODE_RECREATE) != 0;
    if (!start && !recreate && (mode & FBLOCK_MODE_START) != 0) return;
    for (u8 b = 0; b < SYSTEM_BLOCK_COUNT; ++b) {
        const SystemBlockSteps& steps = s.system_blocks[b];
        void (*step)(void*) = steps.update;
        if (start) {
            // the archiver has no start step: it is recreated
            step = b == FB_ARCHIVER ? steps.recreate : steps.start;
        } else if (recreate) {
            step = steps.recreate;
        }
        if (step != nullptr) step(steps.object);
    }
}

}  // namespace

void exe_resolve_FBblock_Mode() {
    u8 mode = Actual_FBlock_Mode;
    if ((g_Requested_FBlock_Mode.load() & FBLOCK_REQUEST_START) != 0) {
        if (g_start_phase == 0) {
            mode |= FBLOCK_MODE_CONFIG | FBLOCK_MODE_NOT_RUNNING | FBLOCK_MODE_START;
            g_start_phase = 1;
        } else if (g_start_phase == 1) {
            mode &= static_cast<u8>(~FBLOCK_MODE_CONFIG);
            engine::clear_mode_request(FBLOCK_REQUEST_CONFIG);
            g_start_phase = 2;
        } else {
            mode &= static_cast<u8>(~(FBLOCK_MODE_NOT_RUNNING | FBLOCK_MODE_START));
            engine::clear_mode_request(FBLOCK_REQUEST_START);
        }
    }
    const u16 requests = g_Requested_FBlock_Mode.load();
    if ((requests & FBLOCK_REQUEST_RECREATE) != 0) {
        if (g_recreate_phase == 0) {
            mode |= FBLOCK_MODE_CONFIG | FBLOCK_MODE_RECREATE | FBLOCK_MODE_NOT_RUNNING;
            g_recreate_phase = 1;
        } else {
            mode &= static_cast<u8>(~(FBLOCK_MODE_CONFIG | FBLOCK_MODE_RECREATE | FBLOCK_MODE_NOT_RUNNING));
            g_recreate_phase = 0;
            engine::clear_mode_request(FBLOCK_REQUEST_RECREATE);
        }
    } else if ((requests & FBLOCK_REQUEST_START) == 0) {
        // one configuration cycle per request
        const u16 taken = g_Requested_FBlock_Mode.fetch_and(static_cast<u16>(~FBLOCK_REQUEST_CONFIG));
        mode =
            static_cast<u8>((mode & ~(FBLOCK_MODE_CONFIG | FBLOCK_MODE_NOT_RUNNING | FBLOCK_MODE_FACTORY)) |
                            ((taken & FBLOCK_REQUEST_CONFIG) != 0 ? FBLOCK_MODE_CONFIG : 0) |
                            (inConfigMode() || inStandbyMode() || inErrorStandbyMode() ? FBLOCK_MODE_NOT_RUNNING : 0) |
                            ((taken & FBLOCK_REQUEST_FACTORY) != 0 ? FBLOCK_MODE_FACTORY : 0));
    }
    Actual_FBlock_Mode = mode;
}

void exe_run_fblocks() {
    carry_out_wiring_action();
    exe_resolve_FBblock_Mode();
    measure_sample_period();
    const u8 mode = Actual_FBlock_Mode;
    run_instances(mode);
    wiring::apply_pending_wire_edit();
    if ((mode & FBLOCK_MODE_START) != 0 && (mode & FBLOCK_MODE_CONFIG) != 0) set_up_nv_edge_destinations();
    drive_system_blocks(mode);
}

void engine::reset_cycle_time() { g_last_cycle_time = elapsed_now(); }

void engine::reset_cycle_state() {
    g_start_phase = 0;
    g_recreate_phase = 0;
    g_last_cycle_time = 0;
    g_ticks_since_last = 0;
    g_sample_period = kCyclePeriod;
    Actual_FBlock_Mode = 0;
}

f32 exe_get_sample_period() { return g_sample_period; }
i32 exe_get_ticks_since_last_exec() { return g_ticks_since_last; }

void pa_clip_instance_to_limits(BlockKey key) {
    const u8 cls = block_key_class(key);
    const ClassInfo* info = class_info(cls);
    if (info == nullptr || info->subclasses == nullptr) return;
    for (u8 sub = 0; sub < info->subclass_count; ++sub) {
        const SubClassDescriptor& sc = info->subclasses[sub];
        for (u16 p = 0; p < sc.count; ++p) {
            const CISP cisp = make_cisp(cls, block_key_instance(key), sub, static_cast<u8>(p));
            if (isAlterable(cisp, ACCESS_SUPERVISOR, WS_ENGINE, CONN_INTERNAL)) {
                pa_clip_to_limits(cisp, 0, WS_ENGINE, CONN_INTERNAL);
            }
        }
    }
}
