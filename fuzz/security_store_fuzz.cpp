// The battery-backed copy of the security text as sram.bin holds it: a big-endian length word and
// a zlib stream at the start of the security area, the rest of the area zero. Whatever inflates is
// checked and loaded as the instrument's start-up does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "nvmem/nv_map.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the parser reports every damaged field
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<u8> area(kSecuritySize);
    static std::size_t used = 0;
    static UserSecurityTable table;
    std::fill_n(area.begin(), used, 0);  // zeroing only what the last input wrote keeps it quick
    used = std::min<std::size_t>(size, area.size());
    std::copy_n(data, used, area.begin());
    const auto text = usersecurity::nvram_copy_text(area.data());
    if (!text) return 0;
    if (text->size() >= SECURITY_TEXT_MAX) __builtin_trap();
    setDefaultSecurity(&table);
    parseSecurityStream(nullptr, *text, false);
    parseSecurityStream(&table, *text, true);
    if (table.user_count > USER_MAX) __builtin_trap();
    return 0;
}
