#pragma once
// The start-up's RAM state in one place.
#include <atomic>

#include "base/types.h"

struct DbStartContext {
    std::atomic<u8> state{0};  // NvolDbState
    std::atomic<u8> cold_start_running{0};
    u16 current_revision = 0;
};

DbStartContext& dbstart_context();

// Stores the start-up flag and the current revision (flag first: a cut in between leaves the flag
// set). 0, or 1 when a store failed.
u8 dbstart_mark_rebuild_started();
u8 dbstart_mark_rebuild_done();
