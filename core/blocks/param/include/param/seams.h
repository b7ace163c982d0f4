#pragma once
// What the parameter database asks of subsystems built elsewhere. Each seam is one function
// pointer that its owner installs at start-up; until then the documented default answers.
#include "base/types.h"

// Instrument mode of the instrument block ("IM": 0 operating, 1 standby, 2 configuration).
// Default: 0 (operating).
using InstrumentModeFn = u8 (*)();
void set_instrument_mode_source(InstrumentModeFn fn);
u8 instrument_mode();

// Front-panel access level of the user-interface block (0 Logged Out .. 3 Engineer), and its
// current page number. Defaults: 0 and 0.
using UiAccessLevelFn = u8 (*)();
using UiPageFn = u32 (*)();
void set_ui_sources(UiAccessLevelFn level, UiPageFn page);
u8 velk_ui_access_level();
u32 velk_ui_page();

// Non-volatile commit of a parameter write: stores length bytes (the stored, big-endian form) at
// dest, which lies in the NV mirror, keeps the page checksums and makes the change durable as the
// write source asks (a wire copy, source 4, changes the mirror only). Returns 0 on success; the
// answer is the typed writer's result. Default: copies the bytes into the mirror and answers 0.
using NvCommitFn = u8 (*)(u8* dest, const u8* bytes, u8 length, u8 source);
void set_nv_commit(NvCommitFn fn);
u8 nv_commit(u8* dest, const u8* bytes, u8 length, u8 source);

// Intent record of an edit made of several commits (the wire table's shifted slots): stored before
// the first commit and emptied after the last, so that the next start can finish or discard an edit
// a power cut interrupted. At most NV_INTENT_BYTES bytes; length 0 empties it. The store answers 0
// when the record is durable; the load copies the stored record and answers its length (0 when
// there is none or it is not whole). Default: nothing is stored (store answers 1, load 0).
constexpr u8 NV_INTENT_BYTES = 24;
using NvIntentStoreFn = u8 (*)(const u8* bytes, u8 length);
using NvIntentLoadFn = u8 (*)(u8* bytes);
void set_nv_intent(NvIntentStoreFn store, NvIntentLoadFn load);
u8 nv_intent_store(const u8* bytes, u8 length);
u8 nv_intent_load(u8* bytes);
