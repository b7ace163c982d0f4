/*
 * Keeps interfaces, system variables and one default gateway in memory and changes them by text
 * commands, without touching the host's own network settings. A command is logged, split into
 * words and matched as a whole; anything unmatched returns 1. The DHCP forms only pass a request
 * to the client task, whose result comes back later through installLease and dropLease. The public
 * entry points reach the shared Stack under the preemption lock, and the helpers that take a Stack
 * rely on their caller holding it.
 */
#include "net/ipnet.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "ipdhcpc_control.h"
#include "kernel/kernel.h"
#include "kernel/preemption_lock.h"
#include "net/ipdhcpc.h"

namespace {

// Addresses and masks are host-order numbers, first octet most significant; 0 means none is set.
struct Interface {
    bool up = false;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::int32_t index = 0;  // 1 for the first attached
    std::uint8_t mac[6] = {};
};

// All state of the stack in one value, so that reset() can replace it whole. A gateway of 0 means
// no default route.
struct Stack {
    std::map<std::string, Interface> interfaces;
    std::map<std::string, std::string> sysvars;
    std::uint32_t gateway = 0;
    std::vector<std::string> history;
    bool failIfconfig = false;
};

// Callers run in several tasks (engine, console, DHCP client); taskLock keeps them apart.
Stack& stack() {
    static Stack s;
    return s;
}

// Takes only a full dotted quad, as inet_pton does, and leaves *out untouched otherwise.
bool parseIpv4(const std::string& text, std::uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

// For example, 0xC0A80001 becomes 192.168.0.1. The longest result is 15 characters and the
// terminator, which fills text exactly.
std::string dotted(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return text;
}

// Splits at any run of white space, so extra blanks do not matter; null gives no words.
std::vector<std::string> words(const char* command) {
    std::istringstream in(command != nullptr ? command : "");
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Each form is told by its word count and keywords. The interface must have been attached before,
// since no form creates one.
int runIfconfig(Stack& s, const std::vector<std::string>& w) {
    if (w.empty() || s.failIfconfig) return 1;
    auto it = s.interfaces.find(w[0]);
    if (it == s.interfaces.end()) return 1;
    Interface& itf = it->second;
    if (w.size() == 1) {
        std::printf("%s\t%s inet %s netmask %s\n", w[0].c_str(), itf.up ? "UP" : "DOWN", dotted(itf.address).c_str(),
                    dotted(itf.mask).c_str());
        return 0;
    }
    if (w.size() == 2 && (w[1] == "up" || w[1] == "down")) {
        itf.up = w[1] == "up";
        return 0;
    }
    if (w.size() == 4 && w[1] == "inet" && w[2] == "dhcp" && w[3] == "up") {
        // itf.up follows only a request the client accepted; the address arrives later, with the
        // lease.
        if (!ipnet_detail::dhcpStart(w[0].c_str(), itf.index, itf.mac)) return 1;
        itf.up = true;
        return 0;
    }
    // Has to come before the plain address form, which has the same word count.
    if (w.size() == 3 && w[1] == "inet" && w[2] == "-dhcp") return ipnet_detail::dhcpStop(w[0].c_str()) ? 0 : 1;
    std::uint32_t address = 0, mask = 0;
    // Changes the address alone; the mask and the up state stay as they were.
    if (w.size() == 3 && w[1] == "inet" && parseIpv4(w[2], &address)) {
        itf.address = address;
        return 0;
    }
    // Both texts are parsed before anything is stored, so a bad mask leaves the old address in
    // place.
    if (w.size() == 7 && w[1] == "inet" && w[2] == "add" && w[4] == "netmask" && w[6] == "up" &&
        parseIpv4(w[3], &address) && parseIpv4(w[5], &mask)) {
        itf.address = address;
        itf.mask = mask;
        itf.up = true;
        return 0;
    }
    return 1;
}

// Knows one route, the default: adding replaces the gateway, and deleting succeeds even when none
// is set.
int runRoutec(Stack& s, const std::vector<std::string>& w) {
    if (w.size() == 1 && w[0] == "show") {
        std::printf("default\t%s\n", s.gateway != 0 ? dotted(s.gateway).c_str() : "-");
        return 0;
    }
    std::uint32_t gateway = 0;
    if (w.size() == 3 && w[0] == "add" && w[1] == "default" && parseIpv4(w[2], &gateway)) {
        s.gateway = gateway;
        return 0;
    }
    if (w.size() == 2 && w[0] == "delete" && w[1] == "default") {
        s.gateway = 0;
        return 0;
    }
    return 1;
}

}  // namespace

// The unit is appended to the name, so "eth" and 0 give "eth0". A second attach of the same name
// returns -1 and keeps the existing interface, though the history records the attempt too.
int ipAttach(int unit, const char* name) {
    PreemptionLock lock;
    Stack& s = stack();
    const std::string ifname = std::string(name != nullptr ? name : "") + std::to_string(unit);
    s.history.push_back("ipAttach " + ifname);
    Interface itf;
    // Interfaces are not removed one by one, so the count plus one is an index not yet used.
    itf.index = static_cast<std::int32_t>(s.interfaces.size()) + 1;
    return s.interfaces.emplace(ifname, itf).second ? 0 : -1;
}

// The history gets the command before it runs, so failed ones appear in it as well.
int ifconfig(const char* command) {
    PreemptionLock lock;
    Stack& s = stack();
    s.history.push_back(std::string("ifconfig ") + (command != nullptr ? command : ""));
    return runIfconfig(s, words(command));
}

int routec(const char* command) {
    PreemptionLock lock;
    Stack& s = stack();
    s.history.push_back(std::string("routec ") + (command != nullptr ? command : ""));
    return runRoutec(s, words(command));
}

// Without the overwrite flag an existing variable is kept and -1 returned. Only successful sets
// reach the history, and a null value is stored as empty text.
int ipcom_sysvar_set(const char* name, const char* value, int flags) {
    PreemptionLock lock;
    Stack& s = stack();
    if (name == nullptr || *name == '\0') return -1;
    if ((flags & IPCOM_SYSVAR_FLAG_OVERWRITE) == 0 && s.sysvars.count(name) != 0) return -1;
    s.sysvars[name] = value != nullptr ? value : "";
    s.history.push_back(std::string("sysvar ") + name + "=" + s.sysvars[name]);
    return 0;
}

// Returns a copy, which stays valid after the lock is released. An unset variable and an empty one
// look the same.
std::string ipcom_sysvar_get(const char* name) {
    PreemptionLock lock;
    const auto it = stack().sysvars.find(name != nullptr ? name : "");
    return it != stack().sysvars.end() ? it->second : std::string();
}

void ipdnsc_cache_flush() {
    PreemptionLock lock;
    stack().history.push_back("dns flush");
}

// Either output may be null when the caller needs only the other; both are host-order.
int ipnet_if_ipv4(const char* ifname, std::uint32_t* address, std::uint32_t* mask) {
    PreemptionLock lock;
    const auto it = stack().interfaces.find(ifname != nullptr ? ifname : "");
    if (it == stack().interfaces.end()) return -1;
    if (address != nullptr) *address = it->second.address;
    if (mask != nullptr) *mask = it->second.mask;
    return 0;
}

// A DHCP client already running keeps the MAC it was started with, since dhcpStart copied it.
int ipnet_if_set_mac(const char* ifname, const std::uint8_t mac[6]) {
    PreemptionLock lock;
    const auto it = stack().interfaces.find(ifname != nullptr ? ifname : "");
    if (it == stack().interfaces.end() || mac == nullptr) return -1;
    std::memcpy(it->second.mac, mac, sizeof it->second.mac);
    return 0;
}

// The buffer must hold 16 bytes, enough for the longest dotted address and its terminator.
int ifAddrGet(const char* ifname, char* buffer) {
    std::uint32_t address = 0;
    if (buffer == nullptr || ipnet_if_ipv4(ifname, &address, nullptr) != 0) return -1;
    std::snprintf(buffer, 16, "%s", dotted(address).c_str());
    return 0;
}

int ifMaskGet(const char* ifname, int* mask) {
    std::uint32_t m = 0;
    if (mask == nullptr || ipnet_if_ipv4(ifname, nullptr, &m) != 0) return -1;
    *mask = static_cast<int>(m);
    return 0;
}

int ifFlagGet(const char* ifname, int* flags) {
    const int up = ipnet_if_up(ifname);
    if (flags == nullptr || up < 0) return -1;
    *flags = ipnet::kIfMulticast | (up == 1 ? ipnet::kIfUp : 0);
    return 0;
}

// Three results: 1 for up, 0 for down, -1 for an unknown name.
int ipnet_if_up(const char* ifname) {
    PreemptionLock lock;
    const auto it = stack().interfaces.find(ifname != nullptr ? ifname : "");
    return it == stack().interfaces.end() ? -1 : (it->second.up ? 1 : 0);
}

std::uint32_t ipnet_default_gateway() {
    PreemptionLock lock;
    return stack().gateway;
}

namespace ipnet_detail {

// Searches by index, as the map is ordered by name.
bool installLease(std::int32_t ifindex, std::uint32_t address, std::uint32_t mask, std::uint32_t router) {
    PreemptionLock lock;
    Stack& s = stack();
    for (auto& [name, itf] : s.interfaces) {
        if (itf.index != ifindex) continue;
        itf.address = address;
        itf.mask = mask;
        itf.up = true;
        // A lease without a router keeps the present gateway.
        if (router != 0) s.gateway = router;
        s.history.push_back("dhcp lease " + name + " " + dotted(address) + " " + dotted(mask) + " " + dotted(router));
        return true;
    }
    return false;
}

// Clears the address only; mask, up state and gateway stay.
void dropLease(std::int32_t ifindex) {
    PreemptionLock lock;
    for (auto& [name, itf] : stack().interfaces) {
        if (itf.index == ifindex) itf.address = 0;
    }
}

}  // namespace ipnet_detail

namespace ipnet {

std::vector<std::string> history() {
    PreemptionLock lock;
    return stack().history;
}

// The client is told to quit first. Should it still deliver a lease before its end, installLease
// finds no interface in the emptied map and returns false.
void reset() {
    net::dhcpShutdown();
    PreemptionLock lock;
    stack() = Stack{};
}

// While set, each ifconfig command returns 1 before it changes anything, though it is still
// logged.
void failIfconfig(bool fail) {
    PreemptionLock lock;
    stack().failIfconfig = fail;
}

}  // namespace ipnet
