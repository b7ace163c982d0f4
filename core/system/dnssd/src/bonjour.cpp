// The application side of DNS-SD: the configuration record, task BONJI that waits for an address
// and registers the services, the TXT records, and the notifications of address and service
// changes, which only write a command for task BONJ.
#include "dnssd/bonjour.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/be.h"
#include "dnssd/mdns_platform.h"
#include "kernel/task_table.h"
#include "net/ipnet.h"

// Gathers the instrument's identity once, registers its services with the mDNS core and
// republishes one when its data changes. Bonjour_configure fills this record from the hooks, which
// must therefore be set beforehand, and spawns a task that runs Bonjour_initialise. That task
// copies the record into g_module, waits for an interface address, creates the core and registers
// each enabled service with TXT data built from the copy. Later changes go into the copy and a
// pending entry, and a command makes bonjour_service_changed replace the registration.
BonjourConfig g_bonj_config;

namespace {

// One change on its way to bonjour_service_changed. A null type means that none was ever noted;
// slot is the service's index in kServices.
struct PendingChange {
    u8 kind = 0;
    u16 port = 0;
    u8 slot = 0;
    const char* type = nullptr;
};

struct Module {
    BonjourConfig config{};
    std::atomic<u32> currentAddress{0};
    std::atomic<u32> state{0};
    std::atomic<mDNS*> core{nullptr};
    // Entry k belongs to kServices[k] and is null while that service is disabled or not
    // registered.
    ServiceRecordSet* services[4] = {};
    PendingChange pending;
    std::atomic<u8> configured{0};
};
Module g_module;
BonjourHooks g_hooks;

struct ServiceSpec {
    u8 kind;
    const char* type;
    u16 port;
};
// The order is fixed: Bonjour_reconfigure_service names Modbus as slot 0 and PROFINET as slot 1,
// and repeats their types and ports. The ports are defaults that the service_port hook may
// replace.
constexpr ServiceSpec kServices[] = {
    {BONJOUR_MODBUS, "_modbus._tcp", 502},
    {BONJOUR_PROFINET, "_profinet._tcp", 8892},
    {BONJOUR_ETHERNETIP, "_ethernetip._tcp", 2222},
    {BONJOUR_HTTP, "_http._tcp", 80},
};

u16 portOf(const ServiceSpec& s) {
    return g_hooks.service_port != nullptr ? g_hooks.service_port(s.kind, s.port) : s.port;
}

// One TXT string: its length byte, the key, then the raw value bytes.
u8* putString(u8* at, const char* key, const u8* value, std::size_t valueLength) {
    // One byte holds the length of key and value together, so their sum must not exceed 255. For
    // "txtver=" with its one-byte value it is 7 + 1 = 8.
    const std::size_t keyLength = std::strlen(key);
    *at++ = static_cast<u8>(keyLength + valueLength);
    std::memcpy(at, key, keyLength);
    at += keyLength;
    std::memcpy(at, value, valueLength);
    return at + valueLength;
}

u8* putWord(u8* at, const char* key, u16 value) {
    u8 bytes[2];
    // The value goes out as two raw bytes, high byte first, not as digits: 0x0243 becomes 02 43.
    store_be<u16>(bytes, value);
    return putString(at, key, bytes, sizeof bytes);
}

u32 interfaceAddress(const char* ifname) {
    char text[16] = {};
    if (ifAddrGet(ifname, text) != 0) return 0;
    const in_addr_t a = inet_addr(text);
    return a == INADDR_NONE ? 0 : a;
}

void initialiseEntry(std::intptr_t config) { Bonjour_initialise(reinterpret_cast<BonjourConfig*>(config)); }

}  // namespace

void bonjour_set_hooks(const BonjourHooks& hooks) { g_hooks = hooks; }
const BonjourHooks& bonjour_hooks() { return g_hooks; }

// The five common strings take 9 + 10 + 8 + 9 + 9 = 45 bytes. Modbus adds 6 + 10 for 61 in all,
// and PROFINET adds at most 247 for 292, so the 320 bytes of a record set suffice.
u16 bonjour_build_txt(u8 kind, const BonjourConfig& config, u8* out) {
    static constexpr u8 kTxtVersion = 1;
    u8* at = putString(out, "txtver=", &kTxtVersion, 1);
    at = putWord(at, "vendor=", config.txtVendor);
    at = putWord(at, "type=", config.txtType);
    at = putWord(at, "swver=", config.txtSoftwareVersion);
    at = putWord(at, "hwver=", config.txtHardwareVersion);
    if (kind == BONJOUR_MODBUS) {
        at = putWord(at, "sn=", config.txtSerialNumber);
        at = putWord(at, "mbaddr=", config.txtModbusAddress);
    } else if (kind == BONJOUR_PROFINET) {
        // Stops at 241 characters even without a terminator; with "name=" that makes 246, which
        // still fits the length byte.
        const std::size_t n = strnlen(config.stationName, sizeof config.stationName - 1);
        at = putString(at, "name=", reinterpret_cast<const u8*>(config.stationName), n);
    }
    return static_cast<u16>(at - out);
}

