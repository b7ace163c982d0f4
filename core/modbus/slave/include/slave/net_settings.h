#pragma once
// Network settings read by the Modbus slave, and the slave diagnostics the network block shows.
// The network block installs its getters at start-up (net_set_settings); until then each getter
// answers the default named beside it.
#include "base/types.h"

// Unit ID Enable values.
enum UnitIdMode : u8 { UNIT_ID_STRICT = 0, UNIT_ID_LOOSE = 1, UNIT_ID_INSTRUMENT = 2 };

struct NetSettings {
    u8 (*unit_id_enable)() = nullptr;                // default UNIT_ID_LOOSE
    u8 (*unit_id)() = nullptr;                       // the instrument's Address; default 1
    const char* (*preferred_master_ip)() = nullptr;  // dotted text; default "" (none)
    u8 (*modbus_time_format)() = nullptr;            // 1 s, 2 min, 3 h, else ms; default 1
};

void net_set_settings(const NetSettings& settings);

u8 netGetUnitIDEnable();
u8 netGetUnitID();
const char* netGetPreferedMasterIP();
u8 network_get_modbus_time_format();

// Slave diagnostics per connection slot 0..10: peer address text and last response time (board
// millisecond-counter units). Slots start at "0.0.0.0" and 0.
constexpr u8 NET_SLAVE_SLOTS = 11;
constexpr u8 NET_PEER_TEXT = 18;
void net_set_slave_peer(u8 slot, const char* text);
void net_get_slave_peer(u8 slot, char* out, u8 capacity);
void net_set_slave_response_time(u8 slot, i32 time);
i32 net_get_slave_response_time(u8 slot);
