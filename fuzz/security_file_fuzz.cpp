// security.uhs.zip as found on the system volume: any bytes through the gzip layer, and whatever
// inflates checked and loaded as the instrument's start-up does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "usertable/security_store.h"
#include "usertable/security_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the parser reports every damaged field
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static UserSecurityTable table;
    const auto text = usersecurity::file_copy_text(std::vector<u8>(data, data + size));
    if (!text) return 0;
    if (text->size() >= SECURITY_TEXT_MAX - 1) __builtin_trap();
    setDefaultSecurity(&table);
    parseSecurityStream(&table, *text, true);
    if (table.user_count > USER_MAX) __builtin_trap();
    return 0;
}
