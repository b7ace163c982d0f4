#pragma once
// The factory sub-mode of the diagnostics function: off, armed (by 0xFFFF), active (by the factory
// entry word while armed). Only a connection whose logged-in user holds Full Configuration, or an
// instrument in diagnostics mode, may arm or enter it. While active, diagnostics data words are
// factory commands. The connection that armed it, with the login it had then, is the only one
// that opens, drives or leaves it; words from any other connection are ignored. It lasts until
// the leave command, the end of that connection or of its login, or a restart.
#include "base/types.h"
#include "slave/mb_status.h"

enum class FactoryMode : u8 { Off, Armed, Active };

// What the factory commands do outside the slave; installed by the Modbus system block. A null
// hook does nothing.
struct FactoryHooks {
    void (*zero_mac_address)() = nullptr;
    // MAC provisioning: whether the board has a valid MAC address (without the hook it counts as
    // set, so nothing is provisioned); and the first write of one, which also starts what follows
    // from it (serial number, certificate). False when the board did not take the address.
    bool (*mac_address_valid)() = nullptr;
    bool (*provision_mac_address)(const u8 mac[6]) = nullptr;
    void (*engine_factory_bit)(bool set) = nullptr;
    void (*leds_all)(bool on) = nullptr;
};

// The entry word is a setting (never a secret built into the code); default kFactoryEntryDefault.
inline constexpr u16 kFactoryEntryDefault = 2718;
namespace mbslave {

void set_factory_hooks(const FactoryHooks& hooks);
const FactoryHooks& factory_hooks();

void set_factory_entry_word(u16 word);

// Runs the state machine on data word d of a diagnostics request of connection.
void factory_step(u16 d, u8 connection);
FactoryMode factory_mode();
void factory_reset();

}  // namespace mbslave
// True while the sub-mode is active (read by the instrument block and the I/O system). A sub-mode
// whose connection or login has ended is left here too, with the engine's factory bit.
bool mb_factory_comms_authorised();

namespace mbslave {

// MAC provisioning: a function-16 request starting among the MAC registers carries the six bytes
// in its first three registers (high byte first). Only while the sub-mode is active and for the
// connection that drives it; a board that has a valid MAC already ignores it (success).
// Refused: exception 1 unauthorised, 3 for fewer than three registers or an address that would
// itself read as "no MAC" (first four bytes all 0 or all 0xFF), 4 when the board did not take it.
MbStatus provision_mac_address(const u8* values, u16 count, u8 connection);

}  // namespace mbslave

namespace factory_cmd {
inline constexpr u16 kArm = 0xFFFF;
inline constexpr u16 kClearMemory = 4350;
inline constexpr u16 kZeroMac = 4351;
inline constexpr u16 kLeave = 4590;
inline constexpr u16 kEnter = 6885;
inline constexpr u16 kLedsOn = 4846;
inline constexpr u16 kLedsOff = 4849;
}  // namespace factory_cmd
