#pragma once
// The two stored copies of the security text: zlib-compressed behind a big-endian length word at
// the start of the battery-backed security area, and gzip-compressed in SECURITY_FILE_PATH
// (replaced through a temporary file and a rename). Callers hold the security mutex.
#include <optional>
#include <string>
#include <vector>

#include "usertable/user_table.h"

inline constexpr const char* SECURITY_FILE_PATH = "/system/security.uhs.zip";
// The length word must be below this; the inflated text below SECURITY_TEXT_MAX.
constexpr u32 SECURITY_NVRAM_ROOM = 524284;
constexpr u32 SECURITY_TEXT_MAX = 524288;

// 0 when written; 1 when the copy could not be stored (a text too large for the area leaves the
// length word at SECURITY_NVRAM_ROOM, which makes the copy invalid).
int saveSecurityToNvram(const UserSecurityTable& table);
int saveSecurityToFile(const UserSecurityTable& table);

// 0 when the copy is present and parses; 1 otherwise. table none: the text is only checked.
// user 0 loads the whole table; another user only that user's password change.
int loadSecurityFromNvram(UserSecurityTable* table, u16 user, bool audit);
int loadSecurityFromFile(UserSecurityTable* table, bool audit);
int validateSecurityNvram();
int validateSecurityFile();

namespace usersecurity {
// The text of a battery-backed copy held in a security area image (kSecuritySize bytes).
std::optional<std::string> nvram_copy_text(const u8* area);
// The text of a file copy (a gzip stream) up to its first NUL; nullopt when damaged or empty.
std::optional<std::string> file_copy_text(const std::vector<u8>& bytes);
// The texts of the two copies (up to a NUL), nullopt when missing, damaged or too large.
std::optional<std::string> read_nvram_text();
std::optional<std::string> read_file_text();
// Stores a text as the battery-backed copy (what the PC tool does through the flash registers).
int store_nvram_text(const std::string& text);
}  // namespace usersecurity
