// A security text as the configuration tool (through the Modbus flash registers) or a file on the
// system volume may hold it: checked, loaded into a table, and read as one user's password change.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "usertable/security_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the scrambler reports every damaged field
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static UserSecurityTable table;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    setDefaultSecurity(&table);
    parseSecurityStream(nullptr, text, false);
    parseSecurityStream(&table, text, true);
    parseSecurityUserRecord(&table, text, true, size > 0 ? data[0] : 0);
    if (table.user_count > USER_MAX) __builtin_trap();
    return 0;
}
