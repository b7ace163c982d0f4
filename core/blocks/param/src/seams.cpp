#include "param/seams.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<InstrumentModeFn> g_mode{nullptr};
std::atomic<UiAccessLevelFn> g_level{nullptr};
std::atomic<UiPageFn> g_page{nullptr};
std::atomic<NvCommitFn> g_commit{nullptr};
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
