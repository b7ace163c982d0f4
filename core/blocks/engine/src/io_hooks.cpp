// The I/O task's engine hooks.
#include "engine/io_hooks.h"

#include <atomic>

#include "engine/engine.h"

namespace {

std::atomic<MaintainTicksFn> g_maintain{nullptr};

}  // namespace

bool checkExecEngineComplete(u8) { return fb_exec_engine_ready(); }

void runExecEngine(u8, u32 ticks) {
    const MaintainTicksFn maintain = g_maintain.load();
    if (maintain != nullptr) maintain(static_cast<u16>(ticks > 0xFFFF ? 0xFFFF : ticks));
    signalFBExecutionEngine();
}

void set_maintain_system_ticks(MaintainTicksFn fn) { g_maintain.store(fn); }
