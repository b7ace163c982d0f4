// The slot and subslot model: the module table, the entries of a slot, index checks, the event
// word, the value bytes and I&M0.
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "dua_internal.h"

// Holds the device's data model: a module code picks a row of this table, and DuaBuildSlot expands
// the row into the entries of one slot. The entries lie in one flat array, DUA_SUBSLOTS per slot,
// and DuaEntryAt turns a slot and subslot into an entry. A row with count 0 describes no module
// and yields a slot without plugged entries. The event word is a mailbox for one event, filled by
// DuaSetEvent and emptied by the device task.
const DuaModuleInfo g_module_info[18] = {
    {0, 0, 0, 0, 0},
    {0x10200000, 0x10220001, 4, 2, DUA_DIRECTION_INPUT},
    {0x10300000, 0x10330001, 4, 3, DUA_DIRECTION_INPUT},
    {0x10400000, 0x10440001, 4, 4, DUA_DIRECTION_INPUT},
    {0x10500000, 0x10550001, 4, 2, DUA_DIRECTION_OUTPUT},
    {0x10600000, 0x10660001, 1, 8, DUA_DIRECTION_OUTPUT},
    {0x10700000, 0x10770001, 1, 16, DUA_DIRECTION_INPUT},
    {0x10800000, 0x10880001, 1, 16, DUA_DIRECTION_OUTPUT},
    {0x10900000, 0x10990001, 4, 2, DUA_DIRECTION_INPUT},
    {0x10A00000, 0x10AA0001, 4, 2, DUA_DIRECTION_INPUT},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0x10B00000, 0x10BB0001, 4, 16, DUA_DIRECTION_INPUT},
    {0x10100000, 0x10110000, 0, 2, DUA_DIRECTION_INPUT},
};

DuaDeviceConfiguration g_DuaDeviceConfiguration;

namespace dua_detail {

DuaAr g_ars[2];
std::atomic<u32> gwEvent{DUA_EVENT_NONE};

// Copied field by field because atomics cannot be assigned from one another. Each atomic is loaded
// on its own, so a value and its status may come from different moments if the source is written
// meanwhile.
void copyEntry(DuaEntry& to, const DuaEntry& from) {
    to.api = from.api;
    to.moduleIdent = from.moduleIdent;
    to.submoduleIdent = from.submoduleIdent;
    to.length = from.length;
    to.slot = from.slot;
    to.subslot = from.subslot;
    to.direction = from.direction;
    to.plugged = from.plugged;
    to.value.store(from.value.load());
    to.status.store(from.status.load());
    for (int a = 0; a < 2; ++a) {
        to.alarm[a].active.store(from.alarm[a].active.load());
        to.alarm[a].sent.store(from.alarm[a].sent.load());
    }
}

void clearArs() {
    for (u8 n = 0; n < 2; ++n) {
        g_ars[n].handle.store(0);
        g_ars[n].state.store(0);
        g_ars[n].index = n;
    }
}

}  // namespace dua_detail

using namespace dua_detail;

// Posts only into an empty word, in one atomic step, so two callers cannot overwrite each other.
// False means an earlier event is still waiting or being handled, and the caller has to post again
// later.
bool DuaSetEvent(u32 event) {
    u32 expected = DUA_EVENT_NONE;
    return gwEvent.compare_exchange_strong(expected, event);
}

u32 DuaGetEvent() { return gwEvent.load(); }

// An index beyond the two ARs gives 4 and does not touch the table.
u8 DuaGetConnectionStatus(u8 index) { return index < 2 ? g_ars[index].state.load() : 4; }

