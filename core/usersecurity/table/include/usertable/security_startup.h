#pragma once
// Loading the user table at start-up and applying new security data.
#include "base/types.h"

// Start-up: the battery-backed copy, else the file, else the defaults (revision raised), repairing
// whichever copy is missing. Called once by the main task, which then hands the table's answers in
// (usersecurity::user_table_hooks). Defaults taken because neither stored copy could be read (not
// those of a new instrument, which has none) are said on the console.
void initialise_security();
// Applies the file when it parses (checked first): loaded with audit records, battery-backed copy
// rewritten. Nothing changes when it does not parse.
void apply_new_security_from_file();
namespace usersecurity {
// Applies the battery-backed copy when it parses (checked first): user 0 the whole table, another
// user only that user's password change; then both copies are saved. Clone mode is cleared in
// every case. Others reach it as apply_new_security_from_nvram (security_services.h).
void apply_security_from_nvram(u16 user);
// True while the defaults the start fell back to (neither copy readable) are in force and the
// Engineer has no password: until one is set, whoever reaches the instrument first may claim it.
bool defaults_without_engineer_password();
}  // namespace usersecurity
// Defaults, revision raised, both copies saved (under the mutex: other tasks never see a torn table).
void debug_default_security();
