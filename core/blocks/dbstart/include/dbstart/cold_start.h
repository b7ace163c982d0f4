#pragma once
// Cold start of the parameter database: every block's defaults, written back whole to the EEPROM
// area, a fresh journal record and every runtime slot, then a new configuration image. The start-up
// flag in FRAM is set for the whole rebuild, so a rebuild cut short is redone at the next start.
#include <atomic>

#include "base/be.h"
#include "base/types.h"

// Cold-start reason, turned into a history message (and cleared) by the system block.
enum ColdStartReason : u8 {
    COLDSTART_NONE = 0,
    COLDSTART_USER_REQUESTED = 1,
    COLDSTART_INVALID_DATABASE = 2,
    COLDSTART_INVALID_REVISION = 3,
    COLDSTART_VIRGIN = 5,
};
extern std::atomic<u8> g_coldstart_msg;

inline constexpr char kColdStartNvFile[] = "/system/ColdStartNV.txt";
inline constexpr char kColdStartDbFile[] = "/system/ColdStartDB.txt";

// Performs a cold start when the revision check forced one or the instrument's Default Config.
// flag is set.
void nvol_coldstart();
// Writes the mirror, a fresh write record (revisions 1 and 1) and every runtime slot; any failed
// write sets nvol_invalid_pa. 0, or 1 when a write failed.
u8 nvol_store_cold_start_values();
// Every runtime slot from its current value, both copies; 1 when any write failed.
u8 nvol_store_coldstarted_runtime_params();
// Reason file for reasons 2 and 3 and, unless the unit is new, the clock-failure file when the
// clock failed. Best effort.
void nvol_set_invalid_cold_start_msg();

namespace dbstart {
// True while a cold start or an adjustment fills the mirror (the engine's do_cold_start asks it).
bool cold_start_active();
// The value of the front-panel text enumeration (11) to show after a cold start: 11 non-volatile
// memory failed, 12 invalid database revision, 0 none.
u8 coldstart_popup_value();
}  // namespace dbstart
// The popup value's text in the instrument's language (null for none).
const char16be* nvol_is_coldstart_popup_required();
bool nvol_virgin_coldstart();
