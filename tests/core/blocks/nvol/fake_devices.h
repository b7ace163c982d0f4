#pragma once
// In-memory EEPROM area and FRAM copies with failure injection, in place of the board's window.
#include <array>
#include <functional>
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
    // The host's disk: what the last sync of the memories put on it, the syncs made, a disk that
    // refuses them, and what a writer does during a sync once the disk has taken what it holds.
    std::vector<u8> synced_eeprom = std::vector<u8>(0x80000, 0);
    unsigned syncs = 0;
    bool refuse_sync = false;
    std::function<void()> during_sync;
};

// The one set of memories the devices below work on.
Memories& memories();
// Durable memories as after a power cycle: contents kept, counters and failures cleared.
void reset_counters_and_faults();
NvolDevices devices();

}  // namespace fakenv
