#pragma once
// How the file menu reads a path answer and moves its working directory. The menu works only on
// the drives /startup, /system, /history and /usb0.
#include <cstddef>
#include <string>

namespace console {

// A path answer: every '\\' becomes '/'; an answer that starts with '/', or holds a ':' before its
// first '/' (or a ':' and no '/'), stands alone, any other lies below the working directory.
std::string menuPath(const std::string& workingDir, const std::string& answer);
// The working directory after an answer (of up to 120 characters): empty or "." keeps it, ".."
// goes up one level but never to nothing, a '/' answer replaces it, another is appended while the
// result stays below 120 characters.
std::string changedDirectory(const std::string& workingDir, const std::string& answer);
// True for a path on one of the menu's drives (the drive itself or below it).
bool onMenuDrive(const std::string& path);

}  // namespace console
