#pragma once
// The file copy of the security table kept level with the battery-backed one, which the start
// loads first: a file the disk did not take (it was full) is written again once it takes it, and
// a start that finds the two copies disagree says so and writes the file again from the
// battery-backed copy, so that a start that falls back to the file never brings back an old table.
#include "usertable/user_table.h"

namespace usersecurity {

// Whether saveSecurityToFile stored the table: a file that missed a change is said once and kept
// to be written again.
void note_file_copy(bool written);
// The file missed a change: written again from the table, at most once every few seconds (the
// engine asks while the storage has room). True when it was written now.
bool rewrite_stale_file();
// Start-up, the battery-backed copy loaded into table: the file must hold the same table and
// revision; else the start says why and writes the file again. Under the security mutex.
void level_file_copy(const UserSecurityTable& table);
// The start wrote the file again because it disagreed: answered true once (the history message).
bool take_file_copy_repaired();

}  // namespace usersecurity
