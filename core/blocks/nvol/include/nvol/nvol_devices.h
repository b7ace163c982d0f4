#pragma once
// The byte-level device routines the storage layer writes through. By default they are the
// EEPROM area and FRAM routines of the non-volatile window; tests and the power-loss runner put
// their own in place to inject failures.
#include "base/types.h"

struct NvolDevices {
    int (*eeprom_page_write)(u32 offset, const void* source, u32 length);
    const u8* (*eeprom_n_byte_read)(u32 offset, u32 length);
    // Writes the primary FRAM copy and, when that succeeded, the secondary.
    int (*fram_n_byte_write)(u32 offset, const void* source, u32 length);
    const u8* (*fram_n_byte_read)(u8 copy, u32 offset, u32 length);
    // Puts what the memories took on the host's disk (the storage task's sync); false when the disk
    // refused. Null: the board's (sysMemoriesSync).
    bool (*memories_sync)() = nullptr;
};

namespace nvol {
// The window's own routines.
NvolDevices default_devices();
void set_devices(const NvolDevices& devices);
const NvolDevices& devices();
// The sync of the devices in use.
bool memories_sync();
}  // namespace nvol
