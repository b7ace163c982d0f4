#pragma once
// What the virtual channels ask of subsystems above them: the I/O points' values for the group
// statistics and the Modbus input time-out of the network settings. Start-up hands the table in;
// until then I/O points count as "No Data" and Modbus inputs never time out.
#include "base/types.h"

struct VirtualChanHooks {
    // Value and channel status of point `point` (0-based) of the module in `slot` (0..15); false
    // when the slot has no such point.
    bool (*io_point_value)(u8 slot, u8 point, f32* value, u8* status) = nullptr;
    // The network settings' Input Timeout in seconds (0: never).
    i32 (*modbus_input_timeout_s)() = nullptr;
};
void virtualchan_set_hooks(const VirtualChanHooks* hooks);
const VirtualChanHooks& virtualchan_hooks();

// Value and status of virtual channel `instance`'s PV; false beyond the class.
bool virtualchan_get_pv(u8 instance, f32* value, u8* status);
