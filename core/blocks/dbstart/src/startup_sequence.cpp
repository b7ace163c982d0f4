// The start-up sequence: revision check, then a normal load or a rebuild.
#include <cstdio>

#include "base/be.h"
#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart/process_registers.h"
#include "dbstart_context.h"
#include "instrument_port.h"
#include "kernel/kernel.h"
#include "nvmem/config_image.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "systime/system_ticks.h"

namespace {

constexpr int kTimeInitPollTicks = 2;
constexpr int kInvalidDatabasePauseTicks = 30;

// State 0: load and validate; restore the EEPROM area from the image when that fails, and ask for
// a rebuild when even the restored area is not valid.
void load_current_database() {
    if (nvol_load_and_validate_eeprom_values() == 0) {
        // Any non-zero compare result leads to a write, so the image follows the values just
        // validated; a matching image is not written again.
        if (compare_config_file() != 0) write_config_file();
        std::printf("Completed successfully\n");
        return;
    }
    read_config_file();
    // The same validation runs again on the restored area, and its result alone decides between
    // finishing here and asking for a rebuild.
    if (nvol_load_and_validate_eeprom_values() == 0) {
        std::printf("Completed successfully\n");
        return;
    }
    std::printf("\nInvalid runtime database\n");
    dbstart_instrument::request_clear_memory();
    g_clear_fram_db_rev.store(1);
    g_coldstart_msg.store(COLDSTART_INVALID_DATABASE);
    taskDelay(kInvalidDatabasePauseTicks);
}

void rebuild_from_defaults() {
    // The two marks must enclose the cold start: the done mark is reached only once nvol_coldstart
    // has returned, so a restart in between leaves the rebuild unfinished.
    dbstart_mark_rebuild_started();
    nvol_coldstart();
    dbstart_mark_rebuild_done();
}

}  // namespace

void nvol_check_db_revision() {
    DbStartContext& ctx = dbstart_context();
    ctx.current_revision = NVOL_DB_REVISION;
    const NvolDevices& dev = nvol::devices();
    // The flag is read before the revision because a set flag settles the outcome alone: a
    // matching revision does not count then.
    const u8* flag = dev.fram_n_byte_read(FRAM_PRIMARY, NVOL_FRAM_STARTUP_FLAG, 1);
    // An unreadable flag is no proof that the last rebuild finished.
    if (flag == nullptr || *flag == NVOL_STARTUP_FLAG_SET) {
        ctx.state.store(DB_STARTUP_FLAG_SET);
        return;
    }
    const u8* stored = dev.fram_n_byte_read(FRAM_PRIMARY, NVOL_FRAM_DB_REVISION, 2);
    // The two bytes are big-endian: 0x01 0x02 loads as 0x0102, or 258. A null read counts as a
    // different revision and so ends in a rebuild.
    const bool same = stored != nullptr && load_be<u16>(stored) == ctx.current_revision;
    ctx.state.store(same ? DB_REVISION_CURRENT : DB_REVISION_DIFFERS);
}

// Nothing is read from NV memory until g_system_time_init drops to zero; the wait has no time
// limit.
void nvol_database_startup_operations() {
    while (g_system_time_init.load() != 0) taskDelay(kTimeInitPollTicks);
    nvol_retrieve_process_byte();
    nvol_check_db_revision();
    DbStartContext& ctx = dbstart_context();
    switch (ctx.state.load()) {
        case DB_REVISION_CURRENT:
            load_current_database();
            nvol_coldstart();
            return;
        case DB_ADJUSTMENT_NEEDED:
            // Only a zero answer allows the adjustment; otherwise the state is changed first and
            // the database is rebuilt from defaults.
            if (nvol_initiate_db_info() == 0) {
                dbstart_mark_rebuild_started();
                nvol_adjust_database();
                dbstart_mark_rebuild_done();
                return;
            }
            ctx.state.store(DB_ADJUSTMENT_IMPOSSIBLE);
            rebuild_from_defaults();
            return;
        // A set start-up flag and a differing revision both land here.
        default: rebuild_from_defaults(); return;
    }
}