void bonjour_host_label(const u8 mac[6], char* out, std::size_t size) {
    // Only the last octet enters the label, so 0x0A gives a label ending in -0A, and two
    // instruments that share this octet start with the same name.
    std::snprintf(out, size, "fenlodax-%02X", mac[5]);
}

void Bonjour_configure() {
    // The exchange lets just the first caller through, so the task is spawned once; bonjour_reset
    // opens the way again.
    if (g_module.configured.exchange(1) != 0) return;
    BonjourConfig& c = g_bonj_config;
    // Clears everything first, so a field whose hook is null, such as the station name, stays
    // empty or zero.
    c = BonjourConfig{};
    static constexpr u8 kNoMac[6] = {};
    const u8* mac = g_hooks.mac_address != nullptr ? g_hooks.mac_address() : kNoMac;
    std::snprintf(c.interfaceName, sizeof c.interfaceName, "motetsec0");
    bonjour_host_label(mac, c.hostLabel, sizeof c.hostLabel);
    std::snprintf(c.domain, sizeof c.domain, "local");
    if (g_hooks.station_name != nullptr) g_hooks.station_name(c.stationName, sizeof c.stationName);
    c.priority = static_cast<u32>(task_table::kBonjour.priority);
    c.stackSize = static_cast<u32>(task_table::kBonjour.stackSize);
    std::memcpy(c.mac, mac, sizeof c.mac);
    c.services = BONJOUR_MODBUS | BONJOUR_PROFINET | BONJOUR_ETHERNETIP | BONJOUR_HTTP;
    c.txtVendor = g_hooks.company_code != nullptr ? g_hooks.company_code() : 0;
    c.txtType = g_hooks.type_code != nullptr ? g_hooks.type_code() : 0;
    c.txtSoftwareVersion = 0x0243;
    c.txtHardwareVersion = 2;
    c.txtModbusAddress = g_hooks.modbus_address != nullptr ? g_hooks.modbus_address() : 0;
    c.txtSerialNumber = 0;
    // Spawned last, when the record is complete. The task receives a pointer, which stays valid
    // because the record is a global.
    taskSpawn(task_table::kBonjourInit, initialiseEntry, reinterpret_cast<std::intptr_t>(&g_bonj_config));
}

void Bonjour_initialise(BonjourConfig* config) {
    // From here on the module uses its own copy; later edits of g_bonj_config no longer reach the
    // advertisement.
    g_module.config = *config;
    // While the state is not 1, Bonjour_reconfigure and Bonjour_reconfigure_service drop their
    // notifications.
    g_module.state.store(0);
    std::printf("Waiting for valid interface address\n");
    while (interfaceAddress(g_module.config.interfaceName) == 0) taskDelay(sysClkRateGet());
    // This pause is in ticks, so its length depends on the clock rate, unlike the one-second
    // polling above, which has no time limit and so needs a task of its own.
    taskDelay(600);
    mDNS* m = Bonjour_initialise_mnds_core();
    if (m == nullptr) {
        std::printf("Bonjour initialisation failed\n");
        return;
    }
    for (std::size_t k = 0; k < std::size(kServices); ++k) {
        const ServiceSpec& s = kServices[k];
        // The mask selects the services: a value of 5 (1 + 4) registers Modbus and EtherNet/IP in
        // slots 0 and 2. One failed registration does not stop the others.
        if ((g_module.config.services & s.kind) == 0) continue;
        g_module.services[k] = Bonjour_register_service(m, s.kind, s.type, portOf(s));
        if (g_module.services[k] == nullptr) std::printf("Failed to register service (%s:%u)\n", s.type, s.port);
    }
    u8 a[4];
    const u32 address = g_module.currentAddress.load();
    // The address is kept in network order, so its bytes in memory are already in the order in
    // which they are printed.
    std::memcpy(a, &address, 4);
    std::printf("Bonjour initialised - status (%i) : address --> (%03d.%03d.%03d.%03d)\n", m->mDNSPlatformStatus, a[0],
                a[1], a[2], a[3]);
}

