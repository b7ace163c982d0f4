#pragma once
// Start-up of the parameter database: the revision kept in FRAM decides between a normal load, an
// adjustment to a new layout and a cold start. A normal load copies the EEPROM area into the NV
// mirror, checks it against the journal's database checksum (repeating the last journalled write
// when it was cut short, restoring the area from the configuration image when it stays wrong) and
// then loads the runtime slots from FRAM.
#include "base/types.h"

// The revision of this database layout, and the form every revision has (0xD?B?).
constexpr u16 NVOL_DB_REVISION = 0xD1B5;
constexpr u8 NVOL_STARTUP_FLAG_SET = 0xA5;

// Result of the revision check.
enum NvolDbState : u8 {
    DB_REVISION_CURRENT = 0,
    DB_ADJUSTMENT_NEEDED = 1,
    DB_ADJUSTMENT_IMPOSSIBLE = 2,
    DB_REVISION_DIFFERS = 3,
    DB_STARTUP_FLAG_SET = 4,
};
namespace dbstart {
u8 database_state();
}  // namespace dbstart

// 1 for a value that is not of the form 0xD?B?.
u8 nvol_invalid_revision(u16 revision);
// True while the database is being adjusted to a new layout (state 1).
bool nvol_adjusting_database();

// The whole start-up sequence; called once by the main task after the nvol task was created and
// before the page checksums are generated.
void nvol_database_startup_operations();
// Revision check: sets the database state from the start-up flag and the stored revision.
void nvol_check_db_revision();

// 0 when the EEPROM area and the runtime slots are loaded and valid, -1 otherwise.
int nvol_load_and_validate_eeprom_values();
// Copies the used EEPROM area into the mirror (64-byte reads) and answers 0xA5 plus the plain sum
// of its bytes, modulo 256.
u8 nvol_load_eeprom_values();
// Reads the write record from FRAM and hands its revisions to the instrument block.
void nvol_retrieve_write_record();
// Loads every runtime slot; 1 when the table is not built, else 0. A slot bad in both copies keeps
// the value loaded from the EEPROM area, is rewritten from it and marks the database (alarm 28).
u8 nvol_load_runtime_params();

// Adjustment to a new layout. No migration exists for this revision: nvol_initiate_db_info answers
// 1 (no adjustment possible) and both migration lists are empty.
u8 nvol_initiate_db_info();
void nvol_adjust_database();

namespace dbstart {
// Forgets the start-up's RAM state (a new process; tests model a restart with it).
void reset();
}  // namespace dbstart
