#pragma once
// Version texts ("V2.43": major and minor in hexadecimal) and the rules that compare a package's
// versions with what is installed.
#include <cstdint>

#include "upgrade/upgrade.h"

namespace upgrading {

enum class VersionRule { Application, BootRom, Hardware };

// major.minor as 0xMMmm; false when the text holds no version or a part above 0xFF.
bool parseVersionString(const char* text, std::uint16_t* version);
// The list check of a copy or version-check instruction; reports through message.
bool checkCompatibleVersions(const char* list, std::uint16_t newVersion, std::uint16_t currentVersion, VersionRule rule,
                             UpgradeMessageCallback message);

}  // namespace upgrading
