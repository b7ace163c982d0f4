#pragma once
// The parameter database's hook table as tests build it, an entry at a time. Every change installs
// a fresh copy and keeps the earlier ones until the reset, so a task still reading the table it
// was given is never written under.
#include "param/seams.h"

namespace testsupport {

// The entries installed now (an empty table when none is).
ParamHooks param_hooks();
// Installs hooks as the whole table.
void set_param_hooks(const ParamHooks& hooks);
// Installs the current table with one entry changed; null restores that entry's default.
void set_instrument_mode(u8 (*mode)(void*));
void set_ui_sources(u8 (*level)(void*), u32 (*page)(void*));
void set_nv_commit(u8 (*commit)(void*, u8* dest, const u8* bytes, u8 length, u8 source));
// Every default back; called while no task runs.
void reset_param_hooks();

}  // namespace testsupport