// Slot 0 has two places with fixed subslot numbers; the other slots count subslots from 1, so slot
// 2, subslot 3 is entry 2 * DUA_SUBSLOTS + 2. Null comes back for numbers out of range, an
// unplugged entry and a released buffer, so callers must test the result.
DuaEntry* DuaEntryAt(u16 slot, u16 subslot) {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    if (c.entries == nullptr || slot >= DUA_SLOTS) return nullptr;
    u16 index;
    if (slot == 0) {
        if (subslot == 1) {
            index = 0;
        } else if (subslot == DUA_DAP_INTERFACE_SUBSLOT) {
            index = 1;
        } else {
            return nullptr;
        }
    } else {
        if (subslot < 1 || subslot > DUA_SUBSLOTS) return nullptr;
        index = static_cast<u16>(subslot - 1);
    }
    DuaEntry* e = &c.entries[slot * DUA_SUBSLOTS + index];
    return e->plugged != 0 ? e : nullptr;
}

bool DuaValidateIndexes(u16 slot, u16 subslot) { return DuaEntryAt(slot, subslot) != nullptr; }

// Works on an empty configuration too, since deleting null does nothing. The cleared pointer makes
// the next ProfinetIO_load_configuration allocate again.
void DuaReleaseBuffer(DuaDeviceConfiguration& configuration) {
    delete[] configuration.entries;
    configuration.entries = nullptr;
    configuration.entryCount = 0;
}

void DuaBuildSlot(DuaEntry* slotEntries, u16 slot, u8 code, u8 request) {
    // A code outside the table falls back to row 0, whose count of 0 leaves the slot unplugged.
    const DuaModuleInfo& m = g_module_info[code < 18 ? code : 0];
    for (u16 i = 0; i < DUA_SUBSLOTS; ++i) {
        DuaEntry& e = slotEntries[i];
        if (i < m.count && request != DUA_PULL) {
            e.api = 0;
            e.slot = slot;
            e.subslot = slot == 0 ? (i == 0 ? 1 : DUA_DAP_INTERFACE_SUBSLOT) : static_cast<u16>(i + 1);
            e.direction = m.direction;
            e.moduleIdent = m.moduleIdent;
            // Submodule idents rise with the position: code 1 has two submodules, 0x10220001 and
            // 0x10220002.
            e.submoduleIdent = m.submoduleIdent + i;
            e.length = m.length;
            // The code itself marks the entry as plugged, which lets checkReplug compare a slot's
            // present module with the wanted one.
            e.plugged = code;
        } else {
            e.plugged = 0;
        }
        e.value.store(0.0f);
        e.status.store(0);
        for (DuaAlarm& a : e.alarm) {
            a.active.store(0);
            a.sent.store(0);
        }
    }
}

// Sends the leading bytes of the big-endian float: 1.0 gives 3F 80 00 00 for length 4 and 3F for
// length 1. Length 0 copies nothing, and lengths above 4 still copy four bytes.
void DuaValueBytes(f32 value, u16 length, u8* out) {
    u8 whole[4];
    store_be(whole, std::bit_cast<u32>(value));
    std::memcpy(out, whole, length < 4 ? length : 4);
}

void PND_CB_Get_Im0_Data(u16 typeCode, DuaIm0* out) {
    std::memset(out, 0, sizeof *out);
    std::snprintf(out->orderId, sizeof out->orderId, "0x%04X", typeCode);
    // The serial number repeats the order text, for example 0x12AB; orderId must be at least as
    // long as serialNumber for this copy. The memset above supplies the zeros behind the text.
    std::memcpy(out->serialNumber, out->orderId, sizeof out->serialNumber);
    out->hardwareRevision = 1;
    out->softwarePrefix = 'T';
    out->softwareRevision[0] = 1;
    out->softwareRevision[1] = 0;
    out->softwareRevision[2] = 0;
    out->revisionCounter = 0;
    out->lastField = 1;
}

// Puts the ARs, the event word, the state and the re-plug request back to idle; the entry buffer
// is kept.
void DuaReset() {
    clearArs();
    gwEvent.store(DUA_EVENT_NONE);
    g_DuaDeviceConfiguration.state.store(DUA_STOPPED);
    g_DuaDeviceConfiguration.plugRequest.store(DUA_PLUG_NONE);
}
