// Start-up and cold-start steps of the engine: the wiring's initial state, the cold start of every
// block and the start-up report on NV parameter storage.
#include <cstdio>

#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "engine/engine_services.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

// The request makes the next ordinary cycle a configuration cycle, in which no wires are copied
// and parameters are clipped to their limits.
void exe_init_exec() {
    wiring::reset_wiring();
    engine::set_mode_request(FBLOCK_REQUEST_CONFIG);
}

void exe_cold_start_wiring() {
    // The table is emptied first so that the wiring reset that follows works from no wires.
    clear_wire_table(WS_ENGINE);
    exe_init_exec();
}

void do_cold_start() {
    const EngineServices& s = engine_services();
    // A missing cold_start_active entry counts as no rebuild, so the blocks keep their values.
    if (s.cold_start_active == nullptr || !s.cold_start_active(s.context)) return;
    // The hook is set before exe_cold_start so that it is in place for the whole cold start.
    set_cold_start_wiring_hook(&exe_cold_start_wiring);
    exe_cold_start();
}

bool invalid_nvol_parameter_storage() {
    const EngineServices& s = engine_services();
    // Without both lookups no parameter can be judged, so nothing is reported.
    if (s.in_runtime_nvol_table == nullptr || s.is_safe_parameter == nullptr) return false;
    bool found = false;
    for (u16 node = 0; node < INSTANCE_COUNT; ++node) {
        const BlockKey key = inst_tab[node];
        const u8 cls = block_key_class(key);
        const ClassInfo* info = class_info(cls);
        if (info == nullptr || info->subclasses == nullptr) continue;
        for (u8 sub = 0; sub < info->subclass_count; ++sub) {
            // The u16 index lets a count of 256 end the loop, where a u8 would wrap from 255 to 0.
            for (u16 p = 0; p < info->subclasses[sub].count; ++p) {
                const CISP cisp = make_cisp(cls, block_key_instance(key), sub, static_cast<u8>(p));
                if (isNVol(cisp) && CanWriteInOper(cisp) && !s.in_runtime_nvol_table(s.context, cisp) &&
                    !s.is_safe_parameter(s.context, cisp)) {
                    std::printf("WARNING: 0x%08x CISP is a runtime EEPROM parameter\n", static_cast<unsigned>(cisp));
                    // The scan goes on after a find, so one start lists every such parameter.
                    found = true;
                }
            }
        }
    }
    return found;
}
