/*
 * Backs the store's device callbacks with two in-memory images, so a write is one copy and a read
 * goes through a buffer shared by both chips.
 */
#include "bench/memory_nvol.h"

#include <cstring>
#include <vector>

#include "kernel/clock.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "param/rules.h"

namespace bench {
namespace {

std::vector<u8> g_eeprom(0x80000);
std::vector<u8> g_fram(0x8000);
// A returned pointer holds its data only until the next read of either chip; a read may ask for at
// most 1024 bytes.
u8 g_buf[1024];

int eeprom_write(u32 offset, const void* source, u32 length) {
    std::memcpy(g_eeprom.data() + offset, source, length);
    return 0;
}
const u8* eeprom_read(u32 offset, u32 length) {
    std::memcpy(g_buf, g_eeprom.data() + offset, length);
    return g_buf;
}
int fram_write(u32 offset, const void* source, u32 length) {
    std::memcpy(g_fram.data() + offset, source, length);
    return 0;
}
const u8* fram_read(u8, u32 offset, u32 length) {
    std::memcpy(g_buf, g_fram.data() + offset, length);
    return g_buf;
}

}  // namespace

void startMemoryNvol() {
    kernel::clockStart(kernel::ClockMode::Manual);
    create_ParameterDBSem();
    // Both write callbacks have the same signature, so swapping them would still compile.
    nvol::set_devices(NvolDevices{eeprom_write, eeprom_read, fram_write, fram_read});
    nvol_allocate_memory();
    nvol_populate_runtime_nvol_table();
}

}  // namespace bench
