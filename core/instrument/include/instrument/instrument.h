#pragma once
// The instrument block's accessors for other subsystems. Each reads or writes one field of the
// single instrument instance; none takes a lock (the fields are single loads and stores, and the
// few two-field updates say how they stay consistent).
#include <atomic>
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

struct ParamHooks;

// Restart request raised by the clear-memory request and the security actions; never cleared
// (the board restarts a few engine cycles later).
extern std::atomic<u8> g_cstart_pending;

// Installs the instrument at start-up: registers the clear-text copies of the three stored
// front-panel passwords and makes the parameter layer read the instrument mode from "IM".
void qv_instrument_install();
namespace instrument_block {
// The restart countdown back at its start (done by qv_instrument_install).
void reset_restart_countdown();
}  // namespace instrument_block
// Rebuilds the RAM record (instance 0) from its start-up values.
void qv_instrument_init();
void instrument_initialise_ram_data(u8* ram, u8* nv);

// ---- Clock and calendar ----------------------------------------------------------------------
// Copy the current date text / write the time of day as "HH:MM:SS" into buf (capacity in 16-bit
// units, terminator included; nothing is written past it).
void instrument_get_system_date(char16be* buf, std::size_t capacity);
void instrument_get_system_time(char16be* buf, std::size_t capacity);
// Seconds since 1970 of the most recent clock setting (handed to the clock by the store task).
void instrument_set_epoch_seconds(u32 seconds);
u32 instrument_get_epoch_seconds();

// ---- Revisions -------------------------------------------------------------------------------
i32 instrument_get_config_revision();
void instrument_set_config_revision(i32 revision);
i32 instrument_get_security_revision();
void instrument_set_security_revision(i32 revision);

// ---- Locale ----------------------------------------------------------------------------------
u8 instrument_get_dst_enabled();
u8 instrument_get_data_format();
// "FR", "DE", "IT", "ES" for the languages 2, 4, 8, 16; "EN" for any other value.
const char* instrument_get_language();
bool instrument_locale_french();
bool instrument_locale_german();
bool instrument_locale_italian();
bool instrument_locale_spanish();
const char* instrument_get_country();

// ---- Configuration memory, clone and modes ---------------------------------------------------
u8 instrument_clear_memory();
// Asks for the configuration to be cleared at the next start and raises the restart request.
void instrument_set_clear_memory();
bool instrument_is_clear_memory_parameter(const u8* mirror_address);
void instrument_set_clone_mode();
void instrument_clear_clone_mode();
u8 instIsInCloneMode();
u8 instrument_cloning_in_progress();
u8 instInDiagnosticsMode();
u8 instrument_sterilizer_enabled();
namespace instrument_block {
// The instrument mode "IM": 0 operating, 1 standby, 2 configuration.
u8 get_mode();
// Puts the instrument mode into the parameter database's table; start-up hands the table in.
void fill_param_hooks(ParamHooks& hooks);
}  // namespace instrument_block

// ---- Passwords and security fields -----------------------------------------------------------
// Clear-text RAM copies of the three stored front-panel passwords.
char16be* instrument_get_unencrypted_engineer_pass();
char16be* instrument_get_unencrypted_supervisor_pass();
char16be* instrument_get_unencrypted_operator_pass();
// The scrambled stored forms (NV records).
const char16be* instrument_get_encrypted_engineer_pass();
const char16be* instrument_get_encrypted_supervisor_pass();
const char16be* instrument_get_encrypted_operator_pass();
// True for a mirror address whose change raises the security revision: the first 41 bytes of a
// stored password, or the security byte.
bool instrument_security_parameter(const u8* mirror_address);
// True for the Encryption Nonce, whose changes raise no revision.
bool instrument_ignored_security_parameter(const u8* mirror_address);
void instrument_increment_encryption_nonce();
// 1 when the candidate holds the same text as the reference (same characters, same length), else
// 0. The candidate is wiped up to its terminator whatever the answer.
u8 valid_password(char16be* candidate, const char16be* reference);

// ---- I/O modules and adjustment --------------------------------------------------------------
u8 instrument_QV_get_input_adjust_application();

// ---- Process byte (written over Modbus, stored by the non-volatile store task) ----------------
// The byte is published before its request flag (release); a reader that sees the flag
// (acquire) reads the byte that was requested.
u8 instrument_get_process_byte();
void instrument_set_process_byte(u8 value, u8 request);
bool instrument_is_process_byte_write_req();
void instrument_set_process_byte_write_req_flag(u8 flag);

// ---- Factory access --------------------------------------------------------------------------
// Stores a code written to the factory passcode register and checks it. After a few wrong codes
// the check refuses every code until the access is cleared (leaving configuration) or a restart.
void instrument_set_factpass(u16 code);
void instrument_validate_factpass();
// The code register is write-only: it reads back as 0, so a matched code is never disclosed.
i16 instrument_get_factpass();
void instrument_clear_factpass();
u8 instrument_factpass_enabled();

// ---- USB activity (archiver) and LEDs ---------------------------------------------------------
// LED 8 (USB): off without a device (the activity count then drops to 0), flashing while the
// archiver copies, else on; LED 9 on while the port reports over-current.
void monitorUsbLeds();
void setUsbFlash();
void clearUsbFlash();
namespace instrument_block {
u8 usb_activity();
void reset_usb_activity();
}  // namespace instrument_block

// ---- Block visibility (the Vis bytes of the instrument, searched through xref_tab) --------------
// 1 when the instance (class << 8 | instance) is shown, else 0.
u8 Block_Is_Visible(u16 block_key);
// The Vis parameter that holds the instance's bit, or -1 (as a CISP: 0xFFFFFFFF) when none does.
CISP Get_Instance_Visibility_Param(u16 block_key);
// The instance's bit number within that Vis byte, or 0 when none applies.
u8 Get_Instance_Enable_Bit_No(u16 block_key);

// ---- Fields that no other subsystem reads yet ------------------------------------------------
void instrument_get_name(char16be* buf, std::size_t capacity);
i16 instrument_get_home_page_timeout();
u16 instrument_get_operator_enables();
u8 instrument_future_trend_enabled();
u32 instrument_future_trend_color(u8 n);
u32 instrument_get_setpoint_color();
f32 instrument_get_line_voltage();
u32 instrument_increment_eeprom_write_count(u32 n);
void instrument_set_database_revision();
bool instrument_invalid_database_revision();
bool instrument_database_revision_changed();