mDNS* Bonjour_initialise_mnds_core() {
    // Allocated zeroed because mDNS_Init expects that. The pointer is published in g_module.core
    // only after success, so a non-null core is an initialised one.
    auto* m = static_cast<mDNS*>(std::calloc(1, sizeof(mDNS)));
    if (m == nullptr) return nullptr;
    if (mDNS_Init(m, nullptr, 1) != mStatus_NoError) {
        std::free(m);
        return nullptr;
    }
    g_module.core.store(m);
    return m;
}

ServiceRecordSet* Bonjour_register_service(mDNS* m, u8 kind, const char* type, u16 port) {
    auto* sr = static_cast<ServiceRecordSet*>(mDNSPlatformMemAllocate(sizeof(ServiceRecordSet)));
    if (sr == nullptr) return nullptr;
    // Clears the flags and record pointers that the core keeps in the set.
    std::memset(sr, 0, sizeof *sr);
    // The TXT data is a snapshot of the module's configuration, so a changed value must be in
    // there before the service is registered again.
    sr->txtLength = bonjour_build_txt(kind, g_module.config, sr->txt);
    std::snprintf(sr->instance, sizeof sr->instance, "%s", g_module.config.hostLabel);
    std::snprintf(sr->type, sizeof sr->type, "%s", type);
    std::snprintf(sr->domain, sizeof sr->domain, "%s", g_module.config.domain);
    sr->port = port;
    if (mDNS_RegisterService(m, sr) != mStatus_NoError) {
        mDNSPlatformMemFree(sr);
        return nullptr;
    }
    return sr;
}

void Bonjour_reconfigure(u32 address) {
    // An unchanged address needs no announcement. The new one is not stored here; the command only
    // tells task BONJ that something changed.
    if (address != g_module.currentAddress.load() && g_module.core.load() != nullptr && g_module.state.load() == 1) {
        mdns_send_command(MDNS_COMMAND_NETWORK_CHANGED);
    }
}

void Bonjour_reconfigure_service(u8 kind, u16 modbusAddress, const char* stationName) {
    if (g_module.core.load() == nullptr || g_module.state.load() != 1) return;
    if (kind == BONJOUR_MODBUS) {
        g_module.pending = {BONJOUR_MODBUS, 502, 0, "_modbus._tcp"};
        g_module.config.txtModbusAddress = modbusAddress;
    } else if (kind == BONJOUR_PROFINET && stationName != nullptr && stationName[0] != '\0') {
        g_module.pending = {BONJOUR_PROFINET, 8892, 1, "_profinet._tcp"};
        std::snprintf(g_module.config.stationName, sizeof g_module.config.stationName, "%s", stationName);
    } else {
        return;
    }
    // Sent after the pending entry and the configuration are written, because task BONJ reads both
    // when it runs the command.
    mdns_send_command(MDNS_COMMAND_SERVICE_CHANGED);
}

void bonjour_service_changed(mDNS* m) {
    const PendingChange p = g_module.pending;
    if (p.type == nullptr || p.slot >= std::size(g_module.services)) return;
    ServiceRecordSet*& slot = g_module.services[p.slot];
    // A service that was never registered is not created by a change, and when the withdrawal
    // fails the old registration stays in its slot.
    if (slot == nullptr || mDNS_DeregisterService_drt(m, slot, 0) != mStatus_NoError) return;
    // The old set is not reused, nor freed: the core may still name it in a late conflict report.
    const ServiceSpec spec{p.kind, p.type, p.port};
    // portOf asks the hook again, so a moved port survives the change. If registering fails the
    // slot becomes null, and the check above skips later changes of this service.
    slot = Bonjour_register_service(m, p.kind, p.type, portOf(spec));
    if (slot == nullptr) std::printf("Failed to register changed service (%s:%d)\n", p.type, p.port);
}

const BonjourConfig& bonjour_module_config() { return g_module.config; }
void bonjour_set_state(u32 state) { g_module.state.store(state); }
u32 bonjour_state() { return g_module.state.load(); }
void bonjour_set_current_address(u32 address) { g_module.currentAddress.store(address); }
u32 bonjour_current_address() { return g_module.currentAddress.load(); }

// Drops the pointers without closing the core or freeing the record sets; the hooks and
// g_bonj_config stay as they are.
void bonjour_reset() {
    g_module.config = BonjourConfig{};
    g_module.currentAddress.store(0);
    g_module.state.store(0);
    g_module.core.store(nullptr);
    for (ServiceRecordSet*& s : g_module.services) s = nullptr;
    g_module.pending = PendingChange{};
    g_module.configured.store(0);
}
