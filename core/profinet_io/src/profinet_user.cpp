// What the device user layer calls: the configuration it starts with, AR open and close, DCP
// requests, mismatches and the values the controller writes and reads.
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "dua_internal.h"
#include "profinet_internal.h"

using namespace profinet_detail;

namespace {

// Answers the calls of the device user layer. At start it gathers name, address and idents into
// the configuration and builds the entries of each slot. Afterwards it records who is connected,
// applies name and address requests, and passes controller values into the entries, from where the
// device cycle takes them to the channels. Functions that write parameters on the stack's behalf
// hold DbLock while they do so.
constexpr int kAddressRetryTicks = 60;

// The highest byte is printed first; the longest result has 15 characters, so 16 bytes are enough.
void dotted(u32 address, char* out, std::size_t size) {
    std::snprintf(out, size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
}

template <std::size_t N>
void setText(char16be (&field)[N], const char* text) {
    std::size_t n = 0;
    // The cast to u8 keeps characters above 0x7F from being sign-extended. The rest of the field
    // is filled with zeros, so it stays terminated and an empty text clears it.
    for (; n + 1 < N && text[n] != '\0'; ++n) field[n] = static_cast<u8>(text[n]);
    for (; n < N; ++n) field[n] = 0;
}

}  // namespace

// The first byte must be 1 to 223 and the host part must not be 0. The mask must be ones followed
// by zeros: for 0xFFFFFF00, 0xFF & 0x100 is 0 and passes; for 0xFF00FF00, 0x00FF00FF & 0x00FF0100
// leaves 0x00FF0000 and is refused. A gateway is optional but must lie in the same network.
bool profinet_ip_settings_acceptable(u32 ip, u32 mask, u32 gateway) {
    const u32 first = ip >> 24;
    if (first == 0 || first > 223) return false;
    if ((ip & ~mask) == 0) return false;
    if ((~mask & (~mask + 1)) != 0) return false;  // a 1 bit below a 0 bit
    return gateway == 0 || gateway == ip || (gateway & mask) == (ip & mask);
}

void ProfinetIO_load_configuration(DuaDeviceConfiguration* c) {
    c->ip = c->mask = c->gateway = 0;
    char name[kDeviceChars];
    deviceName(name);
    std::snprintf(c->stationName, sizeof c->stationName, "%s", name);
    std::snprintf(c->deviceType, sizeof c->deviceType, "fenlodax");
    std::snprintf(c->orderPrefix, sizeof c->orderPrefix, "PROFINET_");
    // Start waits here until the interface has an address. This runs in the device task, so no
    // further event is handled meanwhile.
    while ((c->ip = hooks().interface_address != nullptr ? hooks().interface_address() : 0) == 0) {
        taskDelay(kAddressRetryTicks);
    }
    if (hooks().network_mask_gateway != nullptr) hooks().network_mask_gateway(&c->mask, &c->gateway);
    c->deviceId = hooks().type_code != nullptr ? hooks().type_code() : 0;
    c->vendorId = DUA_VENDOR_ID;
    c->instance = 1;
    std::snprintf(c->interfaceName, sizeof c->interfaceName, "%s", HW_getInterfaceName());
    // The buffer outlives a stop and is reused by the next start; only the first start, or one
    // after a release, allocates it.
    if (c->entries == nullptr) c->entries = new DuaEntry[DUA_ENTRIES];
    c->entryCount = DUA_ENTRIES;
    // The loop below builds each slot from its present code, so a re-plug still pending has
    // nothing left to do and is dropped.
    c->plugRequest.store(DUA_PLUG_NONE);
    state().replugPosted = true;
    for (u16 slot = 0; slot < DUA_SLOTS; ++slot) {
        DuaBuildSlot(&c->entries[slot * DUA_SUBSLOTS], slot, slotCode(slot), DUA_PLUG_NONE);
    }
}

void ProfinetIO_Connection_opened(u8 type, const u8* mac, const char* name, u16 nameLength, u32 ip) {
    DbLock lock;
    ProfinetIO_ram_t* r = ram();
    r->type = type;
    char text[kDeviceChars];
    // The name comes with a length and need not be terminated; it is cut to 31 characters to leave
    // room for the zero.
    const u16 n = nameLength < sizeof text - 1 ? nameLength : static_cast<u16>(sizeof text - 1);
    std::memcpy(text, name, n);
    text[n] = '\0';
    setText(r->name, text);
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    setText(r->mac, text);
    dotted(ip, text, sizeof text);
    setText(r->ip_address, text);
}

void ProfinetIO_Connection_closed() {
    DbLock lock;
    ProfinetIO_ram_t* r = ram();
    setText(r->name, "");
    setText(r->mac, "");
    setText(r->ip_address, "");
    r->type = 0;
}

void ProfinetIO_blink_led() {
    u8 idle = 0;
    // Succeeds only when no blink is running, so repeated requests do not restart the count.
    state().blink.compare_exchange_strong(idle, kBlinkRequested);
}

void ProfinetIO_change_device_name(const char* name, u8 permanent) {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    std::snprintf(c.stationName, sizeof c.stationName, "%s", name);
    // A temporary name lives in the configuration alone, and the next start loads the stored name
    // over it.
    if (permanent == 0) return;
    DbLock lock;
    writeDevice(name);
    // The stored name also becomes the one ProfinetIO_Effects falls back on.
    deviceName(state().lastName);
}

u8 ProfinetIO_change_network_settings(u32 ip, u32 mask, u32 gateway, u8 permanent) {
    // Under DHCP the address is not the controller's to set, so the request is refused before its
    // values are looked at.
    if (hooks().dhcp_mode != nullptr && hooks().dhcp_mode()) return 0;
    if (!profinet_ip_settings_acceptable(ip, mask, gateway)) return 0;
    char texts[3][16];
    dotted(ip, texts[0], sizeof texts[0]);
    dotted(mask, texts[1], sizeof texts[1]);
    dotted(gateway, texts[2], sizeof texts[2]);
    if (hooks().write_network_settings != nullptr) {
        DbLock lock;
        hooks().write_network_settings(texts[0], texts[1], texts[2], permanent != 0 ? 0 : 4);
    }
    return 1;
}

u8 ProfinetIO_config_mismatch(u16 slot, u16, u32 expectedModuleIdent) {
    if (slot >= DUA_SLOTS) return 0;
    // Stored before the slot is marked, because exchangeSlot compares this ident as soon as it
    // sees the mark.
    state().expectedIdent[slot].store(expectedModuleIdent);
    ProfinetIO_ram_t* r = ram();
    r->module_state[slot] = kModulePlugWrong;
    return nv()->substitute;
}

void ProfinetIO_Alarm_ack_recieved(u16, u16) {}

u8 ProfinetIO_user_write_processing(u16 slot, u16 subslot, u16 length, const u8* data, u8 providerStatus) {
    DuaEntry* e = DuaEntryAt(slot, subslot);
    if (e == nullptr || e->direction != DUA_DIRECTION_OUTPUT || nv()->permit_writes != 1) return 0;
    // Longer data is accepted and the surplus ignored; shorter data would make the load below read
    // past its end.
    if (length < e->length) return 0;  // shorter than the submodule's data
    if (providerStatus != DUA_IOPS_GOOD) {
        // The last value is left in place; writeOutput sees the status and holds the channel's
        // output.
        e->status.store(DUA_OUTPUT_BAD);
        return 1;
    }
    // A single byte is a switch, any non-zero value giving 1.0; otherwise four big-endian bytes
    // form a float, 3F 80 00 00 being 1.0.
    const f32 value = e->length == 1 ? (data[0] != 0 ? 1.0f : 0.0f) : std::bit_cast<f32>(load_be<u32>(data));
    // The value goes in before the good status, since writeOutput reads the status first and must
    // then find the new value.
    e->value.store(value);
    e->status.store(0);
    return 1;
}

u8 ProfinetIO_user_read_processing(u16 slot, u16 subslot, u16* length, f32* value) {
    const DuaEntry* e = DuaEntryAt(slot, subslot);
    // Unknown or unplugged subslots are refused with length and value untouched; entries of both
    // directions can be read.
    if (e == nullptr) return 0;
    *length = 4;
    *value = e->value.load();
    return 1;
}
