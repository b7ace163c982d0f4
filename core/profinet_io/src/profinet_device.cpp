// The device cycle: start and stop the device task, re-plug changed slots, move channel values and
// alarm states between the channels and the submodule entries, and drive LED 5.
#include "board/leds.h"
#include "dua_internal.h"
#include "param/param_access.h"
#include "param/write.h"
#include "profinet_internal.h"

using namespace profinet_detail;

namespace {

// Runs once per device cycle, outside the device task, and moves data between the instrument's
// channels and the entries that the task exchanges with the network. It drives the task through
// events: a start when stopped, a re-plug when a slot's module code changes, a stop when name or
// address changed. The event word holds a single event, so whatever could not be posted is
// remembered and tried again in a later cycle. A slot waiting for its re-plug is skipped, because
// the task is about to rewrite its entries.
constexpr u16 kIoSlots = 16;
constexpr u8 kIoFirstClass = 0x8E;
constexpr u8 kIoSubclassMain = 1;
constexpr u8 kIoPv = 5;
constexpr u8 kIoStatus = 6;
constexpr u8 kIoPvInput = 7;

// Valid for slots 1 to 16, each with its own class: slot 1 is 0x8E, slot 2 is 0x8F and slot 16 is
// 0x9D. The channel counts from 0.
CISP ioParam(u16 slot, u16 channel, u8 param) {
    return make_cisp(static_cast<u8>(kIoFirstClass + slot - 1), static_cast<u8>(channel), kIoSubclassMain, param);
}

// Reads the channel of an input entry into it.
void readInput(DuaEntry& e, u16 slot, u16 channel, u8 code) {
    f32 value = 0.0f;
    u8 status = 0;
    if (code == DUA_CODE_VIRTUAL) {
        status = PROFINET_NO_DATA;
        // Virtual channels are numbered across their slots: slot 17, channel 0 is 0 and slot 18,
        // channel 0 is DUA_SUBSLOTS.
        const u8 n = static_cast<u8>((slot - 17) * DUA_SUBSLOTS + channel);
        if (hooks().virtual_channel != nullptr && !hooks().virtual_channel(n, &value, &status)) {
            // Set again because the hook may have written a status before reporting failure.
            status = PROFINET_NO_DATA;
        }
    } else if (code != DUA_CODE_DAP) {
        value = PA_Get_Value(ioParam(slot, channel, kIoPv));
        status = static_cast<u8>(PA_Get_Value(ioParam(slot, channel, kIoStatus)));
    }
    e.value.store(value);
    // The sense changes here: channel status 0 means good, whereas the entry of an input carries
    // the provider status for the network. A DAP entry, which reads no channel, ends up with value
    // 0 and good.
    e.status.store(status == 0 ? DUA_IOPS_GOOD : 0);
}

// A controller value reaches the channel's output through the parameter write path.
void writeOutput(const DuaEntry& e, u16 slot, u16 channel) {
    const CISP cisp = ioParam(slot, channel, kIoPvInput);
    ParamValue v;
    v.status = e.status.load();
    // With a bad status the parameter's present value is written back, so the output holds its
    // value and only the status changes.
    v.f32v = v.status == 0 ? e.value.load() : PA_Get_Value(cisp);
    pa_write_value(v, PT_F32_STATUS, cisp, WS_WIRE, 0, CONN_INTERNAL);
}

bool alarmActive(u16 slot, u16 channel, u8 code, u8 alarm) {
    if (code == DUA_CODE_VIRTUAL) {
        const u8 n = static_cast<u8>((slot - 17) * DUA_SUBSLOTS + channel);
        return hooks().virtual_alarm_active != nullptr && hooks().virtual_alarm_active(n, alarm);
    }
    return hooks().channel_alarm_active != nullptr &&
           hooks().channel_alarm_active(static_cast<u8>(slot), static_cast<u8>(channel), alarm);
}

void updateAlarms(DuaEntry& e, u16 slot, u16 channel, u8 code) {
    for (u8 a = 0; a < 2; ++a) {
        if (alarmActive(slot, channel, code, a)) {
            e.alarm[a].active.store(1);
        } else {
            e.alarm[a].active.store(0);
            // Clearing sent along with active arms the alarm, so its next occurrence is sent
            // again.
            e.alarm[a].sent.store(0);
        }
    }
}

// Shows connection state 3 as a steady light unless a blink is running. A request, 99, starts the
// flashing and sets the count to 1; it then rises by one per cycle to 24, and the next cycle
// switches the LED off. That makes 25 cycles in all, after which the steady display returns.
void driveLed() {
    BlockState& s = state();
    const u8 blink = s.blink.load();
    if (blink == 0) {
        sysQuillmereSetLedState(PROFINET_LED, s.lastConnection == 3 ? LED_ON : LED_OFF);
    } else if (blink == kBlinkRequested) {
        sysQuillmereSetLedState(PROFINET_LED, LED_FLASHING);
        s.blink.store(1);
    } else if (blink + 1 >= kBlinkCycles) {
        sysQuillmereSetLedState(PROFINET_LED, LED_OFF);
        s.blink.store(0);
    } else {
        s.blink.store(static_cast<u8>(blink + 1));
    }
}

// A changed slot is pulled, plugged or both; the task rebuilds its entries when it takes the event.
void checkReplug(u16 slot, u8 code) {
    BlockState& s = state();
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    // One re-plug at a time: the copy of the old entries and the code exist once, so other changed
    // slots wait for a later cycle.
    if (c.plugRequest.load() != DUA_PLUG_NONE) return;
    // The first entry speaks for the whole slot, as DuaBuildSlot gives a module's entries the same
    // code.
    const u8 old = c.entries[slot * DUA_SUBSLOTS].plugged;
    if (old == code) return;
    // Going from code 0 to 5 is a plug, from 5 to 0 a pull, and from 1 to 4 a pull followed by a
    // plug.
    const u8 request = old == 0 ? DUA_PLUG : code == 0 ? DUA_PULL : DUA_PULL_THEN_PLUG;
    DuaRequestReplug(slot, code, request);
    s.replugPosted = DuaSetEvent(DUA_EVENT_REPLUG);
}

void exchangeSlot(u16 slot, u8 code, ProfinetIO_ram_t* r) {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    DuaEntry* entries = &c.entries[slot * DUA_SUBSLOTS];
    // The position i is the channel number from 0, while the subslot seen by the network is i + 1
    // on the channel slots.
    for (u16 i = 0; i < DUA_SUBSLOTS; ++i) {
        DuaEntry& e = entries[i];
        if (e.plugged == 0) continue;
        if (e.direction == DUA_DIRECTION_OUTPUT) {
            writeOutput(e, slot, i);
        } else {
            readInput(e, slot, i, code);
        }
        if (code != DUA_CODE_DAP) updateAlarms(e, slot, i, code);
    }
    // The mismatch mark goes away once the module now configured is the one the controller
    // expected.
    if (r->module_state[slot] == kModulePlugWrong &&
        state().expectedIdent[slot].load() == g_module_info[code].moduleIdent) {
        r->module_state[slot] = 0;
    }
}

}  // namespace

