#pragma once
// In-memory EEPROM area and FRAM copies with failure injection, in place of the board's window.
#include <array>
#include <vector>

#include "base/types.h"
#include "nvol/nvol_devices.h"

namespace fakenv {

struct Memories {
    std::vector<u8> eeprom = std::vector<u8>(0x80000, 0);
    std::array<std::vector<u8>, 2> fram{std::vector<u8>(0x8000, 0), std::vector<u8>(0x8000, 0)};
    unsigned eeprom_writes = 0;
    unsigned fram_writes = 0;
    bool fail_eeprom_write = false;  // the write stores nothing and reports a read-back mismatch
    bool fail_fram_write = false;
    bool unstable_eeprom_reads = false;  // every second read answers the complement
};

// The one set of memories the devices below work on.
Memories& memories();
// Durable memories as after a power cycle: contents kept, counters and failures cleared.
void reset_counters_and_faults();
NvolDevices devices();

}  // namespace fakenv
