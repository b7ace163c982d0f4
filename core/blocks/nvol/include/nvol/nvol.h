#pragma once
// Non-volatile parameter storage: every change of a value in the NV mirror goes through the
// typed writers below. A writer updates the mirror and the page checksum and makes the change
// durable: values listed in the runtime table go to their checksummed FRAM slot (both copies),
// every other byte to the EEPROM area behind a journal record saved in FRAM first.
#include <atomic>
#include <cstddef>

#include "base/be.h"
#include "base/types.h"

struct ParamHooks;

// ---- Status flags (read by the system block and by start-up) --------------------------------
// The parameter database is not trustworthy: a FRAM or EEPROM step failed.
extern std::atomic<u8> nvol_invalid_pa;
// A background page-checksum check found a mismatch.
extern std::atomic<u8> nvol_invalid_section;
// A full page sweep found no mismatch; enables the background check.
extern std::atomic<u8> nvol_csums_generated;
// A cold start or adjustment is filling the mirror: writers make nothing durable.
extern std::atomic<u8> s_cold_start;
// Clean the EEPROM area at the next task iteration.
extern std::atomic<u8> g_clear_fram_db_rev;
// Bit 0: the configuration revision changed; bit 1: the security revision changed.
extern std::atomic<u8> g_instrument_msg_flags;
constexpr u8 NVOL_MSG_CONFIG_REVISION = 0x01;
constexpr u8 NVOL_MSG_SECURITY_REVISION = 0x02;

bool nvol_is_PAdatabase_invalid();
bool nvol_is_nvol_section_invalid();

namespace nvol {
// Stored data changed by the calling task so far: mirror bytes a write changed, or a request left
// for task nvol (a clock set, a process byte). Counted per task, so a writer that compares the
// count before and after its own writes knows whether they changed anything, whatever other
// tasks write meanwhile.
u32 changes_by_this_task();
void note_change();

// Write sources that are made durable; any other (a wire copy, 4) changes the mirror only.
constexpr bool source_is_durable(u8 source) { return source <= 2 || source == 5 || source == 6; }
}  // namespace nvol

// ---- Writers ---------------------------------------------------------------------------------
// Common writer: copies size bytes (stored form) to dest. Inside the mirror each changed byte
// keeps its page checksum current, and a change is committed unless a cold start is filling the
// mirror (a size of 5, float and status, commits the 4-byte float). Outside the mirror it is a
// plain copy. Holds the parameter-database semaphore. Returns 0, or 1 when the commit failed.
u8 nvol_write_m(u8 size, const u8* source_bytes, u8* dest, u8 source);
// Makes size bytes at dest durable (its FRAM slot, else a journalled EEPROM write).
u8 nvol_commit_write(u8 size, u8* dest, u8 source);

u8 nvol_write_uint8_m(u8 value, u8* dest, u8 source);
u8 nvol_write_boolean_m(u8 value, u8* dest, u8 source);
// The current byte with the mask bits set (set != 0) or cleared.
u8 nvol_write_bit_m(u8 set, u8 mask, u8* dest, u8 source);
// Bit 0 the new state, bit 1 the state before the write, bits 2..7 zero.
u8 nvol_write_edge_m(u8 new_state, u8* dest, u8 source);
u8 nvol_write_uint16_m(u16 value, u8* dest, u8 source);
u8 nvol_write_int16_m(i16 value, u8* dest, u8 source);
u8 nvol_write_unicode_char_m(u16 value, u8* dest, u8 source);
u8 nvol_write_uint32_m(u32 value, u8* dest, u8 source);
u8 nvol_write_int32_m(i32 value, u8* dest, u8 source);
u8 nvol_write_time32_m(i32 value, u8* dest, u8 source);
u8 nvol_write_float32_m(u8* dest, u8 source, f64 value);
// The float and its status byte; only the float is made durable.
u8 nvol_write_f32_status_m(const f32* value, u8 status, u8* dest, u8 source);
// Writes the text and its terminator into a field of capacity characters, never past it: a
// longer text is cut so that the last position holds the terminator. Source 1 is committed as 0.
u8 nvol_write_string_m(const char16be* text, char16be* dest, std::size_t capacity, u8 source);

namespace nvol {
// Puts the storage layer into the parameter database's table as the commit of parameter writes
// and the store of edit intents; start-up hands the table in.
void fill_param_hooks(ParamHooks& hooks);
}  // namespace nvol

// ---- Page checksums --------------------------------------------------------------------------
constexpr u32 NVOL_PAGE_BYTES = 256;
constexpr u32 NVOL_PAGE_COUNT = 1832;

// 0xA5 plus the sum of the complements of mirror bytes first..last (inclusive), modulo 256.
u8 nvol_calculate_checksums(u32 first, u32 last);
// Prepares the (zeroed) checksum table and installs the commit seam; true when ready.
bool nvol_allocate_memory();
// Computes every page checksum from the mirror.
void nvol_generate_checksums();
// Checks one page per call (persistent cursor, wraps); nothing in configuration mode.
void nvol_verify_checksums();
// One full sweep; sets nvol_csums_generated when no mismatch was found.
void nvol_verify_all_checksums();
namespace nvol {
// The table entry of a page (tests and diagnostics).
u8 page_checksum(u32 page);
// Mirror size once the checksums have been generated, else 0.
u32 eeprom_used();
}  // namespace nvol

// ---- Revisions ------------------------------------------------------------------------------
// True when the mirror address lies in a security-relevant field (the instrument's, its ignored
// one, or the network block's).
bool nvol_security_parameter(const u8* address);
// Copy the journal's revision into the instrument block, flagging a change for the history.
void nvol_set_configuration_revision();
void nvol_set_security_revision();

// ---- Clock set -------------------------------------------------------------------------------
void nvol_set_rtc_write_pending();
// Carries out a pending clock set (task nvol).
void nvol_rtc_write_pending();
bool nvol_is_rtc_write_complete();

namespace nvol {
// Forgets every RAM state of the layer, as at power-on (start-up of a new process; tests use it
// to model a restart). The mirror itself belongs to the block model and is not touched.
void reset_state();
}  // namespace nvol