u8 profinet_detail::slotCode(u16 slot) {
    if (slot == 0) return DUA_CODE_DAP;
    if (slot > kIoSlots) return DUA_CODE_VIRTUAL;
    const u8 code = hooks().expected_module != nullptr ? hooks().expected_module(static_cast<u8>(slot - 1)) : 0;
    // The range test comes first, so the table is not indexed with a code beyond it. Codes whose
    // row has no submodules count as an empty slot.
    return code < DUA_CODE_VIRTUAL && g_module_info[code].count != 0 ? code : 0;
}

void ProfinetIO_device_execute() {
    BlockState& s = state();
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    if (s.started == 0) return;
    // Repeated each cycle while stopped; DuaSetEvent refuses it as long as an event is pending, so
    // repeats do no harm.
    if (c.state.load() == DUA_STOPPED) DuaSetEvent(DUA_EVENT_START);
    if (c.state.load() != DUA_RUNNING || c.entries == nullptr) return;
    ProfinetIO_ram_t* r = ram();
    driveLed();
    r->connection = DuaGetConnectionStatus(0);
    s.lastConnection = r->connection;
    const bool pending = c.plugRequest.load() != DUA_PLUG_NONE;
    // Makes up for a re-plug event that checkReplug could not post because the word was taken.
    if (pending && !s.replugPosted) s.replugPosted = DuaSetEvent(DUA_EVENT_REPLUG);
    for (u16 slot = 0; slot < DUA_SLOTS; ++slot) {
        const u8 code = slotCode(slot);
        checkReplug(slot, code);
        // A slot changing shape is left alone until the task has rebuilt it.
        if (c.plugRequest.load() != DUA_PLUG_NONE && c.replugFirstEntry == slot * DUA_SUBSLOTS) continue;
        exchangeSlot(slot, code, r);
    }
    if (s.nameChanged.load() != 0 || s.addressChanged.load() != 0) {
        // The flags are cleared only if the stop was accepted; otherwise the next cycle tries
        // again. Once stopped, the start posted above loads the new name and address.
        if (DuaSetEvent(DUA_EVENT_STOP)) {
            s.nameChanged.store(0);
            s.addressChanged.store(0);
        }
    }
}
