// RAM state of the start-up and the FRAM marks around a rebuild.
#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart_context.h"
#include "nvol/fram_locations.h"

std::atomic<u8> g_coldstart_msg{0};

namespace {

DbStartContext g_context;

}  // namespace

DbStartContext& dbstart_context() { return g_context; }

u8 dbstart::database_state() { return g_context.state.load(); }
bool nvol_adjusting_database() { return g_context.state.load() == DB_ADJUSTMENT_NEEDED; }
bool dbstart::cold_start_active() { return g_context.cold_start_running.load() != 0; }

// The mask keeps the first and third hex digits: 0xD1B5 becomes 0xD0B0 and is valid, 0xD1C5
// becomes 0xD0C0 and is not.
u8 nvol_invalid_revision(u16 revision) { return (revision & 0xF0F0u) == 0xD0B0u ? 0 : 1; }

u8 dbstart_mark_rebuild_started() {
    const u8 flag = NVOL_STARTUP_FLAG_SET;
    // The context must already hold the revision; its initial 0 is not of the valid form.
    const u16 revision = g_context.current_revision;
    return static_cast<u8>(nvol_store_db_startup_flag_in_fram(&flag) | nvol_store_db_rev_in_fram(&revision));
}

// Call it after the last store of the rebuild, since a cleared flag no longer asks for another
// one.
u8 dbstart_mark_rebuild_done() {
    const u8 flag = 0;
    return nvol_store_db_startup_flag_in_fram(&flag);
}

void dbstart::reset() {
    g_context.state.store(0);
    g_context.cold_start_running.store(0);
    g_context.current_revision = 0;
    g_coldstart_msg.store(0);
}
