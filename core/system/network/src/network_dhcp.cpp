// The network stack's DHCP client and the network block: switching the client on and off on the
// interface, and the two callbacks through which every reply and every option of a lease reach
// the block's records. The callbacks run in the client's task: they take the parameter-database
// semaphore around every write, as any task outside the engine does.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "net/ipdhcpc.h"
#include "net/ipnet.h"
#include "network/network.h"
#include "network_internal.h"
#include "param/rules.h"

using namespace network_detail;

namespace {

// Keeps the network records in step with the DHCP client. network_install_dhcp gives the stack two
// entry points: the option callback stores values such as mask, gateway and lease times one option
// at a time, while the reply callback stores the address on an ACK and clears it when the lease is
// lost. The record's ip_type links the two halves: switching the client on or off sets it, and
// options are stored only while it says DHCP. g_DHCPStarted follows the switching, g_DHCPRunning
// the lease itself. Non-volatile fields are written with kMirrorOnly, so leased values are visible
// but not committed to storage.
constexpr u32 kDhcpServerFailureAlarmId = 6;
constexpr f32 kDhcpClientFailureSeconds = 15.0f;
constexpr u8 kWordLength = 4;
constexpr std::size_t kDhcpTextChars = 100;  // host name and domain, terminator not counted

// The option's four value bytes as dotted text (out: 16 bytes).
void dotted(const u8* value, char* out) {
    std::snprintf(out, 16, "%u.%u.%u.%u", value[0], value[1], value[2], value[3]);
}

// Reads four bytes, most significant first, whatever the processor's byte order: 0, 1, 81, 128
// gives 65536 + 20736 + 128 = 86400. Each byte is widened to u32 before the shift, so a first byte
// of 128 or more cannot run into an int's sign bit.
u32 word(const u8* value) {
    return static_cast<u32>(value[0]) << 24 | static_cast<u32>(value[1]) << 16 | static_cast<u32>(value[2]) << 8 |
           value[3];
}

// The option's value as text: at most 100 characters, ending at a NUL.
void optionText(const u8* value, u8 length, char* out) {
    // The value carries no terminator of its own, so length bounds the read and the 100-character
    // limit bounds the write. The NUL may land at out[100], so out needs 101 bytes; a length of 0
    // gives an empty text.
    std::size_t n = 0;
    for (; n < length && n < kDhcpTextChars && value[n] != 0; ++n) out[n] = static_cast<char>(value[n]);
    out[n] = '\0';
}

// Used both when a lease expires and when the client gives up; both callers hold the
// parameter-database lock. Clearing the address text also matters to acknowledged(): the next ACK
// then differs from the stored text even if the server grants the same address again, so the
// failure countdown restarted here is cleared and the hooks run.
void lostLease(network_nv_t* nv) {
    if (nv != nullptr) writeText(nv->ip_address, "0.0.0.0", kMirrorOnly);
    g_time_till_dhcp_failure = kDhcpClientFailureSeconds;
    g_DHCPRunning = 0;
}

void acknowledged(const Ipdhcpc_handle* handle) {
    char address[16];
    ipcom_inet_ntop(AF_INET, handle->yiaddr, address, sizeof address);
    std::printf("ipdhcpc_reply_callback :: received ACK on interface '%d' with yiaddr '%s'\n",
                static_cast<int>(handle->ifindex), address);
    ParamDbLock hold;
    network_nv_t* nv = netGetNonVolConfigData();
    network_ram_t* ram = netGetPrivateConfigData();
    char current[kAddressText];
    if (nv != nullptr) narrow(nv->ip_address, current);
    // An ACK that confirms the address already stored, as a renewal does, skips this block:
    // nothing is rewritten and neither Bonjour nor PROFINET is told of a change. g_DHCPRunning is
    // set either way.
    if (nv != nullptr && std::strcmp(address, current) != 0) {
        writeText(nv->ip_address, address, kMirrorOnly);
        // Slot 0 of applied holds the address as a word; the option callback fills slot 1 with the
        // mask and slot 2 with the gateway. netGetEIPNetworkInfo hands them out in that order.
        ram->applied[0] = network_dotted_to_word(address);
        if (hooks().system_alarm != nullptr) hooks().system_alarm(kDhcpServerFailureAlarmId, 0);
        g_time_till_dhcp_failure = 0.0f;
        if (hooks().bonjour_reconfigure != nullptr) hooks().bonjour_reconfigure(inet_addr(address));
        if (hooks().profinet_ip_changed != nullptr) hooks().profinet_ip_changed();
    }
    g_DHCPRunning = 1;
}

}  // namespace

