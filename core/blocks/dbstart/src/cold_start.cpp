// Cold start: every block's defaults, stored whole, with its reason.
#include <cstdio>
#include <cstring>

#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart_context.h"
#include "engine/engine_cycle.h"
#include "format/enum_text.h"
#include "instrument_port.h"
#include "model/registry.h"
#include "nvmem/config_image.h"
#include "nvmem/volume_file.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "systime/system_ticks.h"

namespace {

constexpr u32 kStorePage = 64;
constexpr i32 kFreshRevision = 1;

const char* reason_text(u8 reason) {
    switch (reason) {
        case COLDSTART_INVALID_DATABASE: return "Invalid parameter database";
        case COLDSTART_INVALID_REVISION: return "Invalid database revision";
        case COLDSTART_VIRGIN: return "Virgin instrument";
        default: return "User requested";
    }
}

// The presence of the file is the message: coldstart_popup_value tests only whether it exists.
void write_reason_file(const char* path) { volume_file::replace(path, {'c', 's', 't', 'a', 'r', 't'}); }

// Must stay the same sum as nvol_load_eeprom_values makes, start value 0xA5 included, or the next
// start finds the checksum invalid. It wraps modulo 256: 0xA5 plus a single byte 0x5B gives 0.
u8 mirror_sum() {
    u8 sum = 0xA5;
    for (u32 k = 0; k < NV_MIRROR_BYTES; ++k) sum = static_cast<u8>(sum + g_nv_mirror[k]);
    return sum;
}

}  // namespace

void nvol_set_invalid_cold_start_msg() {
    const u8 reason = g_coldstart_msg.load();
    if (reason == COLDSTART_INVALID_DATABASE) write_reason_file(kColdStartNvFile);
    if (reason == COLDSTART_INVALID_REVISION) write_reason_file(kColdStartDbFile);
    if (reason != COLDSTART_VIRGIN && system_ticks_clock_failure() && !system_ticks_does_clock_fault_file_exist()) {
        system_ticks_create_clock_failure_file();
    }
}

void nvol_coldstart() {
    DbStartContext& ctx = dbstart_context();
    const u8 state = ctx.state.load();
    bool forced = true;
    if (state == DB_ADJUSTMENT_IMPOSSIBLE || state == DB_STARTUP_FLAG_SET) {
        g_coldstart_msg.store(COLDSTART_INVALID_REVISION);
    } else if (state == DB_REVISION_DIFFERS) {
        g_coldstart_msg.store(COLDSTART_VIRGIN);
    } else {
        // The other states leave g_coldstart_msg as it was, so a reason set earlier, such as an
        // invalid database, survives to the lines below.
        forced = false;
    }
    // Comes before the return, so a reason already set leaves its file even when no cold start
    // follows.
    nvol_set_invalid_cold_start_msg();
    if (!forced && dbstart_instrument::clear_memory_requested() == 0) return;

    // The forced states are flagged by the start-up sequence; a rebuild asked for by the user or
    // by an invalid database is flagged here, so that a cut leaves a flagged rebuild, never a
    // half-written database that loads as valid.
    if (!forced) dbstart_mark_rebuild_started();
    ctx.cold_start_running.store(1);
    s_cold_start.store(1);
    // Only an empty reason becomes a user request; a forced or earlier one is kept for the history
    // message.
    if (g_coldstart_msg.load() == COLDSTART_NONE) g_coldstart_msg.store(COLDSTART_USER_REQUESTED);
    std::printf("Performing coldstart (%s)\n", reason_text(g_coldstart_msg.load()));

    // Bytes that no default fills become 0 instead of keeping old contents, and enter the area and
    // its checksum as such.
    std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
    do_cold_start();
    // Stores the mirror that do_cold_start has just filled, so the two cannot change places.
    nvol_store_cold_start_values();
    write_config_file();

    s_cold_start.store(0);
    ctx.cold_start_running.store(0);
    // Only the flag raised above is cleared here; after a forced rebuild it is still set on
    // return.
    if (!forced) dbstart_mark_rebuild_done();
}

// A failed write is noted and the remaining stores still run, so as much as possible of the new
// database reaches the memory.
u8 nvol_store_cold_start_values() {
    const NvolDevices& dev = nvol::devices();
    u8 failed = 0;
    for (u32 offset = 0; offset < NV_MIRROR_BYTES; offset += kStorePage) {
        // The last page may be shorter: 150 bytes would go out as 64, 64 and 22.
        const u32 length = NV_MIRROR_BYTES - offset < kStorePage ? NV_MIRROR_BYTES - offset : kStorePage;
        if (dev.eeprom_page_write(offset, g_nv_mirror + offset, length) != 0) failed = 1;
    }

    NvolWriteRecord& record = nvol_write_record();
    // Drops the journalled write of the old database, which must not be performed again over the
    // new defaults.
    record = NvolWriteRecord{};
    record.config_revision = static_cast<u32>(kFreshRevision);
    record.security_revision = static_cast<u32>(kFreshRevision);
    record.db_checksum = mirror_sum();
    dbstart_instrument::set_revisions(static_cast<u32>(kFreshRevision), static_cast<u32>(kFreshRevision));
    failed |= store_write_record();

    failed |= nvol_store_coldstarted_runtime_params();
    // Success stores 0, which also clears a mark left by an earlier failure.
    nvol_invalid_pa.store(failed);
    return failed;
}

u8 nvol_store_coldstarted_runtime_params() {
    const RuntimeEntry* table = runtime_nvol();
    u8 failed = 0;
    for (u8 e = 0; e < nvol_size_of_runtime_nvol_table(); ++e) {
        // An entry without slots counts as a failure, but the entries after it are still written.
        if (table[e].slots == nullptr) {
            failed = 1;
            continue;
        }
        for (u8 i = 0; i < table[e].instances; ++i) {
            const RuntimeSlot& slot = table[e].slots[i];
            if (slot.storage != nullptr && slot.size != 0) failed |= nvol::write_runtime_slot(slot);
        }
    }
    return failed;
}

constexpr u8 kColdStartTexts = 11;  // the front-panel text enumeration of the cold-start notices

// The reason in RAM goes first. The files stand in for it after a restart, when g_coldstart_msg is
// 0 again, so the notice can still be shown.
u8 dbstart::coldstart_popup_value() {
    constexpr u8 kNvFailedText = 11;
    constexpr u8 kInvalidRevisionText = 12;
    const u8 reason = g_coldstart_msg.load();
    if (reason == COLDSTART_INVALID_DATABASE) return kNvFailedText;
    if (reason == COLDSTART_INVALID_REVISION) return kInvalidRevisionText;
    if (volume_file::exists(kColdStartNvFile)) return kNvFailedText;
    if (volume_file::exists(kColdStartDbFile)) return kInvalidRevisionText;
    return 0;
}

const char16be* nvol_is_coldstart_popup_required() {
    const u8 value = dbstart::coldstart_popup_value();
    return value != 0 ? PA_Get_Enum_String(kColdStartTexts, value) : nullptr;
}

bool nvol_virgin_coldstart() { return g_coldstart_msg.load() == COLDSTART_VIRGIN; }
