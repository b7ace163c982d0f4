#pragma once
// The user-interface state block (velk_ui, one instance): the front panel's logged-in access level
// and the page it shows. The parameter database asks both through its hooks; start-up hands in
// velk_ui_level and velk_ui_current_page, and the recording group its zoom limit.
#include <atomic>

#include "base/types.h"

// The front-panel page state. This host has no front panel: the record is all the page state
// there is, written by the block's effects and read by the parameter database.
struct UiPageState {
    std::atomic<u32> mode{0};
    std::atomic<u32> page{0};
    std::atomic<u32> return_page{0};
};
extern UiPageState ui;

// The current access level of instance 0 (0 Logged Out .. 3 Engineer).
u8 velk_ui_level();
u32 velk_ui_current_page();
// ZoomLimitHi from the recording interval of group 1; never above the last zoom text.
void velk_ui_set_zoom_limit_hi(u8 value);
