#pragma once
// What the upgrade check and auto-install share.
#include <string>

namespace upgrading {

// /system/ucomplete.uhk.
std::string logPath();
// The scratch RAM disk at "/ramDrv:0": created empty, or removed with its contents.
bool createRamDrive();
void removeRamDrive();
// Through start-up's hooks: the common restart (returns only in tests), the MAC address check, a
// probe of the install host (OK when it answered).
void reboot();
bool macAddressValid();
int pingHost(const char* host, int port);

}  // namespace upgrading
