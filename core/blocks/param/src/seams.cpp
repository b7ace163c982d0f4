/*
 * Routes a few calls through a replaceable table of function pointers held in one atomic pointer.
 * A forwarding function takes the table only when the entry it needs is filled, and passes the
 * table's own context as first argument. Otherwise it falls back to a fixed answer, or for
 * nv_commit to a plain copy.
 */
#include "param/seams.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<const ParamHooks*> g_hooks{nullptr};

// The installed table when it has the entry, else null.
template <typename Fn>
const ParamHooks* with(Fn ParamHooks::*entry) {
    // One load serves both the test and the caller's call, so a table installed meanwhile cannot
    // slip in between them.
    const ParamHooks* t = g_hooks.load();
    return t != nullptr && t->*entry != nullptr ? t : nullptr;
}
}  // namespace

void param_ports::set_hooks(const ParamHooks* table) { g_hooks.store(table); }
const ParamHooks* param_ports::installed_hooks() { return g_hooks.load(); }

u8 instrument_mode() {
    const ParamHooks* t = with(&ParamHooks::instrument_mode);
    return t != nullptr ? t->instrument_mode(t->context) : 0;
}

u8 velk_ui_access_level() {
    const ParamHooks* t = with(&ParamHooks::ui_access_level);
    return t != nullptr ? t->ui_access_level(t->context) : 0;
}

u32 velk_ui_page() {
    const ParamHooks* t = with(&ParamHooks::ui_page);
    return t != nullptr ? t->ui_page(t->context) : 0;
}

u8 nv_commit(u8* dest, const u8* bytes, u8 length, u8 source) {
    if (const ParamHooks* t = with(&ParamHooks::nv_commit))
        return t->nv_commit(t->context, dest, bytes, length, source);
    std::memmove(dest, bytes, length);
    return 0;
}

u8 nv_intent_store(const u8* bytes, u8 length) {
    const ParamHooks* t = with(&ParamHooks::nv_intent_store);
    // A length above NV_INTENT_BYTES answers 1 without reaching the hook, as does a missing hook.
    return t != nullptr && length <= NV_INTENT_BYTES ? t->nv_intent_store(t->context, bytes, length) : 1;
}

u8 nv_intent_load(u8* bytes) {
    const ParamHooks* t = with(&ParamHooks::nv_intent_load);
    return t != nullptr ? t->nv_intent_load(t->context, bytes) : 0;
}
