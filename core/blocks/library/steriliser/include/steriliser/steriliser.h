#pragma once
// The steriliser block's services to the front panel, the web and the instrument.
#include "base/types.h"

// Running Output of the instance's RAM record.
u8 Steriliser_is_active(u8* ram);
// The display state of input n + 1: 0 in order, 1 failing while sterilising, 2 not at target or
// invalid before sterilising, 3 input off.
u8 Steriliser_beacon_status(u8* ram, u8 n);
// The wire source of PV n + 1 of instance 0; -1 when it is not wired.
i32 Steriliser_ip_src_wire(u8* ram, u8 n);
// 0: pressures are in mbar.
u8 Steriliser_get_pressure_type(u8* ram);
void Steriliser_feature_init(u8 instance);

namespace steriliser_block {
// Puts Steriliser_feature_init into the instrument block's hook table, keeping its other entries.
void install_instrument_hooks();
}  // namespace steriliser_block
