#pragma once
// The PROFINET device's view of the network settings, the I/O slots and the identity.
void install_profinet_hooks();
