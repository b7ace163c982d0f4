// The PROFINET device's view of the network settings, the I/O slots, the virtual channels with
// their alarms, and the identity.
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

constexpr u8 kIpTypeDhcp = 1;

// The network block keeps the first number in bits 0-7; the device wants it in bits 24-31.
u32 fromText(const char16be* text) {
    char narrow[18] = {};
    for (int n = 0; n < 17 && text[n].get() != 0; ++n) narrow[n] = static_cast<char>(text[n].get());
    const u32 w = network_dotted_to_word(narrow);
    if (w == 0xFFFFFFFFu) return 0;
    return (w & 0xFF) << 24 | (w & 0xFF00) << 8 | (w >> 8 & 0xFF00) | w >> 24;
}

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

// "Active" of a virtual channel's alarm, from its run-time record.
bool virtualAlarmActive(u8 channel, u8 alarm) {
    if (channel >= virtualchan_MAX_INSTANCES || alarm > 1) return false;
    const u8* ram = exe_get_RAM_data(make_block_key(virtualchan_CLASS_ID, channel));
    if (ram == nullptr) return false;
    const auto* record =
        reinterpret_cast<const ALM_RAM_DATA_T*>(ram + ALM_RAM_OFFSET_VIRTUAL + alarm * ALM_RECORD_BYTES);
    return record->active != 0;
}

}  // namespace

void profinet_virtual_channel_hooks(ProfinetHooks* hooks) {
    hooks->virtual_channel = virtualchan_get_pv;
    hooks->virtual_alarm_active = virtualAlarmActive;
}

void install_profinet_hooks() {
    ProfinetHooks hooks;
    hooks.interface_address = interfaceAddress;
    hooks.network_mask_gateway = maskGateway;
    hooks.dhcp_mode = [] { return netGetNonVolConfigData()->ip_type == kIpTypeDhcp; };
    hooks.write_network_settings = writeSettings;
    profinet_virtual_channel_hooks(&hooks);
    hooks.expected_module = [](u8 slot) { return instrument_QV_get_expected_io_module(slot); };
    hooks.type_code = [] { return mbid::kTypeCode; };
    profinet_set_hooks(hooks);
    HW_setInterfaceName(boardHostInterface());
    HW_setMacAddress(g_macAddress);
}
