#include "slave/factory_mode.h"

#include <algorithm>
#include <atomic>

#include "access/connection.h"
#include "access/rights.h"
#include "instrument/instrument.h"

namespace {

// The sub-mode and who drives it, in one word so every task sees them change together: the mode in
// the low byte, the owning slot in the next, the slot's session serial at arming in the high half.
using FactoryState = u64;
constexpr FactoryState kOff = 0;

constexpr FactoryState state_of(FactoryMode mode, u8 slot, u32 session) {
    return static_cast<u64>(mode) | static_cast<u64>(slot) << 8 | static_cast<u64>(session) << 32;
}
constexpr FactoryMode mode_of(FactoryState s) { return static_cast<FactoryMode>(s & 0xFF); }
constexpr u8 slot_of(FactoryState s) { return static_cast<u8>(s >> 8); }
constexpr u32 session_of(FactoryState s) { return static_cast<u32>(s >> 32); }

std::atomic<FactoryState> g_state{kOff};
std::atomic<u16> g_entry_word{kFactoryEntryDefault};
FactoryHooks g_hooks;

bool authorised(u8 connection) {
    return instInDiagnosticsMode() != 0 || require_permission(connection, PERMISSION_FULL_CONFIGURATION);
}

void run(void (*hook)()) {
    if (hook != nullptr) hook();
}

void engine_factory_bit(bool set) {
    if (g_hooks.engine_factory_bit != nullptr) g_hooks.engine_factory_bit(set);
}

// Leaves the sub-mode from state s; false when another task changed it first.
bool leave(FactoryState& s) {
    if (!g_state.compare_exchange_strong(s, kOff)) return false;
    if (mode_of(s) == FactoryMode::Active) engine_factory_bit(false);
    return true;
}

// The current state, once the sub-mode has ended because the connection that armed it closed or
// its session login changed (logout, time-out, another login): nobody else may take it over.
FactoryState settled() {
    FactoryState s = g_state.load();
    while (mode_of(s) != FactoryMode::Off && connectionSessionSerial(slot_of(s)) != session_of(s)) {
        if (leave(s)) return kOff;
    }
    return s;
}

// True when the connection is the one that armed the sub-mode, with the same login, and still
// holds the right.
bool drives(FactoryState s, u8 connection) {
    return mode_of(s) != FactoryMode::Off && slot_of(s) == connection && authorised(connection);
}

// The board reads its first four MAC bytes as one word; 0 and all ones mean "no address".
bool usable_mac(const u8 mac[6]) {
    const auto all = [mac](u8 b) { return std::all_of(mac, mac + 4, [b](u8 x) { return x == b; }); };
    return !all(0x00) && !all(0xFF);
}

}  // namespace

void mbslave::set_factory_hooks(const FactoryHooks& hooks) { g_hooks = hooks; }
const FactoryHooks& mbslave::factory_hooks() { return g_hooks; }
void mbslave::set_factory_entry_word(u16 word) { g_entry_word.store(word); }
FactoryMode mbslave::factory_mode() { return mode_of(settled()); }
void mbslave::factory_reset() { g_state.store(kOff); }
bool mb_factory_comms_authorised() { return mode_of(settled()) == FactoryMode::Active; }

void mbslave::factory_step(u16 d, u8 connection) {
    FactoryState s = settled();
    switch (mode_of(s)) {
        case FactoryMode::Off: {
            const u32 session = connectionSessionSerial(connection);
            if (d == factory_cmd::kArm && session != 0 && authorised(connection)) {
                g_state.compare_exchange_strong(s, state_of(FactoryMode::Armed, connection, session));
            }
            return;
        }
        case FactoryMode::Armed:
            // Words of other connections neither open nor disarm it.
            if (slot_of(s) != connection) return;
            if (d == g_entry_word.load() && authorised(connection)) {
                g_state.compare_exchange_strong(s, state_of(FactoryMode::Active, connection, session_of(s)));
            } else {
                leave(s);
            }
            return;
        case FactoryMode::Active:
            if (!drives(s, connection)) return;
            break;
    }
    switch (d) {
        case factory_cmd::kClearMemory: instrument_set_clear_memory(); break;
        case factory_cmd::kZeroMac: run(g_hooks.zero_mac_address); break;
        case factory_cmd::kLeave: leave(s); break;
        case factory_cmd::kEnter: engine_factory_bit(true); break;
        case factory_cmd::kLedsOn:
            if (g_hooks.leds_all != nullptr) g_hooks.leds_all(true);
            break;
        case factory_cmd::kLedsOff:
            if (g_hooks.leds_all != nullptr) g_hooks.leds_all(false);
            break;
        default: break;
    }
}

MbStatus mbslave::provision_mac_address(const u8* values, u16 count, u8 connection) {
    const FactoryState s = settled();
    if (mode_of(s) != FactoryMode::Active || !drives(s, connection)) return MB_ILLEGAL_FUNCTION;
    if (count < 3) return MB_ILLEGAL_VALUE;
    if (g_hooks.mac_address_valid == nullptr || g_hooks.mac_address_valid()) return MB_OK;
    if (!usable_mac(values)) return MB_ILLEGAL_VALUE;
    u8 mac[6];
    std::copy(values, values + 6, mac);
    if (g_hooks.provision_mac_address == nullptr || !g_hooks.provision_mac_address(mac)) return MB_DEVICE_FAILURE;
    return MB_OK;
}