void netEnableDhcpOnInterface(const char* ifname) {
    char command[64];
    std::snprintf(command, sizeof command, "%s inet dhcp up", ifname);
    // Only the low byte of the result decides success. ip_type changes only then, so after a
    // refused command the record still shows the earlier mode.
    if ((ifconfig(command) & 0xFF) == 0) {
        network_nv_t* nv = netGetNonVolConfigData();
        if (nv != nullptr) nv_commit(&nv->ip_type, &kIpTypeDhcp, 1, kMirrorOnly);
    }
    // The socket carries no traffic: it exists only to give the ioctl below a descriptor, and is
    // closed before the function returns.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Network : unable to create IOCTL command socket\n");
    } else {
        Ip_dhcp_running_req request{};
        std::snprintf(request.ifname, sizeof request.ifname, "%s", ifname);
        // Two conditions must hold: the query itself succeeds and it reports the client as
        // running. Only then is the daemon reconfigured and g_DHCPStarted set.
        if (ipcom_socketioctl(fd, IP_SIOCXGDHCPRUNNING, &request) == 0 && request.running == 1) {
            ipcom_ipd_reconfigure(ifname);
            g_DHCPStarted = 1;
        } else {
            std::printf("Network : ipcom_ioctl(IP_SIOCXGDHCPRUNNING) failed\n");
        }
    }
    std::printf("Network : DHCP enabled, waiting for response from server..\n");
    if (fd >= 0) ::close(fd);
}

void netDisableDhcpOnInterface(const char* ifname) {
    char command[64];
    std::snprintf(command, sizeof command, "%s inet -dhcp", ifname);
    if ((ifconfig(command) & 0xFF) == 0) {
        network_nv_t* nv = netGetNonVolConfigData();
        constexpr u8 kFixed = 0;
        // With ip_type at 0 the option callback stops storing values, so an option that still
        // arrives cannot overwrite the fixed settings.
        if (nv != nullptr) nv_commit(&nv->ip_type, &kFixed, 1, kMirrorOnly);
        std::snprintf(command, sizeof command, "%s down", kInterface);
        ifconfig(command);
    } else {
        std::printf("Network : Failed to disable DHCP\n");
    }
    g_DHCPStarted = 0;
}

// Returns 0 for every reply except a failed ipdhcpc_iflease, which returns -1. A NAK or an OFFER
// is only logged and changes no record.
i32 ipdhcpc_reply_callback_method(Ipdhcpc_handle* handle, int reply_type) {
    if (handle == nullptr) return 0;
    const int ifindex = static_cast<int>(handle->ifindex);
    switch (reply_type) {
        case IPDHCPC_REPLY_ACK: acknowledged(handle); break;
        case IPDHCPC_REPLY_NAK:
            std::printf("ipdhcpc_reply_callback :: received NAK on interface '%d'\n", ifindex);
            break;
        case IPDHCPC_REPLY_LEASE_EXPIRED: {
            ParamDbLock hold;
            lostLease(netGetNonVolConfigData());
            std::printf("ipdhcpc_reply_callback :: Lease expired on interface '%d'\n", ifindex);
            break;
        }
        case IPDHCPC_REPLY_IFLEASE:
            if (const int error = ipdhcpc_iflease(handle->ifindex, handle); error != 0) {
                std::printf("ipdhcpc_reply_callback :: ipdhcpc_iflease() failed on interface '%d', err = %d\n", ifindex,
                            error);
                return -1;
            }
            break;
        case IPDHCPC_REPLY_OFFER:
            std::printf("ipdhcpc_reply_callback :: received OFFER on interface '%d'\n", ifindex);
            break;
        case IPDHCPC_REPLY_GAVE_UP: {
            // The stop and start only record what the client is to do: it restarts once this
            // callback has returned to it.
            ParamDbLock hold;
            // The lock is held across the loss, the stop and the start. The stop sets ip_type to 0
            // and a successful start sets it back to 1, so the option callback, which takes the
            // same lock, cannot run between the two and drop an option because of the passing 0.
            lostLease(netGetNonVolConfigData());
            netDisableDhcpOnInterface(kInterface);
            netEnableDhcpOnInterface(kInterface);
            std::printf("ipdhcpc_reply_callback :: Restarting DHCP client after %d retries\n",
                        ipcom_sysvar_get_as_int("ipdhcpc.discover_retries", 4));
            break;
        }
        // A reply type without a case of its own ends with the handle released, so nothing after
        // the switch may use it; ifindex was copied out beforehand.
        default: ipdhcpc_handle_free(handle->ifindex, handle); break;
    }
    return 0;
}

