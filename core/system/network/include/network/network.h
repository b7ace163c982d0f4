#pragma once
// The network settings block (class "Network", 0xEA, one instance): the Ethernet interface settings
// (fixed address or DHCP, mask, gateway, DNS, SNTP), the directory server, the history archiving
// route and the Modbus slave settings. Its execute applies changed interface settings to the
// network stack every engine cycle; the stack holds them and never touches the host's interfaces.
// Other subsystems read the records through the getters below.
#include <cstdio>

#include "base/be.h"
#include "base/types.h"
#include "blockgen/network.h"

extern u8 g_DHCPStarted;              // the DHCP client has been started on the interface
extern u8 g_DHCPRunning;              // a lease (ACK) has been received
extern f32 g_time_till_dhcp_failure;  // seconds in DHCP mode without a lease

// Services of other subsystems the block calls; each may be left null (nothing is called).
struct NetworkHooks {
    void (*system_alarm)(u32 number, u32 active) = nullptr;  // alarm summary: system alarm flags
    f32 (*sample_period)() = nullptr;                        // the engine's cycle in seconds; default 0.125
    void (*bonjour_reconfigure)(u32 address) = nullptr;      // DNS-SD: the address changed (network order)
    void (*profinet_ip_changed)() = nullptr;                 // PROFINET: the address changed
    const u8* (*mac_address)() = nullptr;                    // the six MAC bytes; default all zero
};
void network_set_hooks(const NetworkHooks& hooks);
const NetworkHooks& network_hooks();

// Installs the block as what backs the Modbus slave's settings (network/net_settings.h) and
// registers its archive passwords' clear-text copies. Once per start, before the database loads.
void network_install();
// Forgets the module state (first call pending, DHCP flags, shadows): a new power-up, for tests.
void network_reset_state();

// Block entries besides those the class header declares.
void network_exitConfig(u8* ram, u8* nv);
void FB_network_test();

// Applies the address, mask, gateway and DNS of the non-volatile record to the interface and
// stores the applied words in the RAM record.
void netApplyInterfaceConfig(network_nv_t* nv, network_ram_t* ram);
// Starts the network stack's DHCP client on the interface (IP Type becomes DHCP, uncommitted, when
// the stack takes the command; g_DHCPStarted once the client is confirmed running), and stops it.
// The engine calls them holding the parameter-database semaphore; they do not take it.
void netEnableDhcpOnInterface(const char* ifname);
void netDisableDhcpOnInterface(const char* ifname);

// The stack's DHCP client calls these for every reply and every option of a lease (the stack's
// configuration names the forwarders). Reply: 0, or -1 when installing the lease failed. Option: 1.
// Both write the records under the parameter-database semaphore.
struct Ipdhcpc_handle;
i32 ipdhcpc_reply_callback_method(Ipdhcpc_handle* handle, int reply_type);
i32 ipdhcpc_option_callback_method(Ipdhcpc_handle* handle, u8* option);
i32 ipdhcpc_reply_callback(Ipdhcpc_handle* handle, int reply_type);
i32 ipdhcpc_option_callback(Ipdhcpc_handle* handle, u8* option);
// Names the two forwarders as the stack's callbacks (network_install does it).
void network_install_dhcp();
// 1 when the text is a dotted IPv4 address: four parts, each "0" or 1..255 without a leading zero.
u8 netValidIPAddress(const char16be* text);
// The interface's IPv4 address as dotted text into buffer (at least 16 bytes): 0, or 255 when the
// stack has no such interface.
u8 netIfAddrGet(const char* ifname, char* buffer);
// Four decimal numbers separated by '.', first number in bits 0-7; 0xFFFFFFFF for any other text
// (never a usable address).
u32 network_dotted_to_word(const char* text);

// Getters (no locking: readers see the records as the engine leaves them).
network_nv_t* netGetNonVolConfigData();
network_ram_t* netGetPrivateConfigData();
const char16be* netGetMACAddress();
// The IP Address text; also narrowed to 8 bits into buffer (at least 18 bytes) when given.
const char16be* netIPAddress(char* buffer);
u8 netGetSNTPEnabled();
const char16be* netGetSNTPServerIP();
u8 network_get_serial_modbus_enabled();
// 1 for an address inside the history account's user name or password, else 0.
bool network_security_parameter(const u8* address);
void netGetEIPNetworkInfo(u32 words[3]);

// Console diagnostics.
void netPrintInterfaceConfig();
void netPrintIfConfig();
void netPrintRouteTable();
// The kernel's task summary: name, id, priority, stack size and options of every live task.
void netPrintAllTasks(std::FILE* stream);
