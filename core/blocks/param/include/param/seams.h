#pragma once
// What the parameter database asks of subsystems built elsewhere: one table of hooks with a
// context, handed in by start-up. The calls below answer through it; without a table, or where an
// entry is null, each answers the default named beside it.
#include "base/types.h"

// Intent records hold at most this many bytes.
constexpr u8 NV_INTENT_BYTES = 24;

struct ParamHooks {
    void* context = nullptr;
    // Instrument mode of the instrument block ("IM": 0 operating, 1 standby, 2 configuration).
    // Default: 0 (operating).
    u8 (*instrument_mode)(void* context) = nullptr;
    // Front-panel access level of the user-interface block (0 Logged Out .. 3 Engineer), and its
    // current page number. Defaults: 0 and 0.
    u8 (*ui_access_level)(void* context) = nullptr;
    u32 (*ui_page)(void* context) = nullptr;
    // Non-volatile commit of a parameter write: stores length bytes (the stored, big-endian form)
    // at dest, which lies in the NV mirror, keeps the page checksums and makes the change durable
    // as the write source asks (a wire copy, source 4, changes the mirror only). Returns 0 on
    // success; the answer is the typed writer's result. Default: copies the bytes into the mirror
    // and answers 0.
    u8 (*nv_commit)(void* context, u8* dest, const u8* bytes, u8 length, u8 source) = nullptr;
    // Intent record of an edit made of several commits (the wire table's shifted slots): stored
    // before the first commit and emptied after the last, so that the next start can finish or
    // discard an edit a power cut interrupted. At most NV_INTENT_BYTES bytes; length 0 empties it.
    // The store answers 0 when the record is durable; the load copies the stored record and
    // answers its length (0 when there is none or it is not whole). Default: nothing is stored
    // (store answers 1, load 0).
    u8 (*nv_intent_store)(void* context, const u8* bytes, u8 length) = nullptr;
    u8 (*nv_intent_load)(void* context, u8* bytes) = nullptr;
};

namespace param_ports {
// The table is kept by pointer and must outlive its use; nullptr restores every default.
void set_hooks(const ParamHooks* table);
// The table handed in, or nullptr.
const ParamHooks* installed_hooks();
}  // namespace param_ports

u8 instrument_mode();
u8 velk_ui_access_level();
u32 velk_ui_page();
u8 nv_commit(u8* dest, const u8* bytes, u8 length, u8 source);
u8 nv_intent_store(const u8* bytes, u8 length);
u8 nv_intent_load(u8* bytes);
