// The I/O task's engine hooks.
#include "engine/io_hooks.h"

#include "engine/engine.h"
#include "engine/engine_services.h"

bool checkExecEngineComplete(u8) { return fb_exec_engine_ready(); }

void keepSystemTime(u8, u32 ticks) {
    const EngineServices& s = engine_services();
    if (s.maintain_system_ticks != nullptr) s.maintain_system_ticks(s.context, ticks);
}

void runExecEngine(u8 cycle, u32 ticks) {
    // The ticks go to the services before the signal, so timekeeping is already done if the
    // signalled engine runs at once.
    keepSystemTime(cycle, ticks);
    signalFBExecutionEngine();
}
