#pragma once
// The single-value FRAM locations next to the journal and the slots: the database revision, the
// start-up flag and the process byte. Each store serves the watchdog first and writes both copies;
// a failed store is answered (1), it does not mark the database invalid.
#include "base/types.h"

constexpr u32 NVOL_FRAM_DB_REVISION = 32764;  // u16, big-endian
constexpr u32 NVOL_FRAM_STARTUP_FLAG = 32766;
constexpr u32 NVOL_FRAM_PROCESS_BYTE = 32767;

// 0 when stored, 1 when the write failed.
u8 nvol_store_db_rev_in_fram(const u16* revision);
u8 nvol_store_db_startup_flag_in_fram(const u8* flag);
u8 nvol_store_process_byte_in_fram(const u8* value);

// Task nvol: stores a requested process byte and clears the request when it still names the
// byte that was stored.
void nvol_process_byte_write_pending();
