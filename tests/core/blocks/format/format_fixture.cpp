/*
 * Starts each test from zeroed block RAM and NV data with no wires or password copies, and offers
 * helpers that write straight into those buffers. The password copies are cleared again
 * afterwards, because a test may register one that points at its own local buffer.
 */
#include "format_fixture.h"

#include <cstring>

#include "model/instances.h"
#include "model/registry.h"
#include "param/passwords.h"
#include "wiring/wire_table.h"

namespace fmt {

void FormatTest::SetUp() {
    std::memset(g_block_ram, 0, sizeof g_block_ram);
    std::memset(g_nv_mirror, 0, sizeof g_nv_mirror);
    clear_wire_table(0);
    clear_password_copies();
}

void FormatTest::TearDown() { clear_password_copies(); }

void FormatTest::set_language(u8 language) {
    constexpr std::size_t kLanguageOffset = 74;
    exe_get_nv_data(make_block_key(0xE8, 0))[kLanguageOffset] = language;
}

u8* FormatTest::ram(u8 instance) { return exe_get_RAM_data(make_block_key(kClass, instance)); }
u8* FormatTest::nv(u8 instance) { return exe_get_nv_data(make_block_key(kClass, instance)); }

void FormatTest::put_text(u8* p, const char* text, bool terminated) {
    std::size_t k = 0;
    // The cast keeps characters above 0x7F from being sign-extended.
    for (; text[k] != 0; ++k) store_be<u16>(p + 2 * k, static_cast<u8>(text[k]));
    if (terminated) store_be<u16>(p + 2 * k, 0);
}

}  // namespace fmt
