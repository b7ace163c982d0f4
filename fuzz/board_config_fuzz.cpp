// A board.toml as a user may have edited it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hw/board_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    (void)hw::parseBoardConfig(std::string(reinterpret_cast<const char*>(data), size), &error);
    return 0;
}
