#pragma once
// The menus' own pieces, over the line they run on.
#include <cstdint>
#include <string>

#include "console/menu_io.h"

namespace nvol {
class OwnWrites;
}

namespace console {

enum class Key { None, Space, Ended };
// The space-bar window: single keys pass for seconds while the count runs down.
Key spaceBarWindow(MenuIo& io, int seconds);

// Frame, title, frame, the lines, the exit line (with 99 for its %d), then the prompt.
void printMenu(MenuIo& io, const char* frame, const char* title, const char* const* lines, const char* exitLine);

// After a dialogue's writes (failed: one of them failed): true once what they changed is on the
// host's disk; otherwise the console says the refusal and why.
bool storedOrSaid(MenuIo& io, const nvol::OwnWrites& writes, bool failed, const char* refusal);

void showFileMenu(MenuIo& io);
void showFormatMenu(MenuIo& io);
void showSetupMenu(MenuIo& io);

// The stored network settings; the user's view leaves out the addresses under DHCP and adds the
// Modbus unit settings.
void showNetworkSettings(MenuIo& io, bool userView);
void modifyNetworkSettings(MenuIo& io);

int copyFile(MenuIo& io, const char* source, const char* destination);
// ios open of a path on the file menu's drives; -1 (ENODEV) for any other.
int openOnDrive(const std::string& path, int flags);
void testFileSystemIntegrity(MenuIo& io, const char* directory);
void removeIntegrityTestFiles(MenuIo& io);

}  // namespace console
