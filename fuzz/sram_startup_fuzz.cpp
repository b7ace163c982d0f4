// The database start-up on whatever sram.bin holds. The input patches the battery-backed window of
// an instrument that was started once (records of {u32 offset, u8 length, bytes}, the offset taken
// modulo the FRAM, EEPROM and security areas), so that most inputs reach past the first check.
// The start-up must end in a load or in a cold start with a reason, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/be.h"
#include "board/memory_map.h"
#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "engine/engine_services.h"
#include "fuzz_board.h"
#include "instrument/instrument.h"
#include "instrument/instrument_nvol_hooks.h"
#include "model/registry.h"
#include "nvmem/fram.h"
#include "nvmem/nv_map.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "param/passwords.h"
#include "param/rules.h"
#include "systime/system_ticks.h"

namespace {

constexpr std::uint32_t kPatched = kSecurityOffset + kSecuritySize;

// The RAM state of a new process on the board's window, as the start-up task finds it.
void fresh_process() {
    fram_initialise();
    g_ParameterDBSem = nullptr;
    if (!create_ParameterDBSem()) std::abort();
    std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
    std::memset(g_block_ram, 0, BLOCK_RAM_BYTES);
    nvol::set_devices(nvol::default_devices());
    nvol::reset_state();
    if (!nvol_allocate_memory()) std::abort();
    nvol_populate_runtime_nvol_table();
    dbstart::reset();
    clear_password_copies();
    qv_instrument_install();
    instrument_clear_factpass();
    NvolHooks hooks;
    instrument_fill_nvol_hooks(hooks);
    nvol::set_hooks(hooks);
    static const ParamHooks kParamHooks = instrument_nvol_param_hooks();
    param_ports::set_hooks(&kParamHooks);
    static constexpr EngineServices kServices{.cold_start_active = [](void*) { return dbstart::cold_start_active(); }};
    engine_set_services(&kServices);
    g_system_time_init.store(0);
}

bool start_up(fuzzboard::Board& b) {
    fresh_process();
    return b.board->runInTask([] { nvol_database_startup_operations(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    static std::vector<std::uint8_t> started;
    std::uint8_t* window = nvRamGetStartAddress();
    if (started.empty()) {
        if (!start_up(b)) std::abort();
        started.assign(window, window + kPatched);
    }
    std::memcpy(window, started.data(), kPatched);
    for (std::size_t k = 0; k + 5 <= size;) {
        const std::uint32_t offset = load_be<std::uint32_t>(data + k) % kPatched;
        std::size_t length = data[k + 4];
        k += 5;
        if (length > size - k) length = size - k;
        if (length > kPatched - offset) length = kPatched - offset;
        std::memcpy(window + offset, data + k, length);
        k += length;
    }
    if (!start_up(b)) std::abort();  // the start-up never returned
    const std::uint8_t reason = g_coldstart_msg.load();
    if (reason != COLDSTART_NONE && reason != COLDSTART_USER_REQUESTED && reason != COLDSTART_INVALID_DATABASE &&
        reason != COLDSTART_INVALID_REVISION && reason != COLDSTART_VIRGIN) {
        std::abort();
    }
    return 0;
}
