/*
 * Works out paths as plain text and opens nothing, so a result need not exist. Answers have their
 * backslashes turned before they are tested; onMenuDrive turns none and expects '/' already.
 */
#include "console/menu_paths.h"

#include <algorithm>

namespace console {
namespace {

constexpr std::size_t kDirRoom = 120;
constexpr const char* kDrives[] = {"/startup", "/system", "/history", "/usb0"};

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

std::string menuPath(const std::string& workingDir, const std::string& answer) {
    const std::string path = slashes(answer);
    const std::size_t colon = path.find(':');
    const bool standsAlone = path.starts_with('/') || (colon != std::string::npos && colon < path.find('/'));
    return standsAlone ? path : workingDir + "/" + path;
}

std::string changedDirectory(const std::string& workingDir, const std::string& answer) {
    const std::string path = slashes(answer);
    if (path.empty() || path == ".") return workingDir;
    if (path == "..") {
        std::size_t cut = workingDir.rfind('/');
        while (cut != std::string::npos && cut > 0 && workingDir[cut - 1] == '/') --cut;
        // "/system/logs" becomes "/system"; a lone "/system" would be cut at 0 and is kept.
        return cut == std::string::npos || cut == 0 ? workingDir : workingDir.substr(0, cut);
    }
    if (path.starts_with('/')) return path;
    const std::string joined = workingDir + "/" + path;
    // At 120 characters or more the old directory stays, rather than a shortened path.
    return joined.size() < kDirRoom ? joined : workingDir;
}

bool onMenuDrive(const std::string& path) {
    return std::any_of(std::begin(kDrives), std::end(kDrives), [&path](const std::string& drive) {
        // The '/' after the drive name keeps "/system2" from passing as "/system".
        return path == drive || (path.starts_with(drive) && path[drive.size()] == '/');
    });
}

}  // namespace console
