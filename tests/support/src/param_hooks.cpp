/*
 * Changes hooks by copying the newest table, replacing some entries and installing the copy, so
 * hooks set earlier carry over until the reset.
 */
#include "testsupport/param_hooks.h"

#include <list>

namespace {
// A list because its elements never move: the address given to set_hooks stays valid as tables are
// added.
std::list<ParamHooks> g_tables;
}  // namespace

ParamHooks testsupport::param_hooks() { return g_tables.empty() ? ParamHooks{} : g_tables.back(); }

void testsupport::set_param_hooks(const ParamHooks& hooks) {
    g_tables.push_back(hooks);
    param_ports::set_hooks(&g_tables.back());
}

void testsupport::set_instrument_mode(u8 (*mode)(void*)) {
    ParamHooks h = param_hooks();
    h.instrument_mode = mode;
    set_param_hooks(h);
}

void testsupport::set_ui_sources(u8 (*level)(void*), u32 (*page)(void*)) {
    ParamHooks h = param_hooks();
    h.ui_access_level = level;
    h.ui_page = page;
    set_param_hooks(h);
}

void testsupport::set_nv_commit(u8 (*commit)(void*, u8*, const u8*, u8, u8)) {
    ParamHooks h = param_hooks();
    h.nv_commit = commit;
    set_param_hooks(h);
}

void testsupport::reset_param_hooks() {
    // Detached before the clear frees the table it was given.
    param_ports::set_hooks(nullptr);
    g_tables.clear();
}
