#pragma once
// The write effects of the instrument block, one function per family, and the services they call
// in other subsystems. Each effect answers kDone when the write took effect (or needed none), or
// EFFECT_REFUSED / EFFECT_NOT_PERMITTED when it refused it, so the write path can tell the writer.
#include <string>

#include "base/types.h"
#include "blockgen/qv_instrument.h"
#include "model/descriptors.h"

namespace instrument_effects {

inline constexpr u8 kDone = 1;

// Outside services, replaceable so tests can record the calls.
struct Services {
    u16 (*logged_in_user)(u8 connection, u8 kind);
    u8 (*user_permission)(u16 user, u8 permission);
    void (*exit_from_configuration)(u8 from_front_panel, u8 force);
    void (*request_wiring_mode_change)(u8 action);
    void (*rtc_write_pending)();
    void (*default_security)();
    // Removes a file or a whole directory tree given by its instrument path; failures are ignored.
    void (*remove_path)(const char* path);
    // User security: the user of a name (0 none), a management setting, the password check tasks.
    u16 (*user_index)(const char* name);
    std::string (*user_name)(u16 user);
    u32 (*management)(u8 setting);
    bool (*check_password)(u8 connection, u8 kind, qv_instrument_ram_t* ram);
    bool (*check_encrypted_password)(u8 connection, u8 kind, qv_instrument_ram_t* ram);
    void (*record_signing_note)(u16 signer, u16 authoriser, const char16be* note);
    // The security data staged in battery-backed RAM: whether it is a whole consistent table, the
    // length of the password it holds for one user (-1 when it holds no valid record of that user),
    // and applying it (0 every user, else that user's password change).
    bool (*staged_security_valid)();
    int (*staged_password_length)(u16 user);
    void (*apply_staged_security)(u16 user);
};

// The real services.
Services default_services();
// Replaces the services (tests); default_services() restores them.
void set_services(const Services& services);
const Services& services();

// Permission numbers of the user table.
inline constexpr u8 kPermissionFullConfiguration = 8;

u8 set_clock(qv_instrument_ram_t& ram, const qv_instrument_nv_t& nv);
u8 change_mode(qv_instrument_ram_t& ram, u8 connection);
u8 restart_command(u16 rule, qv_instrument_ram_t& ram, qv_instrument_nv_t& nv);
u8 wiring_action(qv_instrument_ram_t& ram, qv_instrument_nv_t& nv);
u8 check_expected_module(u8 slot, qv_instrument_nv_t& nv);
// "Batch Scope" stops every batch in the name of the connection's user, then does what a set
// "Enable Steriliser" does.
u8 change_batch_scope(const qv_instrument_nv_t& nv, u8 connection);
u8 enable_steriliser(const qv_instrument_nv_t& nv);

// Security: kind 0 login, 1 signing, 2 authorising.
u8 set_connection_user(u8 kind, qv_instrument_ram_t& ram, u8 connection);
u8 start_password_check(u8 kind, bool encrypted, qv_instrument_ram_t& ram, u8 connection);
u8 record_signature(qv_instrument_ram_t& ram, u8 connection);
u8 apply_security(qv_instrument_ram_t& ram);
u8 apply_password(qv_instrument_ram_t& ram, u8 connection);

// Input adjustment commands; index is the point (0..127, module * 8 + channel) for Select, else
// the view (0 "Input Adjust", 1 "Input Adjust 1 to 8", 2 "Input Adjust 9 to 16").
enum class InputCommand : u8 {
    Select,
    Apply,
    Remove,
    Start,
    LowTarget,
    HighTarget,
    ConfirmLow,
    ConfirmHigh,
    RemoveAdjustment,
    Abort,
};
enum class OutputCommand : u8 { Apply, Remove, Start, ConfirmLow, ConfirmHigh, RemoveAdjustment, Abort };
u8 input_adjust_command(InputCommand command, u8 index, qv_instrument_ram_t& ram, u8 connection);
u8 output_adjust_command(OutputCommand command, qv_instrument_ram_t& ram, u8 connection);
// The first selected output ("SelectPoint1_1", "SelectPoint1_2", "SelectPoint2_1" ...) into
// "OpAdjModule" and "OpAdjChannel"; false (both kept) when none is selected.
bool op_adjust_find_selected_point(qv_instrument_ram_t& ram);

// AI8 calibration: "Cal Command" to the selected slots; a process word to slot 0..3.
u8 calibration_command(qv_instrument_ram_t& ram);
u8 write_process_word(u8 slot, const qv_instrument_ram_t& ram);

}  // namespace instrument_effects
