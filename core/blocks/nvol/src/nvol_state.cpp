// Status flags, hooks and device routines of the storage layer.
#include "board/memory_map.h"
#include "nvmem/eeprom.h"
#include "nvmem/fram.h"
#include "nvol/nvol_devices.h"
#include "nvol/nvol_hooks.h"
#include "nvol_context.h"

// Holds the state the storage layer shares across tasks: atomic status flags, one context object
// and the installed hook and device tables. Other code reaches the context and tables through the
// accessors here, so replacing a table redirects later calls.
std::atomic<u8> nvol_invalid_pa{0};
std::atomic<u8> nvol_invalid_section{0};
std::atomic<u8> nvol_csums_generated{0};
std::atomic<u8> s_cold_start{0};
std::atomic<u8> g_clear_fram_db_rev{0};
std::atomic<u8> g_instrument_msg_flags{0};

namespace {

NvolContext g_context;
NvolHooks g_hooks;
NvolDevices g_devices = nvol::default_devices();

}  // namespace

NvolContext& nvol::context() { return g_context; }

bool nvol_is_PAdatabase_invalid() { return nvol_invalid_pa.load() != 0; }
bool nvol_is_nvol_section_invalid() { return nvol_invalid_section.load() != 0; }

void nvol::set_hooks(const NvolHooks& hooks) { g_hooks = hooks; }
const NvolHooks& nvol::hooks() { return g_hooks; }

NvolDevices nvol::default_devices() {
    // The sync member stays null, which makes memories_sync fall back to the board's routine.
    return NvolDevices{eeprom_page_write, eeprom_n_byte_read, fram_n_byte_write, fram_n_byte_read};
}
void nvol::set_devices(const NvolDevices& devices) { g_devices = devices; }
const NvolDevices& nvol::devices() { return g_devices; }
bool nvol::memories_sync() {
    return g_devices.memories_sync != nullptr ? g_devices.memories_sync() : sysMemoriesSync();
}

// Forgets what was loaded or computed, as a restart would. The installed hooks and devices stay,
// and so does takes_parameter_writes, which holds for the life of the process.
void nvol::reset_state() {
    nvol_invalid_pa.store(0);
    nvol_invalid_section.store(0);
    nvol_csums_generated.store(0);
    s_cold_start.store(0);
    g_clear_fram_db_rev.store(0);
    g_instrument_msg_flags.store(0);
    g_context.nvol_csum.fill(0);
    g_context.eeprom_used = 0;
    g_context.verify_cursor = 0;
    g_context.record = NvolWriteRecord{};
    g_context.rtc_write_req.store(0);
    nvol::forget_runtime_table();
}