// Handles one option per call, laid out as a code byte, a length byte and then the value. It
// returns 1 on every path, including a null, ignored or malformed option.
i32 ipdhcpc_option_callback_method(Ipdhcpc_handle*, u8* option) {
    if (option == nullptr) return 1;
    ParamDbLock hold;
    network_ram_t* ram = netGetPrivateConfigData();
    network_nv_t* nv = netGetNonVolConfigData();
    // Counted before the ip_type test, so the counter also rises for options that are then ignored
    // because the address is fixed.
    if (ram != nullptr) ram->dhcp_option_count = ram->dhcp_option_count + 1;
    if (nv == nullptr || ram == nullptr || nv->ip_type != kIpTypeDhcp) return 1;
    ram->dhcp_options_seen = 1;
    const u8 code = option[0];
    const u8 length = option[1];
    const u8* value = option + 2;
    // Longer values pass as well, and only their first four bytes are used: a DNS option of length
    // 8 lists two servers, and the first is stored. Cases that need a word leave the switch with
    // break when it is missing, which leads to the message at the end instead of a write.
    const bool hasWord = length >= kWordLength;
    char text[kDhcpTextChars + 1];
    if (hasWord) dotted(value, text);
    switch (code) {
        case 1:
            if (!hasWord) break;
            writeText(nv->subnet_mask, text, kMirrorOnly);
            ram->applied[1] = network_dotted_to_word(text);
            std::printf("DHCP : subnet mask %s\n", text);
            return 1;
        case 3:
            if (!hasWord) break;
            writeText(nv->gateway, text, kMirrorOnly);
            ram->applied[2] = network_dotted_to_word(text);
            std::printf("DHCP : default gateway (router) %s\n", text);
            return 1;
        case 6:
            if (!hasWord) break;
            writeText(nv->dns_server, text, kMirrorOnly);
            std::printf("DHCP : DNS %s\n", text);
            return 1;
        case 12:
            // Text options have no minimum length, and this call replaces any dotted text placed
            // in the buffer above. An empty value therefore stores an empty name.
            optionText(value, length, text);
            widen(text, ram->dhcp_host_name, std::size(ram->dhcp_host_name));
            std::printf("DHCP : host name %s\n", text);
            return 1;
        case 15:
            optionText(value, length, text);
            widen(text, ram->dhcp_domain, std::size(ram->dhcp_domain));
            std::printf("DHCP : domain name %s\n", text);
            return 1;
        case 28:
            if (!hasWord) break;
            widen(text, ram->dhcp_broadcast, std::size(ram->dhcp_broadcast));
            std::printf("DHCP : broadcast address %s\n", text);
            return 1;
        case 42:
            if (!hasWord) break;
            writeText(nv->sntp_server, text, kMirrorOnly);
            std::printf("DHCP : NTP server %s\n", text);
            return 1;
        case 51:
            if (!hasWord) break;
            ram->dhcp_lease = word(value);
            std::printf("DHCP : lease time %ld\n", static_cast<long>(word(value)));
            return 1;
        case 53: std::printf("DHCP : message type, not used\n"); return 1;
        case 54:
            if (!hasWord) break;
            widen(text, ram->dhcp_server_id, std::size(ram->dhcp_server_id));
            std::printf("DHCP : server identifier %s\n", text);
            return 1;
        case 58:
            if (!hasWord) break;
            ram->dhcp_t1 = word(value);
            std::printf("DHCP : Renewal(T1) Time Value: %ld\n", static_cast<long>(word(value)));
            return 1;
        case 59:
            if (!hasWord) break;
            ram->dhcp_t2 = word(value);
            std::printf("DHCP : Rebinding(T2) Time Value: %ld\n", static_cast<long>(word(value)));
            return 1;
        default: break;
    }
    // Unknown, or too short for its value: nothing is written.
    std::printf("DHCP : unrecognised option code %d, len %d\n", code, length);
    return 1;
}

i32 ipdhcpc_reply_callback(Ipdhcpc_handle* handle, int reply_type) {
    return ipdhcpc_reply_callback_method(handle, reply_type);
}

i32 ipdhcpc_option_callback(Ipdhcpc_handle* handle, u8* option) {
    return ipdhcpc_option_callback_method(handle, option);
}

void network_install_dhcp() { ipdhcpc_set_callbacks(ipdhcpc_reply_callback, ipdhcpc_option_callback); }
