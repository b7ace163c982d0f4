/*
 * Wraps the instrument's function pointers in nvol::hooks() as plain getters and setters. Each
 * function tests its own pointer before the call, so a null hook is allowed: a setter then does
 * nothing and a getter answers 0.
 */
#pragma once
// The instrument block's fields the database start-up reads and sets, reached through the storage
// layer's hook table that start-up installs (the instrument block stands above the database).
#include "base/types.h"
#include "nvol/nvol_hooks.h"

namespace dbstart_instrument {

inline void set_revisions(u32 config_revision, u32 security_revision) {
    const NvolHooks& hooks = nvol::hooks();
    if (hooks.instrument_set_config_revision != nullptr) hooks.instrument_set_config_revision(config_revision);
    if (hooks.instrument_set_security_revision != nullptr) hooks.instrument_set_security_revision(security_revision);
}

// Without the hook the answer is 0, and nvol_coldstart then rebuilds only in a forced state.
inline u8 clear_memory_requested() {
    const NvolHooks& hooks = nvol::hooks();
    return hooks.instrument_clear_memory != nullptr ? hooks.instrument_clear_memory() : 0;
}

inline void request_clear_memory() {
    if (nvol::hooks().instrument_set_clear_memory != nullptr) nvol::hooks().instrument_set_clear_memory();
}

inline u8 process_byte() {
    const NvolHooks& hooks = nvol::hooks();
    return hooks.instrument_get_process_byte != nullptr ? hooks.instrument_get_process_byte() : 0;
}

// The request is 0 for a value just read from FRAM and 1 for a new value that has to be stored.
inline void set_process_byte(u8 value, u8 request) {
    if (nvol::hooks().instrument_set_process_byte != nullptr) nvol::hooks().instrument_set_process_byte(value, request);
}

inline u16 factpass() {
    const NvolHooks& hooks = nvol::hooks();
    return hooks.instrument_get_factpass != nullptr ? hooks.instrument_get_factpass() : 0;
}

inline void set_factpass(u16 code) {
    if (nvol::hooks().instrument_set_factpass != nullptr) nvol::hooks().instrument_set_factpass(code);
}

}  // namespace dbstart_instrument
