#pragma once
// The network stack's configuration interface as the application uses it: attaching the Ethernet
// driver, the shell-style commands `ifconfig` and `routec`, stack variables, the resolver cache and
// the interface address query. On this host the settings are held and reported, never applied to
// the host's interfaces or routes; the instrument's servers listen on the host's own addresses.
#include <cstdint>
#include <string>
#include <vector>

// Attaches unit `unit` of driver `name` (interface "<name><unit>", down, no address). 0, or -1 for
// a second attach of the same interface.
int ipAttach(int unit, const char* name);

// Interface commands: "<if>" (prints its settings), "<if> up", "<if> down", "<if> inet <addr>",
// "<if> inet add <addr> netmask <mask> up", "<if> inet dhcp up" (starts the DHCP client there,
// net/ipdhcpc.h), "<if> inet -dhcp" (stops it; fails when it did not run). 0 on success; non-zero
// for an unknown interface, a malformed command or an address or mask that is not dotted IPv4.
int ifconfig(const char* command);
// Route commands: "add default <gw>", "delete default", "show" (prints the table). 0 or non-zero.
int routec(const char* command);

constexpr int IPCOM_SYSVAR_FLAG_OVERWRITE = 1;
// 0, or -1 for an empty name, or an existing variable without the overwrite flag.
int ipcom_sysvar_set(const char* name, const char* value, int flags);
// The variable's value, or "" when it is not set.
std::string ipcom_sysvar_get(const char* name);
void ipdnsc_cache_flush();

// The interface's IPv4 address (first octet in the most significant byte) and netmask; -1 for an
// unknown interface.
int ipnet_if_ipv4(const char* ifname, std::uint32_t* address, std::uint32_t* mask);
// The hardware address the interface's DHCP client names itself by: 0, or -1 for an unknown one.
int ipnet_if_set_mac(const char* ifname, const std::uint8_t mac[6]);
// The interface queries of the stack's interface library. ifAddrGet: the address as dotted text
// into buffer (at least 16 bytes); ifMaskGet: the netmask (first octet most significant);
// ifFlagGet: up while up, multicast always. 0, or -1 for an unknown interface.
namespace ipnet {
inline constexpr int kIfUp = 0x1;
inline constexpr int kIfLoopback = 0x8;
inline constexpr int kIfPointToPoint = 0x10;
inline constexpr int kIfMulticast = 0x8000;
}  // namespace ipnet
int ifAddrGet(const char* ifname, char* buffer);
int ifMaskGet(const char* ifname, int* mask);
int ifFlagGet(const char* ifname, int* flags);
// The interface's state: 1 up, 0 down, -1 unknown.
int ipnet_if_up(const char* ifname);
// The default gateway (0 when there is none).
std::uint32_t ipnet_default_gateway();

namespace ipnet {

// Every command and variable set since the last reset, in order ("ifconfig motetsec0 down",
// "routec add default 10.0.0.1", "sysvar ipdnsc.primaryns=0.0.0.0", "dns flush"), for tests and
// the console.
std::vector<std::string> history();
// Forgets every interface, route, variable and the history, and stops the DHCP client.
void reset();
// Makes the next `ifconfig` commands answer failure (tests).
void failIfconfig(bool fail);

}  // namespace ipnet
