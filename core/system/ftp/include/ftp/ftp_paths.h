#pragma once
// How a client's path argument becomes a path of the virtual tree, who may read or write it, and
// which real path serves it. Pure functions over texts: the sessions and their tests share them.
#include <string>

namespace ftp {

// The argument joined to the current directory, with alias "/.." steps, a "/history" in front of
// another root, and "." and ".." components folded away. "." or "" is the current directory.
std::string resolvePath(const std::string& argument, const std::string& currentDirectory);

enum class Access { Read, Write };
// Whether the client path may be read or written: nothing under /startup; no writes under /history
// or /system/certs; other writes only for a user with Full Configuration.
bool accessAllowed(const std::string& clientPath, Access access, bool fullConfiguration);

// The real path of a client path: a history file name maps into its 32-file directory, a root alias
// to its drive; anything else is itself.
std::string mapPath(const std::string& clientPath);
// True when the real path lies on one of the served drives (/history, /system, /usb0).
bool servedPath(const std::string& realPath);
// True for files that hold passwords: read only by a user with Full Configuration.
bool secretFile(const std::string& realPath);

// The listing's pattern match: '?' one character, '*' a run not crossing a '.', letters without
// regard to case.
bool patternMatch(const char* pattern, const char* name);

// Comparison without regard to case: text begins with prefix.
bool startsWithNoCase(const std::string& text, const std::string& prefix);

}  // namespace ftp
