#pragma once
// The single-value FRAM locations next to the journal and the slots: the database revision, the
// start-up flag and the process byte. Each store serves the watchdog first and writes both copies;
// a failed store is answered (1), it does not mark the database invalid.
#include "base/types.h"

// Intent record of an edit made of several commits (param/seams.h): its length, NV_INTENT_BYTES
// of record, then the CRC-16 of those 25 bytes, big-endian.
constexpr u32 NVOL_FRAM_EDIT_INTENT = 32704;
constexpr u32 NVOL_EDIT_INTENT_STORED_BYTES = 27;
constexpr u32 NVOL_FRAM_DB_REVISION = 32764;  // u16, big-endian
constexpr u32 NVOL_FRAM_STARTUP_FLAG = 32766;
constexpr u32 NVOL_FRAM_PROCESS_BYTE = 32767;

// 0 when stored, 1 when the write failed.
u8 nvol_store_db_rev_in_fram(const u16* revision);
u8 nvol_store_db_startup_flag_in_fram(const u8* flag);
u8 nvol_store_process_byte_in_fram(const u8* value);

namespace nvol {
// The intent record in FRAM (both copies; the load takes the primary when whole, else the
// secondary). The parameter database's intent store (nvol::fill_param_hooks).
u8 store_edit_intent(const u8* bytes, u8 length);
u8 load_edit_intent(u8* bytes);
}  // namespace nvol

// Task nvol: stores a requested process byte and clears the request when it still names the
// byte that was stored.
void nvol_process_byte_write_pending();
