// rtc.toml as found in a state directory: any bytes, read against a host time taken from the input
// (so the range checks meet every sum) and against an ordinary one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ds3231.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t host = 1704067200;
    (void)hw::parseSavedClock(std::string(reinterpret_cast<const char*>(data), size), host);
    if (size >= sizeof host) {
        std::memcpy(&host, data, sizeof host);
        (void)hw::parseSavedClock(std::string(reinterpret_cast<const char*>(data + sizeof host), size - sizeof host),
                                  host);
    }
    return 0;
}
