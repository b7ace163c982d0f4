// The network block's entries: cold start, the first-call set-up, the per-cycle step that moves the
// interface between fixed addressing and DHCP, and the rules.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>

#include "access/rights.h"
#include "net/ipnet.h"
#include "network/network.h"
#include "network_internal.h"
#include "param/seams.h"
#include "scrambler/scrambler.h"
#include "slave/net_settings.h"
#include "systime/time_conversion.h"

using namespace network_detail;

// Both flags steer the mode changes below: started without running means the client is still
// waiting for a lease.
u8 g_DHCPStarted = 0;
u8 g_DHCPRunning = 0;
f32 g_time_till_dhcp_failure = 0.0f;

namespace {

// Private addresses, kept as data only: the default fixed address is also the one restored when
// DHCP is left without a lease; the primary archive server also serves as the preferred master.
constexpr const char* kDefaultAddress = "192.168.111.222";
constexpr const char* kDefaultMask = "255.255.255.0";
// Also written for "no gateway" and as the starting value of several DHCP texts.
constexpr const char* kNoAddressText = "0.0.0.0";
constexpr const char* kDefaultPrimaryServer = "192.168.111.1";
constexpr const char* kDefaultSecondaryServer = "192.168.111.2";
// Written with flag 4 before a committed write of the same text, so the storage sees a change.
constexpr const char* kChangeMarker = "xxxxxxxxxxxxxxxxx";

constexpr u32 kDhcpServerFailureAlarm = 6;
constexpr f32 kDhcpFailureSeconds = 15.0f;
// At 0.125 s per cycle the failure limit of 15 s is reached in the 120th cycle without a lease.
constexpr f32 kDefaultSamplePeriod = 1.0f / static_cast<f32>(get_ticks_per_second());
constexpr u8 kPermissionArchivingControl = 7;

NetworkHooks g_hooks;

// Stays 1 until the set-up has run once; network_reset_state arms it again.
u8 g_firstCall = 1;
// The IP type last dealt with. While it differs from the record, network_execute runs the mode
// change again in each cycle.
u8 g_old_int_IPType = 0;  // 255: DHCP selected, not confirmed yet
// The last applied texts and DNS Enable.
char16be g_old_int_IP[kAddressText] = {};
char16be g_old_int_subnet[kAddressText] = {};
char16be g_old_int_gateway[kAddressText] = {};
char16be g_old_int_DNS[kAddressText] = {};
u8 g_old_int_DNS_enable = 0;
// Remembers that DHCP was entered, so that leaving it without a lease can be told from an ordinary
// pass through enterFixed.
u8 g_DHCPSelected = 0;

void writeByte(u8& field, u8 value) { nv_commit(&field, &value, 1, kCommit); }

template <std::size_t N>
void setRamText(char16be (&field)[N], const char* text) {
    widen(text, field, N);
}

// Characters behind the terminator keep their old values, so copies must be compared with sameText
// and not byte by byte.
template <std::size_t N>
void copyText(char16be (&to)[N], const char16be (&from)[N]) {
    std::size_t n = 0;
    for (; n + 1 < N && from[n] != 0; ++n) to[n] = from[n];
    to[n] = 0;
}

// Compares up to the terminator; leftovers of a longer earlier text behind it do not count as a
// difference.
template <std::size_t N>
bool sameText(const char16be (&a)[N], const char16be (&b)[N]) {
    for (std::size_t n = 0; n < N; ++n) {
        if (a[n] != b[n]) return false;
        if (a[n] == 0) return true;
    }
    return true;
}

// A committed write the storage cannot take for "no change": the marker first, uncommitted.
template <std::size_t N>
void commitText(char16be (&field)[N], const char16be* text) {
    // The text is copied before the marker is written because it may be the field itself:
    // enterFixed commits the leased address onto its own field, and the marker would otherwise
    // destroy it.
    char16be copy[N];
    std::size_t n = 0;
    for (; n + 1 < N && text[n] != 0; ++n) copy[n] = text[n];
    copy[n] = 0;
    writeText(field, kChangeMarker, kMirrorOnly);
    writeText(field, copy, kCommit);
}

template <std::size_t N>
void commitText(char16be (&field)[N], const char* text) {
    char16be wide[N];
    widen(text, wide, N);
    commitText(field, wide);
}

// Called with the same state cycle after cycle, by fixedMode with 0 and by network_execute with 1
// once the limit has passed, so the hook has to accept repeats.
void systemAlarm(u32 active) {
    if (g_hooks.system_alarm != nullptr) g_hooks.system_alarm(kDhcpServerFailureAlarm, active);
}

// For the MAC 00:11:22:33:44:55 the client identifier is "01001122334455": DHCP's hardware type
// for Ethernet, then the six bytes without separators. Without a hook the bytes are zero.
void macTexts(network_ram_t* ram) {
    static constexpr u8 kNoMac[6] = {};
    const u8* m = g_hooks.mac_address != nullptr ? g_hooks.mac_address() : kNoMac;
    char text[24];
    std::snprintf(text, sizeof text, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
    setRamText(ram->mac, text);
    std::snprintf(text, sizeof text, "01%2.2X%2.2X%2.2X%2.2X%2.2x%2.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
    setRamText(ram->client_id, text);
}

// Marks the record's present texts as applied. A caller that also applies them itself thereby
// keeps fixedMode, which runs later in the same cycle, from applying them again.
void copyShadows(const network_nv_t* nv) {
    copyText(g_old_int_IP, nv->ip_address);
    copyText(g_old_int_subnet, nv->subnet_mask);
    copyText(g_old_int_gateway, nv->gateway);
    copyText(g_old_int_DNS, nv->dns_server);
    g_old_int_DNS_enable = nv->dns_enable;
}

// Runs once per power-up, from whichever comes first: network_exitConfig or a network_execute call
// with mode bit 0 set. Later calls return at once.
void firstCallSetUp(network_ram_t* ram, network_nv_t* nv) {
    if (g_firstCall == 0) return;
    ram->dhcp_option_count = 0;
    ram->dhcp_options_seen = 0;
    ram->dhcp_t1 = 0;
    ram->dhcp_t2 = 0;
    ram->dhcp_lease = 0;
    setRamText(ram->dhcp_domain, kNoAddressText);
    setRamText(ram->dhcp_host_name, kNoAddressText);
    setRamText(ram->dhcp_broadcast, kNoAddressText);
    setRamText(ram->local_host, "bootHost");
    setRamText(ram->dhcp_server_id, kInterface);
    macTexts(ram);
    // A stored DHCP type is recorded as 255, so the comparison in network_execute fails and
    // enterDhcp starts the client in the same cycle. A fixed type is recorded as it is and causes
    // no mode change.
    g_old_int_IPType = nv->ip_type == kIpTypeDhcp ? 255 : nv->ip_type;
    copyShadows(nv);
    if (ipcom_sysvar_set("iptcp.AllowTinyWindow", "1", IPCOM_SYSVAR_FLAG_OVERWRITE) != 0) {
        std::printf("Network : failed to set sysvar AllowTinyWindow\n");
    }
    for (be32& word : ram->applied) word = 0;
    // Under DHCP the stored texts are not handed to the stack.
    if (nv->ip_type != kIpTypeDhcp) netApplyInterfaceConfig(nv, ram);
    // Copied in this one-time set-up; the cycle step does not follow later changes of the setting.
    ram->serial_modbus = nv->serial_mode;
    g_firstCall = 0;
}

// Entered again in each cycle until the lease arrives, because the recorded type stays 255. While
// the client is not confirmed started, the start is requested again; once it is started and a
// lease is there, the recorded type becomes DHCP and the calls end.
void enterDhcp(network_nv_t* nv) {
    g_DHCPSelected = 1;
    g_old_int_IPType = 255;
    if (g_DHCPStarted == 0) {
        // Written without a commit: the address is blanked while no lease is held.
        writeText(nv->ip_address, kNoAddressText, kMirrorOnly);
        netEnableDhcpOnInterface(kInterface);
    } else if (g_DHCPRunning == 1) {
        g_old_int_IPType = kIpTypeDhcp;
    }
}

// Three ways in: from DHCP with a lease, from DHCP without one, or with no DHCP to leave. The
// client is stopped first, so it no longer runs while fixed settings are applied.
void enterFixed(network_ram_t* ram, network_nv_t* nv) {
    if (g_DHCPStarted != 0) netDisableDhcpOnInterface(kInterface);
    if (g_DHCPRunning != 0) {
        // The leased settings become the fixed ones; the next cycle passes here again.
        systemAlarm(0);
        g_time_till_dhcp_failure = 0.0f;
        // Field and source are the same text here; commitText writes its marker in between, so the
        // storage still sees a change and keeps the leased value.
        commitText(nv->ip_address, nv->ip_address);
        commitText(nv->subnet_mask, nv->subnet_mask);
        commitText(nv->gateway, nv->gateway);
        copyShadows(nv);
        netApplyInterfaceConfig(nv, ram);
        g_DHCPSelected = 0;
        // The recorded type is left alone on purpose of the second pass: with both flags now
        // clear, the next cycle ends in the last branch, which records the new type.
        g_DHCPRunning = 0;
    } else if (g_DHCPSelected != 0) {
        // DHCP never gave a lease: back to the defaults.
        commitText(nv->ip_address, kDefaultAddress);
        commitText(nv->subnet_mask, kDefaultMask);
        commitText(nv->gateway, kNoAddressText);
        // Shadows and stack both take the defaults now, and the type is recorded below, so this
        // way out needs a single pass.
        copyShadows(nv);
        netApplyInterfaceConfig(nv, ram);
        g_DHCPSelected = 0;
        g_old_int_IPType = nv->ip_type;
    } else {
        // Reached for a change between types other than DHCP and for the second pass after a lease
        // was taken over.
        g_old_int_IPType = nv->ip_type;
    }
}

// An invalid text is replaced by the last applied one, committed.
template <std::size_t N>
void restoreInvalid(char16be (&field)[N], const char16be (&shadow)[N]) {
    if (!sameText(field, shadow) && netValidIPAddress(field) == 0) writeText(field, shadow, kCommit);
}

template <std::size_t N>
void applyChanged(network_ram_t* ram, network_nv_t* nv, const char16be (&field)[N], char16be (&shadow)[N]) {
    // The apply hands over the whole record, but only this field's shadow is updated. Changing
    // address and mask in one cycle therefore applies twice, once for each field.
    if (sameText(field, shadow)) return;
    netApplyInterfaceConfig(nv, ram);
    copyText(shadow, field);
}

void fixedMode(network_ram_t* ram, network_nv_t* nv) {
    // Every invalid text goes back first: an apply for another field written in the same burst
    // hands the stack all three.
    restoreInvalid(nv->ip_address, g_old_int_IP);
    restoreInvalid(nv->subnet_mask, g_old_int_subnet);
    restoreInvalid(nv->gateway, g_old_int_gateway);
    applyChanged(ram, nv, nv->ip_address, g_old_int_IP);
    applyChanged(ram, nv, nv->subnet_mask, g_old_int_subnet);
    applyChanged(ram, nv, nv->gateway, g_old_int_gateway);
    // The server text counts only while bit 0 of DNS enable is set. An edit made while DNS is off
    // waits until it is switched on, which is itself a change. The server address is not checked
    // here; applyDns refuses a bad one.
    if (nv->dns_enable != g_old_int_DNS_enable ||
        ((nv->dns_enable & 1) != 0 && !sameText(nv->dns_server, g_old_int_DNS))) {
        std::printf("Network : DNS Change Detected\n");
        netApplyInterfaceConfig(nv, ram);
        copyText(g_old_int_DNS, nv->dns_server);
        g_old_int_DNS_enable = nv->dns_enable;
    }
    // Clearing the timer in each fixed cycle gives the next change to DHCP its full 15 seconds
    // before the alarm.
    systemAlarm(0);
    g_time_till_dhcp_failure = 0.0f;
}

// The Modbus slave keeps its diagnostics in its own table; the block shows them.
void refreshSlaveDiagnostics(network_ram_t* ram) {
    for (u8 slot = 0; slot < NET_SLAVE_SLOTS; ++slot) {
        char peer[NET_PEER_TEXT];
        net_get_slave_peer(slot, peer, sizeof peer);
        // The record holds the peers as one flat array, NET_PEER_TEXT characters to a slot, so
        // slot 2 starts at 2 * NET_PEER_TEXT.
        widen(peer, ram->slave_peer + slot * NET_PEER_TEXT, NET_PEER_TEXT);
        ram->slave_response[slot] = net_get_slave_response_time(slot);
    }
}

}  // namespace

namespace network_detail {
const NetworkHooks& hooks() { return g_hooks; }
}  // namespace network_detail

// The struct is copied, so the caller's need not outlive the call.
void network_set_hooks(const NetworkHooks& hooks) { g_hooks = hooks; }
const NetworkHooks& network_hooks() { return g_hooks; }

// The hooks stay installed, and neither the records nor the stack are touched.
void network_reset_state() {
    g_firstCall = 1;
    g_old_int_IPType = 0;
    for (char16be* shadow : {g_old_int_IP, g_old_int_subnet, g_old_int_gateway, g_old_int_DNS}) {
        std::fill_n(shadow, kAddressText, char16be{});
    }
    g_old_int_DNS_enable = 0;
    g_DHCPSelected = 0;
    g_DHCPStarted = 0;
    g_DHCPRunning = 0;
    g_time_till_dhcp_failure = 0.0f;
}

// The set-up comes first because it seeds the shadows that the mode change and fixedMode compare
// against. A change to a fixed type runs enterFixed and then fixedMode in the same cycle.
void network_execute(u8 mode, u8* ram_bytes, u8* nv_bytes, u8*, u8) {
    auto* ram = reinterpret_cast<network_ram_t*>(ram_bytes);
    auto* nv = reinterpret_cast<network_nv_t*>(nv_bytes);
    if ((mode & 1) != 0) firstCallSetUp(ram, nv);
    refreshSlaveDiagnostics(ram);
    if (nv->ip_type != g_old_int_IPType) {
        if (nv->ip_type == kIpTypeDhcp) {
            enterDhcp(nv);
        } else {
            enterFixed(ram, nv);
        }
    }
    if (nv->ip_type == kIpTypeDhcp) {
        if (g_DHCPRunning == 0) {
            // Time adds up only while no lease is held. Past the limit the alarm is raised again
            // in each cycle, and the client is left running.
            g_time_till_dhcp_failure +=
                g_hooks.sample_period != nullptr ? g_hooks.sample_period() : kDefaultSamplePeriod;
            if (g_time_till_dhcp_failure >= kDhcpFailureSeconds) systemAlarm(1);
        }
    } else {
        fixedMode(ram, nv);
    }
}

// Lets the set-up run without waiting for the first cycle; the call in network_execute then finds
// it done.
void network_exitConfig(u8* ram, u8* nv) {
    firstCallSetUp(reinterpret_cast<network_ram_t*>(ram), reinterpret_cast<network_nv_t*>(nv));
}

void FB_network_test() {}

// Commits the default settings to the non-volatile record. Nothing is handed to the stack here and
// the shadows are not changed; that is left to the set-up and the cycle step.
void network_cold_start(u8, u8* ram_bytes, u8* nv_bytes, u8) {
    auto* ram = reinterpret_cast<network_ram_t*>(ram_bytes);
    auto* nv = reinterpret_cast<network_nv_t*>(nv_bytes);
    writeText(nv->ip_address, kDefaultAddress, kCommit);
    writeText(nv->subnet_mask, kDefaultMask, kCommit);
    writeText(nv->gateway, kNoAddressText, kCommit);
    writeByte(nv->dns_enable, 0);
    writeText(nv->dns_server, kNoAddressText, kCommit);
    writeByte(nv->sntp_enable, 0);
    writeText(nv->sntp_server, kNoAddressText, kCommit);
    writeText(nv->ad_server, kNoAddressText, kCommit);
    writeByte(nv->ad_security, 1);
    writeByte(nv->ip_type, 0);
    writeByte(nv->destination, 1);
    writeByte(nv->rate, 0);
    writeByte(nv->file_format, 0);
    writeByte(nv->on_media_full, 1);
    writeByte(nv->csv_values, 1);
    writeByte(nv->csv_messages, 1);
    writeByte(nv->csv_headers, 1);
    writeByte(nv->csv_headings, 1);
    writeByte(nv->csv_tab_del, 0);
    writeByte(nv->csv_date_format, 0);
    writeText(nv->ftp_remote_path, "/archive", kCommit);
    writeText(nv->primary_server, kDefaultPrimaryServer, kCommit);
    writeText(nv->primary_user, "anonymous", kCommit);
    writeText(nv->sec_server, kDefaultSecondaryServer, kCommit);
    writeText(nv->sec_user, "anonymous", kCommit);
    writeText(nv->usb_remote_path, "/history", kCommit);
    writeText(nv->history_user, "history", kCommit);
    // Stored passwords are scrambled even when empty. The history account has no reader, so it
    // gets no built-in password.
    for (auto* field : {&nv->primary_password, &nv->sec_password, &nv->history_password}) {
        char16be scrambled[scrambled_capacity(0)] = {};
        SimpleEncryptionEncrypt(std::span<const char16be>(), scrambled);
        writeText(*field, scrambled, kCommit);
    }
    writeText(nv->pref_master_ip, kDefaultPrimaryServer, kCommit);
    writeByte(nv->unit_address, 1);
    const bei16 noTimeout = 0;
    // The time-out is a two-byte big-endian value, so its bytes are committed directly instead of
    // through writeByte.
    nv_commit(reinterpret_cast<u8*>(&nv->input_timeout), noTimeout.bytes(), sizeof noTimeout, kCommit);
    writeByte(nv->unit_id_enable, 0);
    writeByte(nv->serial_mode, 1);
    writeByte(nv->time_format, 1);
    // A placeholder until macTexts writes the real address during the set-up.
    setRamText(ram->mac, "00:00:00:00:00:00");
}

// A field is available when its rule's setting allows it and the connection holds the needed
// permission. Rules without a case, such as 6 to 10, depend on the permission alone.
u8 network_AvailAlt(u16 rule, u8*, u8* nv_bytes, u8, u8 connection) {
    const auto* nv = reinterpret_cast<const network_nv_t*>(nv_bytes);
    bool available = true;
    switch (rule) {
        case 0: available = nv->ip_type != kIpTypeDhcp; break;
        case 1: available = nv->dns_enable == 1; break;
        case 5: available = nv->file_format != 0; break;
        case 11: available = nv->file_format == 0; break;
        case 13: available = nv->sntp_enable == 1; break;
        default: break;
    }
    if (!available) return 0;
    // Rule 7 asks for the archiving permission; rule 11, with file format 0, passes the switch and
    // then asks for full configuration.
    const u8 permission = rule >= 6 && rule <= 10 ? kPermissionArchivingControl : PERMISSION_FULL_CONFIGURATION;
    return connection_write_permitted(connection, permission) ? 1 : 0;
}

u8 network_Effects(u16, u8*, u8*, u8, u8) { return 1; }

const void* network_Limits(CISP, u8) {
    // No descriptor of the class asks its Limits entry; an answer is still a valid address.
    static constexpr u8 kNoLimit[4] = {0xFF, 0xFF, 0, 0};
    return kNoLimit;
}
