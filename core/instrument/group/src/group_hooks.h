#pragma once
// The installed GroupHooks, each answering its documented default when absent.
#include "base/types.h"

namespace group {

u64 history_drive_size();
u64 history_drive_free();
u8 recording_status(u8 group);
i32 recording_interval_ms(u8 group);
void set_zoom_limit_hi(u8 value);

}  // namespace group
