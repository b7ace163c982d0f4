// Slot access, queries and the two primitive edits of the wire table.
#include "wiring/wire_table.h"

#include "base/be.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "param/seams.h"
#include "wire_edit_intent.h"

namespace {

// Stores wires as big-endian source and destination pairs in NV data and keeps, per execution
// node, the slot where its block's run of wires begins. Used slots are packed from the front and
// wires into one block lie next to each other; lookups that stop at the first empty slot and the
// copying of a block's run depend on this. add_wire and del_record shift the later slots, move the
// run starts along and bracket the writes with a stored intent.
u16 g_first_wire[INSTANCE_COUNT];

// The eight instances' NV areas are consecutive, so the table is one run of 8000 bytes.
u8* slot_address(u16 slot) { return exe_get_nv_data(make_block_key(WIRING_CLASS, 0)) + 8u * slot; }

void write_u32(u8* dest, u32 value, u8 source) {
    u8 bytes[4];
    store_be<u32>(bytes, value);
    nv_commit(dest, bytes, 4, source);
}

}  // namespace

WireSlot wire_slot(u16 slot) {
    const u8* p = slot_address(slot);
    return {load_be<u32>(p), load_be<u32>(p + 4)};
}

void write_wire_slot(u16 slot, u32 src, u32 dst, u8 source) {
    u8* p = slot_address(slot);
    // Each half is committed only when it differs, so rewriting an equal slot costs no NV write.
    // The halves are separate commits: a power cut between them leaves the new source beside the
    // old destination.
    if (load_be<u32>(p) != src) write_u32(p, src, source);
    if (load_be<u32>(p + 4) != dst) write_u32(p + 4, dst, source);
}

void clear_wire_table(u8 source) {
    // An edit still pending from before concerns a table that is going away.
    drop_wire_edit();
    // The run starts are not touched here; clear_first_wires resets them.
    for (u16 k = 0; k < WIRE_SLOTS; ++k) write_wire_slot(k, CISP_NONE, CISP_NONE, source);
}

u16 first_wire_of(u16 node) { return node < INSTANCE_COUNT ? g_first_wire[node] : NO_WIRE; }
void set_first_wire(u16 node, u16 slot) {
    if (node < INSTANCE_COUNT) g_first_wire[node] = slot;
}
void clear_first_wires() {
    for (u16& w : g_first_wire) w = NO_WIRE;
}
const u16* first_wires() { return g_first_wire; }

u16 find_dest(CISP cisp) {
    if (cisp == CISP_NONE) return NO_WIRE;
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const u32 dst = wire_slot(k).dst;
        if (dst == CISP_NONE) break;
        if (dst == cisp) return k;
    }
    return NO_WIRE;
}

u16 find_dest_CI(BlockKey key) {
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const u32 dst = wire_slot(k).dst;
        // Empty slots are passed over, and the lowest match is the start of the block's run.
        if (dst != CISP_NONE && cisp_block_key(dst) == key) return k;
    }
    return NO_WIRE;
}

u16 find_empty_dest() {
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        if (wire_slot(k).dst == CISP_NONE) return k;
    }
    return NO_WIRE;
}

bool exe_wires_used_up() {
    // With the slots packed from the front, the last one is in use only when the table is full.
    const WireSlot last = wire_slot(WIRE_SLOTS - 1);
    return last.src != CISP_NONE || last.dst != CISP_NONE;
}

bool is_source(u32 stored_source) {
    if (stored_source == CISP_NONE) return false;
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const u32 src = wire_slot(k).src;
        if (src == CISP_NONE) break;
        if (src == stored_source) return true;
    }
    return false;
}

CISP exe_get_source(CISP dst) {
    const u16 k = find_dest(dst);
    return k == NO_WIRE ? CISP_NONE : wire_source_address(wire_slot(k).src);
}

CISP exe_get_destination(u32 src, u8 first_instance) {
    if (src == CISP_NONE) return CISP_NONE;
    // The search starts at the first slot of the given table instance, so wires in earlier
    // instances are not found.
    for (u16 k = static_cast<u16>(first_instance) * WIRES_PER_INSTANCE; k < WIRE_SLOTS; ++k) {
        const WireSlot w = wire_slot(k);
        if (w.src == CISP_NONE) break;
        if (w.src == src) return w.dst;
    }
    return CISP_NONE;
}

