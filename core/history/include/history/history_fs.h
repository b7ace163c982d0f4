#pragma once
// File operations of the history volume through the I/O system, shared by the history manager and
// the writer.
#include <string>
#include <vector>

#include "base/types.h"

namespace history {

// Removes a file or an empty directory; when that fails and the file carries the read-only bit,
// clears that bit and removes it again. True when the path is gone.
bool forceRemove(const std::string& path);
// True when the path can be opened as a directory.
bool isDirectory(const std::string& path);
// Makes sure the directory exists (tried twice).
bool ensureDirectory(const std::string& path);
// Names in a directory, without "." and "..", in the order the volume gives them.
std::vector<std::string> listDirectory(const std::string& path);
// Creates (or cuts to 0 bytes) a file, tried twice.
bool createEmptyFile(const std::string& path);
// Whole content of a file; false when it cannot be opened.
bool readFile(const std::string& path, std::vector<u8>* out);

}  // namespace history
