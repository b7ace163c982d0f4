// The archiving block and what it reads of the other blocks: the network block's archive settings
// and live values, the instrument's time zone and daylight saving, the USB activity LED and the
// recording's fill rate.
#include "startup/archiver_block.h"

#include <iterator>

#include "blockgen/network.h"
#include "blockgen/qv_instrument.h"
#include "clock/time_zone.h"
#include "engine/engine_services.h"
#include "flashvol/flash_vol.h"
#include "format/enum_text.h"
#include "format/param_text.h"
#include "group/group.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "network/network.h"
#include "param/rules.h"
#include "queues/queue_set.h"
#include "startup/app_start.h"
#include "startup/recording_block.h"
#include "startup/service_wiring.h"
#include "startup/system_block.h"
#include "strings/unicode.h"

// Builds the archiver from a table of callbacks and pointers, so it meets the other blocks only
// through that table. Settings are copied out afresh each time the archiver calls read_config,
// while live values are reached by pointers into the network block's run-time record and written
// under the parameter database lock. create_archiver_block fills the table, makes the block,
// starts its task and then registers it with the engine. The fill capacity is looked up through
// g_pDreFB at call time, so it reads 0 until the recording block exists.
fb_archiver* g_pArchiverFB = nullptr;

namespace {

constexpr u8 kSystemMessages = 9;  // velk_strings

template <std::size_t N>
std::string narrow(const char16be (&text)[N]) {
    // One character longer than the field and zero-filled, so text that uses all N units still
    // ends in a null when it becomes a std::string.
    char buffer[N + 1] = {};
    unicode_ncopytoAscii(buffer, text, static_cast<u16>(N));
    return buffer;
}

// The passwords go out as the clear copies the network block keeps, never the scrambled ones.
void readConfig(void*, AmConfig* out) {
    const network_nv_t* nv = netGetNonVolConfigData();
    const network_ram_t* ram = netGetPrivateConfigData();
    // With either record missing, out keeps what the caller put in it; a half-filled set of
    // settings is not produced.
    if (nv == nullptr || ram == nullptr) return;
    out->destination = nv->destination;
    out->rate = nv->rate;
    out->fileFormat = nv->file_format;
    out->onMediaFull = nv->on_media_full;
    out->csvValues = nv->csv_values;
    out->csvMessages = nv->csv_messages;
    out->csvHeaders = nv->csv_headers;
    out->csvHeadings = nv->csv_headings;
    out->csvDateFormat = nv->csv_date_format;
    out->csvTabDel = nv->csv_tab_del;
    out->period = nv->period;
    out->ftpRemotePath = narrow(nv->ftp_remote_path);
    out->usbRemotePath = narrow(nv->usb_remote_path);
    // Index 0 is the primary server and 1 the secondary, here and in live.serverStatus; the two
    // must stay in step.
    out->server[0] = narrow(nv->primary_server);
    out->server[1] = narrow(nv->sec_server);
    out->user[0] = narrow(nv->primary_user);
    out->user[1] = narrow(nv->sec_user);
    out->password[0] = narrow(ram->primary_password_clear);
    out->password[1] = narrow(ram->sec_password_clear);
    out->dateOrder = instrument_get_data_format();
    out->country = instrument_get_country();
    out->language = instrument_get_language();
}

// The archive task writes the network block's values under the parameter database, as every task
// but the engine does, since masters read them meanwhile.
void setMediaValues(void*, f32 sizeMb, f32 freeMb, f32 days) {
    // Held until the function returns, so a task that takes the same lock sees size, free space
    // and duration from one update.
    const ParamDbLock database;
    network_ram_t* ram = netGetPrivateConfigData();
    if (ram == nullptr) return;
    ram->media_size = sizeMb;
    ram->media_free = freeMb;
    ram->media_duration = days;
}

void setLastArchive(void*, f64 localMs) {
    const ParamDbLock database;
    if (network_ram_t* ram = netGetPrivateConfigData()) utc_to_unicode(ram->last_archive, localMs);
}

bool dstActive(void*) {
    const qv_instrument_ram_t* r = instrument_ram();
    return r != nullptr && r->dst != 0;
}

u32 historyCapacity(void*) {
    const fb_dre* dre = g_pDreFB;
    // The block, its task and the task's manager are tested in turn, as each may be absent; 0 then
    // stands for no known capacity.
    return dre != nullptr && dre->task() != nullptr && dre->task()->manager() != nullptr
               ? dre->task()->manager()->capacity()
               : 0;
}

AmServices services() {
    AmServices s;
    s.read_config = readConfig;
    // These addresses are taken once, when the block is created, so the network record must stay
    // where it is for as long as the archiver runs.
    if (network_ram_t* ram = netGetPrivateConfigData()) {
        s.live.archiveTo = &ram->archive_to;
        s.live.archive = &ram->archive;
        s.live.cancelAll = &ram->cancel_all;
        s.live.suspendSchedule = &ram->suspend_schedule;
        s.live.trigger = &ram->trigger;
        s.live.status = &ram->status;
        s.live.serverStatus[0] = &ram->primary_status;
        s.live.serverStatus[1] = &ram->sec_status;
        s.live.busy = &ram->archive_busy;
    }
    s.store_live = [](void*, u8* field, u8 value) {
        const ParamDbLock database;
        *field = value;
    };
    s.set_media_values = setMediaValues;
    s.set_last_archive = setLastArchive;
    s.dst_active = dstActive;
    // The zone comes in seconds: one hour ahead of UTC is 3600, which goes out as 3600000 ms.
    s.zone_offset_ms = [](void*) { return instrument_calculate_TIMEZONE() * 1000; };
    s.usb_activity = [](void*, bool on) { on ? setUsbFlash() : clearUsbFlash(); };
    s.seconds_per_megabyte = [](void*) { return secondsPerMegabyteOfFlash(); };
    s.history_capacity = historyCapacity;
    s.system_alarm = [](void*, u32 number, u32 active) { raise_system_alarm(number, active); };
    s.message_text = [](void*, i32 value) { return PA_Get_Enum_String(kSystemMessages, value); };
    // The sign of the enumeration picks the table: -1 is looked up among the global enumerations
    // with its sign kept, 5 as the block's own enumeration 5.
    s.caption = [](void*, i8 enumeration, i32 value) {
        return enumeration < 0 ? PA_Get_Globals_Enum_String(enumeration, value)
                               : PA_Get_Enum_String(static_cast<u8>(enumeration), value);
    };
    s.mac = g_macAddress;
    s.system_volume = getFlashVolName(FLASH_DRIVE_SYSTEM);
    s.group_queues = g_groupQ;
    s.system_queue = &g_systemQ;
    // Counted from the array itself, so the count follows when the number of group queues changes.
    s.group_count = static_cast<u16>(std::size(g_groupQ));
    return s;
}

}  // namespace

void create_archiver_block() {
    // A second call would otherwise start a second archive task over the same live values.
    if (g_pArchiverFB != nullptr) return;
    g_pArchiverFB = new fb_archiver(services());
    g_pArchiverFB->startTask();
    // The first entry, where the recording block passes its start step, is null: the task has
    // already been started above.
    install_system_block(FB_ARCHIVER, {nullptr, C_inter_archiver_recreate, C_inter_archiver_update, g_pArchiverFB});
}
