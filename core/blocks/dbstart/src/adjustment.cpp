// Adjustment of a database of another layout revision: the values that kept their meaning are
// carried over from their old locations into a freshly cold-started database. This revision has
// no predecessor to migrate from, so both migration lists are empty.
#include <cstdio>
#include <cstring>
#include <span>

#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart_context.h"
#include "engine/engine_cycle.h"
#include "model/data_types.h"
#include "model/registry.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "param/param_access.h"

namespace {

struct NvolMapEntry {
    CISP cisp;
    u16 old_location;
};

constexpr std::span<const NvolMapEntry> kEepromMap{};
constexpr std::span<const NvolMapEntry> kFramMap{};

// Stored bytes of the parameter's value (texts: their whole buffer); 0 for an unknown type.
u32 value_size(CISP cisp) {
    const u8 type = PA_Get_Type(cisp);
    if (type != PT_STRING) return param_stored_value_size(type);
    const u8* high = PA_Get_High_Limit(cisp);
    return high != nullptr ? 2u * *high : 0;
}

void nvol_load_map_entry(const NvolMapEntry& entry, bool from_eeprom) {
    if (PA_InvalidParameter(entry.cisp)) return;
    u8* storage = PA_Get_Value_Pointer(entry.cisp);
    const u32 size = value_size(entry.cisp);
    if (storage == nullptr || size == 0) return;
    const NvolDevices& dev = nvol::devices();
    const u8* old = from_eeprom ? dev.eeprom_n_byte_read(entry.old_location, size)
                                : dev.fram_n_byte_read(FRAM_PRIMARY, entry.old_location, size);
    if (old != nullptr) std::memcpy(storage, old, size);
}

}  // namespace

u8 nvol_initiate_db_info() { return 1; }

void nvol_adjust_database() {
    DbStartContext& ctx = dbstart_context();
    ctx.cold_start_running.store(1);
    s_cold_start.store(1);
    std::printf("Parameter database is being adjusted\n");
    std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
    do_cold_start();
    for (const NvolMapEntry& entry : kEepromMap) nvol_load_map_entry(entry, true);
    for (const NvolMapEntry& entry : kFramMap) nvol_load_map_entry(entry, false);
    nvol_store_cold_start_values();
    s_cold_start.store(0);
    ctx.cold_start_running.store(0);
    std::printf("Parameter database adjustment completed\n");
}
