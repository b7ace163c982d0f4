// What the rest of the system reads from the network block, its installation as the Modbus slave's
// settings, and the console listing.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "model/cisp.h"
#include "model/instances.h"
#include "network/network.h"
#include "network_internal.h"
#include "param/passwords.h"
#include "slave/net_settings.h"

using namespace network_detail;

namespace {

// Gives other subsystems a read path into the network block's two records, the non-volatile
// settings and the RAM state. Every access goes through netGetNonVolConfigData or
// netGetPrivateConfigData, which look the record up afresh by kKey; when it is absent the readers
// fall back to a default, a null pointer or no output. network_install passes some of these
// readers to the Modbus slave as function pointers, so the slave sees the present setting at each
// call rather than a copy from start-up.
constexpr BlockKey kKey = make_block_key(network_CLASS_ID, 0);
// Byte offsets from the start of the non-volatile record, both ends included. They must follow the
// layout of network_nv_t: moving a field there without changing them makes
// network_security_parameter answer for the wrong bytes.
constexpr std::size_t kHistoryUserOffset = 1894;
constexpr std::size_t kHistoryUserLast = 1974;
constexpr std::size_t kHistoryPasswordOffset = 1976;
constexpr std::size_t kHistoryPasswordLast = 2152;

// The preferred master's address for the slave, narrowed once per call into a buffer of its own.
const char* preferredMaster() {
    // The buffer outlives the call, so the returned pointer stays valid, but the next call in the
    // same thread overwrites it. Being thread_local, it keeps two tasks from overwriting each
    // other's text.
    static thread_local char text[kAddressText];
    const network_nv_t* nv = netGetNonVolConfigData();
    if (nv == nullptr) return "";
    narrow(nv->pref_master_ip, text);
    return text;
}

u8 unitIdEnable() {
    const network_nv_t* nv = netGetNonVolConfigData();
    return nv != nullptr ? nv->unit_id_enable : static_cast<u8>(UNIT_ID_LOOSE);
}

u8 unitId() {
    const network_nv_t* nv = netGetNonVolConfigData();
    return nv != nullptr ? nv->unit_address : 1;
}

u8 timeFormat() {
    const network_nv_t* nv = netGetNonVolConfigData();
    return nv != nullptr ? nv->time_format : 1;
}

void printText(const char* label, const char16be* text, std::size_t capacity, const char* end = "\n") {
    char narrowText[128];
    // The smaller of the field's capacity and the local buffer is used, so a field of more than
    // 128 characters would print its first 127 and no more.
    narrow(text, capacity < sizeof narrowText ? capacity : sizeof narrowText, narrowText);
    std::printf("%s: %s%s", label, narrowText, end);
}

}  // namespace

// The slave's settings and the DHCP callbacks are installed before the records are tested, so both
// are in place even when the block has no data; only the password copies need the records.
void network_install() {
    NetSettings settings;
    settings.unit_id_enable = unitIdEnable;
    settings.unit_id = unitId;
    settings.preferred_master_ip = preferredMaster;
    settings.modbus_time_format = timeFormat;
    net_set_settings(settings);
    network_install_dhcp();
    network_nv_t* nv = netGetNonVolConfigData();
    network_ram_t* ram = netGetPrivateConfigData();
    if (nv == nullptr || ram == nullptr) return;
    // Read back as asterisks only (the parameter layer masks password parameters).
    register_password_copy({make_cisp(network_CLASS_ID, 0, 2, 3), nv->primary_password, std::size(nv->primary_password),
                            ram->primary_password_clear, std::size(ram->primary_password_clear)});
    register_password_copy({make_cisp(network_CLASS_ID, 0, 2, 6), nv->sec_password, std::size(nv->sec_password),
                            ram->sec_password_clear, std::size(ram->sec_password_clear)});
}

// A null from the engine passes straight through, so callers must test the result before using it.
network_nv_t* netGetNonVolConfigData() { return reinterpret_cast<network_nv_t*>(exe_get_nv_data(kKey)); }
network_ram_t* netGetPrivateConfigData() { return reinterpret_cast<network_ram_t*>(exe_get_RAM_data(kKey)); }

