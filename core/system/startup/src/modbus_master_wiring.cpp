// The Modbus Master block pings through the system's ping task and checks its slaves' addresses
// as the network block checks its own.
#include "modbus_master_wiring.h"

#include "master_block/modbus_device.h"
#include "network/network.h"
#include "ping/ping_utility.h"

void install_modbus_master_hooks() {
    ModbusDeviceHooks hooks;
    hooks.ping_initiate = [](const char* host) { C_inter_ping_initiate(g_pPingTask, host); };
    hooks.ping_status = [] { return C_inter_ping_status(g_pPingTask); };
    hooks.valid_ip_address = netValidIPAddress;
    ModbusDevice_set_hooks(hooks);
}
