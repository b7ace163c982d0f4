#pragma once
// The Modbus master block's reach beyond its layer: the ping task and the network block's address
// check, installed by start-up. Until installed, Ping never starts and every address is accepted
// as typed.
#include "base/be.h"

struct ModbusDeviceHooks {
    void (*ping_initiate)(const char* host) = nullptr;       // C_inter_ping_initiate of the ping task
    u8 (*ping_status)() = nullptr;                           // C_inter_ping_status: 0 idle, 1 running, 2..6 done
    u8 (*valid_ip_address)(const char16be* text) = nullptr;  // netValidIPAddress
};

void ModbusDevice_set_hooks(const ModbusDeviceHooks& hooks);
const ModbusDeviceHooks& ModbusDevice_hooks();
// Forgets every transaction and the power-up state (a new power-up, for tests).
void ModbusDevice_reset_state();

namespace mbdevice {
// The slave's default address and the one that replaces an invalid entry: private addresses that
// nothing here ever contacts (a slave starts Offline).
inline constexpr const char* kDefaultAddress = "192.168.111.222";
inline constexpr const char* kInvalidAddress = "192.168.111.111";
}  // namespace mbdevice
