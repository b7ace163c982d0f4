#include "param/seams.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<InstrumentModeFn> g_mode{nullptr};
std::atomic<UiAccessLevelFn> g_level{nullptr};
std::atomic<UiPageFn> g_page{nullptr};
std::atomic<NvCommitFn> g_commit{nullptr};
std::atomic<NvIntentStoreFn> g_intent_store{nullptr};
std::atomic<NvIntentLoadFn> g_intent_load{nullptr};
}  // namespace

void set_instrument_mode_source(InstrumentModeFn fn) { g_mode.store(fn); }

u8 instrument_mode() {
    const InstrumentModeFn fn = g_mode.load();
    return fn != nullptr ? fn() : 0;
}

void set_ui_sources(UiAccessLevelFn level, UiPageFn page) {
    g_level.store(level);
    g_page.store(page);
}

u8 velk_ui_access_level() {
    const UiAccessLevelFn fn = g_level.load();
    return fn != nullptr ? fn() : 0;
}

u32 velk_ui_page() {
    const UiPageFn fn = g_page.load();
    return fn != nullptr ? fn() : 0;
}

void set_nv_commit(NvCommitFn fn) { g_commit.store(fn); }

u8 nv_commit(u8* dest, const u8* bytes, u8 length, u8 source) {
    const NvCommitFn fn = g_commit.load();
    if (fn != nullptr) return fn(dest, bytes, length, source);
    std::memmove(dest, bytes, length);
    return 0;
}

void set_nv_intent(NvIntentStoreFn store, NvIntentLoadFn load) {
    g_intent_store.store(store);
    g_intent_load.store(load);
}

u8 nv_intent_store(const u8* bytes, u8 length) {
    const NvIntentStoreFn fn = g_intent_store.load();
    return fn != nullptr && length <= NV_INTENT_BYTES ? fn(bytes, length) : 1;
}

u8 nv_intent_load(u8* bytes) {
    const NvIntentLoadFn fn = g_intent_load.load();
    return fn != nullptr ? fn(bytes) : 0;
}