const char16be* netGetMACAddress() {
    network_ram_t* ram = netGetPrivateConfigData();
    return ram != nullptr ? ram->mac : nullptr;
}

// Returns the record's own text, not a copy, so it changes when the address does. A caller wanting
// a stable 8-bit copy passes a buffer of at least kAddressText (18) bytes; null skips the copy,
// and without a record the buffer is left untouched.
const char16be* netIPAddress(char* buffer) {
    network_nv_t* nv = netGetNonVolConfigData();
    if (nv == nullptr) return nullptr;
    if (buffer != nullptr) narrow(nv->ip_address, kAddressText, buffer);
    return nv->ip_address;
}

u8 netGetSNTPEnabled() {
    const network_nv_t* nv = netGetNonVolConfigData();
    return nv != nullptr ? nv->sntp_enable : 0;
}

const char16be* netGetSNTPServerIP() {
    network_nv_t* nv = netGetNonVolConfigData();
    return nv != nullptr ? nv->sntp_server : nullptr;
}

u8 network_get_serial_modbus_enabled() {
    const network_ram_t* ram = netGetPrivateConfigData();
    // Only the value 1 counts as enabled; any other non-zero value reads as 0.
    return ram != nullptr && ram->serial_modbus == 1 ? 1 : 0;
}

bool network_security_parameter(const u8* address) {
    const u8* nv = exe_get_nv_data(kKey);
    // Addresses below the record are refused first, so the difference is never negative. One
    // beyond the record gives an offset above both ranges and is refused by the comparison: 1974
    // and 1976 match, 1975 does not.
    if (nv == nullptr || address < nv) return false;
    const auto offset = static_cast<std::size_t>(address - nv);
    return (offset >= kHistoryUserOffset && offset <= kHistoryUserLast) ||
           (offset >= kHistoryPasswordOffset && offset <= kHistoryPasswordLast);
}

void netGetEIPNetworkInfo(u32 words[3]) {
    const network_ram_t* ram = netGetPrivateConfigData();
    // Without a RAM record all three words are set to 0, so the caller's array is filled in either
    // case.
    for (int k = 0; k < 3; ++k) words[k] = ram != nullptr ? static_cast<u32>(ram->applied[k]) : 0;
}

void netPrintInterfaceConfig() {
    const network_nv_t* nv = netGetNonVolConfigData();
    const network_ram_t* ram = netGetPrivateConfigData();
    if (nv == nullptr || ram == nullptr) return;
    std::printf("\n****************************************************\n");
    std::printf("Version                  : %s\n", "none");
    std::printf("IP address lookup        : %s\n", nv->ip_type == 0 ? "Fixed" : nv->ip_type == 1 ? "DHCP" : "??");
    printText("IP address               ", nv->ip_address, std::size(nv->ip_address));
    printText("Subnet mask              ", nv->subnet_mask, std::size(nv->subnet_mask));
    printText("Default gateway (router) ", nv->gateway, std::size(nv->gateway));
    printText("DNS                      ", nv->dns_server, std::size(nv->dns_server));
    printText("Local host               ", ram->local_host, std::size(ram->local_host));
    printText("Domain                   ", ram->dhcp_domain, std::size(ram->dhcp_domain));
    printText("Broadcast address        ", ram->dhcp_broadcast, std::size(ram->dhcp_broadcast));
    printText("ServerId                 ", ram->dhcp_server_id, std::size(ram->dhcp_server_id));
    // These three times come from DHCP options 58, 59 and 51, so they are listed only while the
    // address is leased.
    if (nv->ip_type == 1) {
        std::printf("Lease renewal time       : %ld\n", static_cast<long>(static_cast<u32>(ram->dhcp_t1)));
        std::printf("Lease rebinding time     : %ld\n", static_cast<long>(static_cast<u32>(ram->dhcp_t2)));
        std::printf("Lease duration           : %ld\n", static_cast<long>(static_cast<u32>(ram->dhcp_lease)));
    }
    // Only bit 0 is tested here, so a value of 2 hides the server, whereas netGetSNTPEnabled
    // returns the whole byte.
    if ((nv->sntp_enable & 1) != 0)
        printText("SNTP Server              ", nv->sntp_server, std::size(nv->sntp_server), "\r\n");
    std::printf("****************************************************\n\n");
}
