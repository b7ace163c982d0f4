#pragma once
// The password checks of the instrument block's entries. After an id entry has set a connection's
// user of a kind (0 login, 1 signing, 2 authorising), the password entry takes the password field
// of that kind (wiping it) and starts one short-lived task that checks it and stores the result as
// the connection's status: "CHKPASS" for the clear-text fields, "CHKEPASS" for the encrypted ones
// the PC tool writes (Base64 of the credential encryption). The result belongs to the id entry
// that asked: the check notes the entry's serial (connectionUserSerial) when it is asked for and
// drops its result once the slot holds another connection or a new entry of the kind.
#include "base/types.h"
#include "blockgen/qv_instrument.h"

struct PasswordCheckHooks {
    // Raises the instrument's Encryption Nonce after every encrypted check (default: nothing).
    void (*increment_encryption_nonce)() = nullptr;
};
void password_check_set_hooks(const PasswordCheckHooks& hooks);
const PasswordCheckHooks& password_check_hooks();

// Take the field and spawn the check task for the connection now in the slot; false when the task
// could not be started (the entry is then dropped unchecked).
bool checkPassword(u8 connection, u8 kind, qv_instrument_ram_t* ram);
bool checkEPassword(u8 connection, u8 kind, qv_instrument_ram_t* ram);

// The tasks' bodies, run in the calling task, for the entry of that serial (connectionUserSerial of
// the kind when the check was asked for).
void checkPasswordTask(u8 connection, u8 kind, qv_instrument_ram_t* ram, u32 entry);
void checkEPasswordTask(u8 connection, u8 kind, qv_instrument_ram_t* ram, u32 entry);
