#pragma once
// DNS-SD advertisement of the instrument's services (Modbus/TCP, PROFINET, EtherNet/IP, HTTP) on
// the local link, each under the instrument's host label in "local" with a TXT record of its
// identity. Nothing is advertised until Bonjour_configure has run; start-up calls it only when
// board.toml asks ([ethernet] dnssd = true).
#include <cstddef>

#include "base/types.h"
#include "dnssd/mdns_core.h"

struct BonjourConfig {
    char interfaceName[18];
    char hostLabel[18];
    char domain[18];
    char stationName[242];  // the PROFINET station name
    u32 priority;           // of task BONJ
    u32 stackSize;
    u32 state;  // 1 while the mDNS task runs its loop
    u8 mac[6];
    u16 services;  // bit 0 Modbus, 1 PROFINET, 2 EtherNet/IP, 3 HTTP
    u16 txtVendor;
    u16 txtType;
    u16 txtSoftwareVersion;
    u16 txtHardwareVersion;
    u16 txtModbusAddress;
    u16 txtSerialNumber;
};
extern BonjourConfig g_bonj_config;

enum BonjourService : u8 {
    BONJOUR_MODBUS = 1,
    BONJOUR_PROFINET = 2,
    BONJOUR_ETHERNETIP = 4,
    BONJOUR_HTTP = 8,
};

// What the configuration and the services come from (start-up fills it; each may be null).
struct BonjourHooks {
    const u8* (*mac_address)() = nullptr;
    // The PROFINET block's Device setting, narrowed to 8 bits, into out (size bytes, terminated).
    void (*station_name)(char* out, std::size_t size) = nullptr;
    u16 (*company_code)() = nullptr;  // Modbus register 121
    u16 (*type_code)() = nullptr;     // Modbus register 122
    u16 (*modbus_address)() = nullptr;
    // The port a service listens on (board.toml may move it); the standard one when null.
    u16 (*service_port)(u8 kind, u16 standard) = nullptr;
};
void bonjour_set_hooks(const BonjourHooks& hooks);
const BonjourHooks& bonjour_hooks();

void Bonjour_configure();
// The host label the instrument advertises under, from its MAC address (in "local").
void bonjour_host_label(const u8 mac[6], char* out, std::size_t size);
void Bonjour_initialise(BonjourConfig* config);
mDNS* Bonjour_initialise_mnds_core();
ServiceRecordSet* Bonjour_register_service(mDNS* m, u8 kind, const char* type, u16 port);
// The interface address changed (network byte order).
void Bonjour_reconfigure(u32 address);
void Bonjour_reconfigure_service(u8 kind, u16 modbusAddress, const char* stationName);

// The TXT data of a service kind from a configuration into out (at least 320 bytes): its length.
u16 bonjour_build_txt(u8 kind, const BonjourConfig& config, u8* out);

// Between the application side and the platform layer (task BONJ).
const BonjourConfig& bonjour_module_config();
void bonjour_set_state(u32 state);
u32 bonjour_state();
void bonjour_service_changed(mDNS* m);  // command 4
// The interface address the platform layer found (network order; 0 before).
void bonjour_set_current_address(u32 address);
u32 bonjour_current_address();
// Forgets the module state (tests).
void bonjour_reset();
