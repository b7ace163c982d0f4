// The PROFINET device's view of the network settings, the I/O slots, the I/O and virtual channels
// with their alarms, and the identity.
#include "startup/profinet_wiring.h"

#include "alarm/channel_alarm.h"
#include "blockgen/virtualchan.h"
#include "board/board_startup.h"
#include "instrument/io_fitting.h"
#include "model/instances.h"
#include "network/network.h"
#include "param/seams.h"
#include "profinet/pnd.h"
#include "profinet_io/profinet_io.h"
#include "slave/identity.h"
#include "startup/app_start.h"
#include "virtualchan/virtualchan.h"

namespace {

// Fills the PROFINET device's hook table with functions that read the network, channel and alarm
// records when they are called, so later changes are seen without installing again. Addresses
// cross this boundary in two forms: text in 16-bit units on the network block's side, and a 32-bit
// word on the device's side. Settings written by the device go back as text through nv_commit.
constexpr u8 kIpTypeDhcp = 1;

// The network block keeps the first number in bits 0-7; the device wants it in bits 24-31.
u32 fromText(const char16be* text) {
    // At most 17 characters are copied, so the last of the 18 stays null.
    char narrow[18] = {};
    for (int n = 0; n < 17 && text[n].get() != 0; ++n) narrow[n] = static_cast<char>(text[n].get());
    const u32 w = network_dotted_to_word(narrow);
    if (w == 0xFFFFFFFFu) return 0;
    return (w & 0xFF) << 24 | (w & 0xFF00) << 8 | (w >> 8 & 0xFF00) | w >> 24;
}

// The address the interface has now, which under DHCP need not be the configured one; 0 when it
// cannot be read. The text is widened so that fromText can do the conversion.
u32 interfaceAddress() {
    char text[18] = {};
    if (netIfAddrGet("motetsec0", text) != 0) return 0;
    char16be wide[18] = {};
    for (int n = 0; n < 17 && text[n] != '\0'; ++n) wide[n] = static_cast<u8>(text[n]);
    return fromText(wide);
}

void maskGateway(u32* mask, u32* gateway) {
    const network_nv_t* nv = netGetNonVolConfigData();
    *mask = fromText(nv->subnet_mask);
    *gateway = fromText(nv->gateway);
}

template <std::size_t N>
void writeText(char16be (&field)[N], const char* text, u8 flag) {
    // Big-endian 16-bit units: "10" becomes 00 31 00 30. The rest stays zero, so committing the
    // whole field clears what a longer old text left, and the loop's limit keeps the last unit
    // null. The length is passed in a u8, so a field may have at most 127 units.
    u8 bytes[2 * N] = {};
    for (std::size_t n = 0; n + 1 < N && text[n] != '\0'; ++n) bytes[2 * n + 1] = static_cast<u8>(text[n]);
    nv_commit(reinterpret_cast<u8*>(field), bytes, static_cast<u8>(2 * N), flag);
}

void writeSettings(const char* ip, const char* mask, const char* gateway, u8 flag) {
    network_nv_t* nv = netGetNonVolConfigData();
    writeText(nv->ip_address, ip, flag);
    writeText(nv->subnet_mask, mask, flag);
    writeText(nv->gateway, gateway, flag);
}

// "Active" of alarm 0 or 1 of a channel, from the alarm records in its run-time record.
bool alarmRecordActive(u8 classId, u8 instance, std::size_t firstRecord, u8 alarm) {
    // The record address is computed from the alarm number, so a higher one must be refused before
    // it reads beyond the two records.
    if (alarm > 1) return false;
    const u8* ram = exe_get_RAM_data(make_block_key(classId, instance));
    if (ram == nullptr) return false;
    const auto* record = reinterpret_cast<const ALM_RAM_DATA_T*>(ram + firstRecord + alarm * ALM_RECORD_BYTES);
    return record->active != 0;
}

bool virtualAlarmActive(u8 channel, u8 alarm) {
    return channel < virtualchan_MAX_INSTANCES &&
           alarmRecordActive(virtualchan_CLASS_ID, channel, ALM_RAM_OFFSET_VIRTUAL, alarm);
}

// I/O slot 1..16 holds the points of the module class of backplane slot 0..15.
bool ioAlarmActive(u8 slot, u8 channel, u8 alarm) {
    // Slot 1 gives ALM_CLASS_IO_FIRST itself and slot 16 the class 15 above it; the slot must not
    // be 0.
    return alarmRecordActive(static_cast<u8>(ALM_CLASS_IO_FIRST + slot - 1), channel, ALM_RAM_OFFSET_IO, alarm);
}

}  // namespace

// Sets three members and leaves the others alone, so it can complete a table that is already
// partly filled.
void profinet_channel_hooks(ProfinetHooks* hooks) {
    hooks->channel_alarm_active = ioAlarmActive;
    hooks->virtual_channel = virtualchan_get_pv;
    hooks->virtual_alarm_active = virtualAlarmActive;
}

void install_profinet_hooks() {
    ProfinetHooks hooks;
    hooks.interface_address = interfaceAddress;
    hooks.network_mask_gateway = maskGateway;
    hooks.dhcp_mode = [] { return netGetNonVolConfigData()->ip_type == kIpTypeDhcp; };
    hooks.write_network_settings = writeSettings;
    profinet_channel_hooks(&hooks);
    hooks.expected_module = [](u8 slot) { return instrument_QV_get_expected_io_module(slot); };
    hooks.type_code = [] { return mbid::kTypeCode; };
    profinet_set_hooks(hooks);
    HW_setInterfaceName(boardHostInterface());
    HW_setMacAddress(g_macAddress);
}
