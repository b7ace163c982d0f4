#pragma once
// The PROFINET device's view of the network settings, the I/O slots, the virtual channels and the
// identity.
struct ProfinetHooks;

void install_profinet_hooks();
// Fills the entries through which the device reads the alarms of the I/O channels, and virtual
// channels 1..64 with their alarms.
void profinet_channel_hooks(ProfinetHooks* hooks);
