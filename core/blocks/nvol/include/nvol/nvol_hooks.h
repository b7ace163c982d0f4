#pragma once
// What the non-volatile storage layer asks of the blocks and services built elsewhere (the
// instrument and network blocks, system time, the board). Their owners install the table at
// start-up; until then every hook answers its documented default.
#include "base/types.h"

struct NvolHooks {
    // True when the mirror address lies in a security-relevant field of the instrument block;
    // writes there raise the security revision. Default: false.
    bool (*instrument_security_parameter)(const u8* mirror_address) = nullptr;
    // True for the instrument field whose changes raise no revision (the Encryption Nonce).
    // Default: false.
    bool (*instrument_ignored_security_parameter)(const u8* mirror_address) = nullptr;
    // True when the mirror address lies in a security-relevant text of the network block.
    // Default: false.
    bool (*network_security_parameter)(const u8* mirror_address) = nullptr;

    // The instrument block's copies of the two revision counters. Defaults: 0 / ignored.
    u32 (*instrument_get_config_revision)() = nullptr;
    void (*instrument_set_config_revision)(u32 revision) = nullptr;
    u32 (*instrument_get_security_revision)() = nullptr;
    void (*instrument_set_security_revision)(u32 revision) = nullptr;

    // A pending clock set: the instrument's epoch seconds are handed to the system time.
    // Without both hooks the request is dropped.
    u32 (*instrument_get_epoch_seconds)() = nullptr;
    int (*set_system_time)(u32 utc_seconds) = nullptr;

    // The process byte that the Modbus register map writes. The instrument stores the byte and
    // then sets the request with release ordering; is_write_req loads it with acquire ordering so
    // the byte read after it is the one requested. Defaults: no request.
    bool (*instrument_is_process_byte_write_req)() = nullptr;
    u8 (*instrument_get_process_byte)() = nullptr;
    void (*instrument_set_process_byte_write_req_flag)(u8 flag) = nullptr;

    // What the database start-up hands to and takes from the instrument block: the stored process
    // byte (request 1 asks for it to be written back), the user's "Clear Memory" request and the
    // factory access code. Defaults: nothing stored, no clear asked for, code 0.
    void (*instrument_set_process_byte)(u8 value, u8 request) = nullptr;
    u8 (*instrument_clear_memory)() = nullptr;
    void (*instrument_set_clear_memory)() = nullptr;
    u16 (*instrument_get_factpass)() = nullptr;
    void (*instrument_set_factpass)(u16 code) = nullptr;

    // Serves the hardware watchdogs before a store that must not be cut short. Default: nothing.
    void (*watchdog_power_pat)() = nullptr;
};

namespace nvol {
// Replaces the whole table (a default-constructed table restores every default).
void set_hooks(const NvolHooks& hooks);
const NvolHooks& hooks();
}  // namespace nvol