bool exe_BlockIsWired(BlockKey key) {
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const WireSlot w = wire_slot(k);
        if (w.src == CISP_NONE || w.dst == CISP_NONE) break;
        if (cisp_block_key(wire_source_address(w.src)) == key || cisp_block_key(w.dst) == key) return true;
    }
    return false;
}

u8 check_wire_ends(u32 src, CISP dst) {
    if (src == CISP_NONE || dst == CISP_NONE) return WIRE_NOT_A_PARAMETER;
    const CISP from = wire_source_address(src);
    if (PA_InvalidParameter(from) || PA_InvalidParameter(dst)) return WIRE_NOT_A_PARAMETER;
    if (PA_Get_Value_Pointer(from) == nullptr || PA_Get_Value_Pointer(dst) == nullptr) return WIRE_NOT_A_PARAMETER;
    if (GetProhibitWiring(dst, false) || GetSubClassAvail(dst) == RULE_NEVER) return WIRE_PROHIBITED;
    return WIRE_OK;
}

u8 add_wire(u32 src, CISP dst, u8 source) {
    const BlockKey block = cisp_block_key(dst);
    const u16 node = find_exec(block);
    if (dst == CISP_NONE || node == INSTANCE_NODE_NONE) return WIRE_NOT_AN_INSTANCE;
    const u8 ends = check_wire_ends(src, dst);
    if (ends != WIRE_OK) return ends;
    if (exe_wires_used_up()) return WIRE_TABLE_FULL;
    // A new wire goes in front of its block's run, or behind all wires when the block has none
    // yet.
    u16 at = find_dest_CI(block);
    if (at == NO_WIRE) at = find_empty_dest();
    if (at == NO_WIRE) return WIRE_TABLE_FULL;
    for (u16 n = 0; n < INSTANCE_COUNT; ++n) {
        // With at = 4, run starts 0, 4 and 9 become 0, 5 and 10; the block's own start is then set
        // back to 4.
        if (g_first_wire[n] != NO_WIRE && g_first_wire[n] >= at) ++g_first_wire[n];
    }
    g_first_wire[node] = at;
    // The intent holds the CRC of the table before the edit, so it must be stored before the first
    // slot changes.
    const bool guarded = begin_wire_edit(WireEditKind::Add, at, {src, dst});
    // Running from the end down copies each slot before it is overwritten. The last slot was found
    // empty above, so no wire drops out.
    for (u16 k = WIRE_SLOTS - 1; k > at; --k) {
        const WireSlot below = wire_slot(k - 1);
        write_wire_slot(k, below.src, below.dst, source);
    }
    write_wire_slot(at, src, dst, source);
    if (guarded) end_wire_edit();
    return WIRE_OK;
}

void del_record(u16 slot, u8 source) {
    if (slot >= WIRE_SLOTS) return;
    const u32 dst = wire_slot(slot).dst;
    const u32 next_dst = slot + 1 < WIRE_SLOTS ? wire_slot(slot + 1).dst : CISP_NONE;
    // When slot 5 is deleted and slot 6 belongs to the same block, slot 6 moves into 5 and the run
    // start 5 stays right. Otherwise the block has lost its only wire and its start becomes
    // NO_WIRE, while the next block's start 6 becomes 5.
    const bool run_goes_on =
        dst != CISP_NONE && next_dst != CISP_NONE && cisp_block_key(dst) == cisp_block_key(next_dst);
    for (u16& first : g_first_wire) {
        if (first == NO_WIRE) continue;
        if (first > slot) {
            --first;
        } else if (first == slot && !run_goes_on) {
            first = NO_WIRE;
        }
    }
    const bool guarded = begin_wire_edit(WireEditKind::Delete, slot, wire_slot(slot));
    // Running upwards reads each slot before it is overwritten, the reverse of the order in
    // add_wire.
    for (u16 k = slot; k + 1 < WIRE_SLOTS; ++k) {
        const WireSlot above = wire_slot(k + 1);
        write_wire_slot(k, above.src, above.dst, source);
    }
    write_wire_slot(WIRE_SLOTS - 1, CISP_NONE, CISP_NONE, source);
    if (guarded) end_wire_edit();
}
