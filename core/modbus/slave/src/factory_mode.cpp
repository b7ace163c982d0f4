#include "slave/factory_mode.h"

#include <algorithm>
#include <atomic>

#include "connection/rights.h"
#include "instrument/instrument.h"

namespace {
std::atomic<FactoryMode> g_mode{FactoryMode::Off};
std::atomic<u16> g_entry_word{kFactoryEntryDefault};
FactoryHooks g_hooks;

bool authorised(u8 connection) {
    return instInDiagnosticsMode() != 0 || require_permission(connection, PERMISSION_FULL_CONFIGURATION);
}

void run(void (*hook)()) {
    if (hook != nullptr) hook();
}

// The board reads its first four MAC bytes as one word; 0 and all ones mean "no address".
bool usable_mac(const u8 mac[6]) {
    const auto all = [mac](u8 b) { return std::all_of(mac, mac + 4, [b](u8 x) { return x == b; }); };
    return !all(0x00) && !all(0xFF);
}
}  // namespace

void mb_set_factory_hooks(const FactoryHooks& hooks) { g_hooks = hooks; }
void mb_set_factory_entry_word(u16 word) { g_entry_word.store(word); }
FactoryMode mb_factory_mode() { return g_mode.load(); }
void mb_factory_reset() { g_mode.store(FactoryMode::Off); }
bool mb_factory_comms_authorised() { return g_mode.load() == FactoryMode::Active; }

void mb_factory_step(u16 d, u8 connection) {
    switch (g_mode.load()) {
        case FactoryMode::Off:
            if (d == factory_cmd::kArm && authorised(connection)) g_mode.store(FactoryMode::Armed);
            return;
        case FactoryMode::Armed:
            g_mode.store(d == g_entry_word.load() && authorised(connection) ? FactoryMode::Active : FactoryMode::Off);
            return;
        case FactoryMode::Active: break;
    }
    switch (d) {
        case factory_cmd::kClearMemory: instrument_set_clear_memory(); break;
        case factory_cmd::kZeroMac: run(g_hooks.zero_mac_address); break;
        case factory_cmd::kLeave:
            g_mode.store(FactoryMode::Off);
            if (g_hooks.engine_factory_bit != nullptr) g_hooks.engine_factory_bit(false);
            break;
        case factory_cmd::kEnter:
            if (g_hooks.engine_factory_bit != nullptr) g_hooks.engine_factory_bit(true);
            break;
        case factory_cmd::kLedsOn:
            if (g_hooks.leds_all != nullptr) g_hooks.leds_all(true);
            break;
        case factory_cmd::kLedsOff:
            if (g_hooks.leds_all != nullptr) g_hooks.leds_all(false);
            break;
        default: break;
    }
}

MbStatus mb_provision_mac_address(const u8* values, u16 count, u8 connection) {
    if (g_mode.load() != FactoryMode::Active || !authorised(connection)) return MB_ILLEGAL_FUNCTION;
    if (count < 3) return MB_ILLEGAL_VALUE;
    if (g_hooks.mac_address_valid == nullptr || g_hooks.mac_address_valid()) return MB_OK;
    if (!usable_mac(values)) return MB_ILLEGAL_VALUE;
    u8 mac[6];
    std::copy(values, values + 6, mac);
    if (g_hooks.provision_mac_address == nullptr || !g_hooks.provision_mac_address(mac)) return MB_DEVICE_FAILURE;
    return MB_OK;
}
