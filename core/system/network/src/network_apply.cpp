// Applying the interface settings to the network stack, and the address text checks.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "net/ipnet.h"
#include "network/network.h"
#include "network_internal.h"

using namespace network_detail;

namespace network_detail {

// The capacity counts the terminator, so longer text is cut and still ends in a zero; null text
// gives an empty string. Characters from 255 up become '-' instead of losing their high byte:
// 0x0131 cut to eight bits would read as the digit '1'.
void narrow(const char16be* text, std::size_t capacity, char* out) {
    if (capacity == 0) return;
    std::size_t n = 0;
    for (; text != nullptr && n + 1 < capacity && text[n] != 0; ++n) {
        const u16 c = text[n];
        out[n] = c < 255 ? static_cast<char>(c) : '-';
    }
    out[n] = '\0';
}

// The cast through u8 stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
void widen(const char* text, char16be* out, std::size_t capacity) {
    if (capacity == 0) return;
    std::size_t n = 0;
    for (; text != nullptr && n + 1 < capacity && text[n] != '\0'; ++n) out[n] = static_cast<u8>(text[n]);
    out[n] = 0;
}

}  // namespace network_detail

namespace {

constexpr u32 kNoAddress = 0xFFFFFFFFu;

void applyDns(const network_nv_t* nv) {
    if ((nv->dns_enable & 1) == 0) {
        ipcom_sysvar_set("ipdnsc.primaryns", "0.0.0.0", IPCOM_SYSVAR_FLAG_OVERWRITE);
        ipdnsc_cache_flush();
        return;
    }
    char dns[kAddressText];
    narrow(nv->dns_server, dns);
    const in_addr_t a = inet_addr(dns);
    if (a == kNoAddress || a == 0) {
        std::printf("Network : invalid DNS address supplied\n");
    } else if (ipcom_sysvar_set("ipdnsc.primaryns", dns, IPCOM_SYSVAR_FLAG_OVERWRITE) == 0) {
        // Answers cached from the previous server must not outlive the switch to the new one.
        ipdnsc_cache_flush();
    } else {
        std::printf("Network : failed to set Primary Name Server\n");
    }
}

}  // namespace

u32 network_dotted_to_word(const char* text) {
    if (text == nullptr) return kNoAddress;
    u32 word = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return kNoAddress;
        // A digit must follow the separator, which refuses empty parts such as "1..2.3".
        if (*p < '0' || *p > '9') return kNoAddress;
        u32 value = 0;
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p, ++digits) {
            // Refusing a fourth digit keeps the value at 999 or less, so it cannot overflow before
            // the range check.
            if (digits == 3) return kNoAddress;
            value = value * 10 + static_cast<u32>(*p - '0');
        }
        if (value > 255) return kNoAddress;
        word |= value << (8 * part);
    }
    return *p == '\0' ? word : kNoAddress;
}

// Interface first, then the default route, then DNS. An address that does not parse or is zero
// skips those three steps and leaves the stack as it was, but the applied words are still
// refreshed and the hooks still called.
void netApplyInterfaceConfig(network_nv_t* nv, network_ram_t* ram) {
    char ip[kAddressText], mask[kAddressText], gateway[kAddressText];
    narrow(nv->ip_address, ip);
    narrow(nv->subnet_mask, mask);
    narrow(nv->gateway, gateway);
    const in_addr_t address = inet_addr(ip);
    if (address != kNoAddress && address != 0) {
        char command[96];
        std::snprintf(command, sizeof command, "%s inet %s", kInterface, ip);
        // A zero low byte means the command was accepted; only then is the address added with its
        // mask and the interface brought up.
        if ((ifconfig(command) & 0xFF) == 0) {
            std::snprintf(command, sizeof command, "%s inet add %s netmask %s up", kInterface, ip, mask);
            ifconfig(command);
        }
        if (std::strcmp(gateway, "0.0.0.0") != 0) {
            std::snprintf(command, sizeof command, "add %s %s", "default", gateway);
            routec(command);
        } else if (ipnet_default_gateway() != 0) {
            routec("delete default");  // no gateway: the old route must not stay in use
        }
        applyDns(nv);
    }
    // A text that does not parse is stored as 0xFFFFFFFF.
    ram->applied[0] = network_dotted_to_word(ip);
    ram->applied[1] = network_dotted_to_word(mask);
    ram->applied[2] = network_dotted_to_word(gateway);
    // The address is passed as inet_addr returned it, in network order.
    if (hooks().bonjour_reconfigure != nullptr) hooks().bonjour_reconfigure(address);
    if (hooks().profinet_ip_changed != nullptr) hooks().profinet_ip_changed();
}

u8 netValidIPAddress(const char16be* text) {
    char ip[kAddressText];
    narrow(text, sizeof ip, ip);
    if (ip[0] == '.' || std::count(ip, ip + std::strlen(ip), '.') != 3) return 0;
    int parts = 0;
    for (const char* p = ip; *p != '\0';) {
        if (*p == '.') {  // empty parts are skipped
            ++p;
            continue;
        }
        const char* end = std::strchr(p, '.');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length > 3) return 0;
        // A part starting with zero must be a lone "0"; inet_addr would read "010" as octal 8.
        if (p[0] == '0') {
            if (length != 1) return 0;
        } else {
            int value = 0;
            for (std::size_t k = 0; k < length; ++k) {
                if (p[k] < '0' || p[k] > '9') return 0;
                value = value * 10 + (p[k] - '0');
            }
            if (value < 1 || value > 255) return 0;
        }
        ++parts;
        p += length;
    }
    return parts == 4 ? 1 : 0;
}

u8 netIfAddrGet(const char* ifname, char* buffer) {
    u32 address = 0;
    if (buffer == nullptr || ipnet_if_ipv4(ifname, &address, nullptr) != 0) return 255;
    // The word has the first number in its top byte: 0xC0A86FDE prints as 192.168.111.222. Sixteen
    // bytes hold the longest text, 15 characters, and the terminator.
    std::snprintf(buffer, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return 0;
}

void netPrintIfConfig() {
    char command[16];
    std::snprintf(command, sizeof command, "%s", kInterface);
    ifconfig(command);
}

void netPrintRouteTable() { routec("show"); }

void netPrintAllTasks(std::FILE* stream) {
    TaskInfo tasks[64];
    // The listing stops at 64 tasks, the size of the local array.
    const int n = taskListGet(tasks, 64);
    std::fprintf(stream, "\n  NAME                 TID  PRI   STACK  OPTIONS\n");
    std::fprintf(stream, "  ---------------- -------- ---- ------- --------\n");
    for (int i = 0; i < n; ++i) {
        std::fprintf(stream, "  %-16.16s %8d %4d %7d %8x\n", tasks[i].name, tasks[i].id, tasks[i].priority,
                     tasks[i].stackSize, static_cast<unsigned>(tasks[i].options));
    }
}
