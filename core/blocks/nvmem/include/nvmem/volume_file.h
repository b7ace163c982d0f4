#pragma once
// Whole-file helpers over the I/O system's flash volumes ("/system/..."), for the small files the
// non-volatile layer keeps there.
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

namespace volume_file {

// The file's bytes, or nullopt when it cannot be opened or read.
std::optional<std::vector<u8>> read(const std::string& path);

// Replaces the file with the bytes so that a cut at any moment leaves either the old or the new
// file whole: written to path + ".tmp", flushed, then renamed over path.
bool replace(const std::string& path, const std::vector<u8>& bytes);

// Appends the bytes, creating the file when it is missing.
bool append(const std::string& path, const std::string& bytes);

// Size in bytes, or nullopt when the file does not exist.
std::optional<u64> size(const std::string& path);

bool exists(const std::string& path);
bool remove(const std::string& path);

}  // namespace volume_file
