#pragma once
// The Modbus Master block's reach into the ping task and the network block's address check.
void install_modbus_master_hooks();
