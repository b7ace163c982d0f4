// Engine cycles over the whole instance table (every instance whose class executes: the
// instrument's classes, with the wire fixture class in the place of `virtualchan`) with all 1000
// wires in use: an ordinary cycle (wire copies, execute calls, the semaphore hand-off
// after every instance), and a cycle that also carries out a wiring action (validation of the full
// table and the rebuild of the execution order). The budget is one 125 ms I/O cycle; the goal for
// both is under 1% of it.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "kernel/clock.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "testsupport/wire_fixture.h"
#include "wiring/exec_order.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

bool executes(BlockKey key) {
    const ClassInfo* info = class_info(block_key_class(key));
    return info != nullptr && info->execute != nullptr;
}

// The first float parameter of the instance with a value in block data, or CISP_NONE.
CISP first_value(BlockKey key) {
    const ClassInfo* info = class_info(block_key_class(key));
    for (u8 sub = 0; info != nullptr && sub < info->subclass_count; ++sub) {
        for (u8 par = 0; par < info->subclasses[sub].count; ++par) {
            const CISP c = make_cisp(block_key_class(key), block_key_instance(key), sub, par);
            if (PA_Get_Type(c) == PT_F32 && PA_Get_Value_Pointer(c) != nullptr) return c;
        }
    }
    return CISP_NONE;
}

// Fills the table in instance order, each executing instance fed by the one before it through up
// to `most` of its wirable parameters (as few as fill the table, so that the wires spread).
u16 load_table(u16 most) {
    u16 slot = 0;
    CISP source = CISP_NONE;
    for (u16 node = 0; node < INSTANCE_COUNT && slot < WIRE_SLOTS; ++node) {
        const BlockKey key = inst_tab[node];
        if (!executes(key)) continue;
        const ClassInfo* info = class_info(block_key_class(key));
        u16 wires = 0;
        for (u8 sub = 0; source != CISP_NONE && sub < info->subclass_count; ++sub) {
            for (u8 par = 0; par < info->subclasses[sub].count; ++par) {
                if (wires == most || slot == WIRE_SLOTS) break;
                const CISP dst = make_cisp(block_key_class(key), block_key_instance(key), sub, par);
                if (check_wire_ends(source, dst) != WIRE_OK) continue;
                write_wire_slot(slot++, source, dst, 0);
                ++wires;
            }
        }
        const CISP own = first_value(key);
        if (own != CISP_NONE) source = own;
    }
    return slot;
}

u16 load_full_table() {
    u16 wires = 0;
    for (u16 most = 1; most <= WIRE_SLOTS && wires < WIRE_SLOTS; most = static_cast<u16>(most * 2)) {
        clear_wire_table(WS_ENGINE);
        wires = load_table(most);
    }
    wiring::set_wiring_state(WIRING_VALID);
    wiring::validate_and_rebuild();
    return wires;
}

class Engine {
public:
    explicit Engine(benchmark::State& state) {
        kernel::clockStart(kernel::ClockMode::Manual);
        g_ParameterDBSem = nullptr;
        create_ParameterDBSem();
        engine::reset();
        fixture::reset();
        const u16 wires = load_full_table();
        if (wiring::wiring_state() != WIRING_VALID || wires != WIRE_SLOTS) {
            state.SkipWithError("the full wire table did not validate");
            return;
        }
        ok_ = true;
        state.counters["instances"] = static_cast<double>(wiring::execution_list().size());
        state.counters["wires"] = wires;
        get_ParameterDBSem();
    }
    ~Engine() {
        if (ok_) release_ParameterDBSem();
        kernel::clockShutdown();
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

void BM_EngineCycle(benchmark::State& state) {
    Engine engine(state);
    if (!engine.ok()) return;
    for (auto _ : state) {
        exe_run_fblocks();
        fixture::executed().clear();  // the fixture records every call
    }
    state.SetLabel("max:1.25ms");
}
BENCHMARK(BM_EngineCycle)->Unit(benchmark::kMicrosecond);

void BM_EngineCycleWithWiringAction(benchmark::State& state) {
    Engine engine(state);
    if (!engine.ok()) return;
    for (auto _ : state) {
        exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE);
        exe_run_fblocks();
        fixture::executed().clear();
    }
    if (wiring::wiring_state() != WIRING_VALID) state.SkipWithError("the wire table stopped validating");
    state.SetLabel("max:1.25ms");
}
BENCHMARK(BM_EngineCycleWithWiringAction)->Unit(benchmark::kMicrosecond);

}  // namespace
