#pragma once
// The network drivers the stack attaches to (the mux's table of loaded devices): each unit of a
// driver with its station address, which the application reads and may reprogram.
#include <cstddef>
#include <cstdint>

constexpr std::size_t END_NAME_MAX = 16;
constexpr std::size_t END_ADDRESS_MAX = 6;

struct END_OBJ {
    char name[END_NAME_MAX];
    int unit;
    std::uint8_t stationAddress[END_ADDRESS_MAX];
    int addressLength;
};

// The loaded unit `unit` of driver `name`, or null when that unit is not loaded. The object stays
// valid for the process; writes to its station address go to the driver.
END_OBJ* endFindByName(const char* name, int unit);

namespace net {

// Loads a driver unit with its station address (the board's boot), or gives an already loaded unit
// the new address. -1 for an empty or too long name, a negative unit or an address that is empty or
// longer than six bytes.
int endLoad(const char* name, int unit, const std::uint8_t* address, int length);

}  // namespace net
