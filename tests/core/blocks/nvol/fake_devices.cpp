#include "fake_devices.h"

#include <cstring>

namespace fakenv {
namespace {

Memories g_mem;
u8 g_read_buf[1024];
u8 g_fram_buf[256];
unsigned g_reads = 0;

int eeprom_write(u32 offset, const void* source, u32 length) {
    if (offset + length > g_mem.eeprom.size()) return 1;
    // Counted before the injected failure is looked at, so a refused attempt still shows in the
    // counter.
    ++g_mem.eeprom_writes;
    if (g_mem.fail_eeprom_write) return 1;
    std::memcpy(g_mem.eeprom.data() + offset, source, length);
    return 0;
}

const u8* eeprom_read(u32 offset, u32 length) {
    if (offset + length > g_mem.eeprom.size() || length > sizeof g_read_buf) return nullptr;
    std::memcpy(g_read_buf, g_mem.eeprom.data() + offset, length);
    // Reads count only while the fault is on: the first answers true bytes, the second their
    // complement.
    if (g_mem.unstable_eeprom_reads && (++g_reads % 2) == 0) {
        for (u32 k = 0; k < length; ++k) g_read_buf[k] = static_cast<u8>(~g_read_buf[k]);
    }
    return g_read_buf;
}

int fram_write(u32 offset, const void* source, u32 length) {
    if (offset + length > 0x8000) return 1;
    ++g_mem.fram_writes;
    if (g_mem.fail_fram_write) return 1;
    std::memcpy(g_mem.fram[0].data() + offset, source, length);
    std::memcpy(g_mem.fram[1].data() + offset, source, length);
    return 0;
}

const u8* fram_read(u8 copy, u32 offset, u32 length) {
    if (offset + length > 0x8000 || length > sizeof g_fram_buf) return nullptr;
    std::memcpy(g_fram_buf, g_mem.fram[copy == 0 ? 0 : 1].data() + offset, length);
    return g_fram_buf;
}

bool memories_sync() {
    ++g_mem.syncs;
    if (g_mem.refuse_sync) return false;
    // The snapshot comes first, so what during_sync writes is not yet synced.
    g_mem.synced_eeprom = g_mem.eeprom;
    if (g_mem.during_sync) g_mem.during_sync();
    return true;
}

}  // namespace

Memories& memories() { return g_mem; }

void reset_counters_and_faults() {
    g_mem.eeprom_writes = 0;
    g_mem.fram_writes = 0;
    g_mem.fail_eeprom_write = false;
    g_mem.fail_fram_write = false;
    g_mem.unstable_eeprom_reads = false;
    g_mem.syncs = 0;
    g_mem.refuse_sync = false;
    g_mem.during_sync = nullptr;
    g_reads = 0;
}

NvolDevices devices() { return NvolDevices{eeprom_write, eeprom_read, fram_write, fram_read, memories_sync}; }

}  // namespace fakenv
