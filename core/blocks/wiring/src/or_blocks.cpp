// Several sources into one digital input are combined through the automatic OR blocks: adding a
// second source inserts a free logic_or instance, removing down to one source collapses it again.
#include "model/data_types.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "wiring/wire_edits.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

// OR blocks may feed OR blocks; a tree is never deeper than the number of OR blocks.
constexpr int kMaxOrDepth = LOGIC_OR_INSTANCES;

CISP or_input(u8 instance, u8 input) { return make_cisp(LOGIC_OR_CLASS, instance, 0, input); }
CISP or_output(u8 instance) { return cisp_with_instance(LOGIC_OR_OUTPUT, instance); }

bool is_digital(u8 type) { return type == PT_BIT || type == PT_EDGE; }

// The stored source of the wire into dst (feedback flag kept), or empty.
u32 stored_source_of(CISP dst) {
    const u16 w = find_dest(dst);
    return w == NO_WIRE ? CISP_NONE : wire_slot(w).src;
}

void delete_wire_into(CISP dst, u8 source) {
    const u16 w = find_dest(dst);
    if (w != NO_WIRE) del_record(w, source);
}

u16 free_slots() {
    const u16 used = find_empty_dest();
    return used == NO_WIRE ? 0 : static_cast<u16>(WIRE_SLOTS - used);
}

void clear_unwired_inputs(u8 instance) {
    u8* ram = exe_get_RAM_data(make_block_key(LOGIC_OR_CLASS, instance));
    if (ram == nullptr) return;
    for (u8 i = 0; i < LOGIC_OR_INPUTS; ++i) {
        if (find_dest(or_input(instance, i)) == NO_WIRE) ram[i] = 0;
    }
}

u16 count_output_wires(u8 instance) {
    u16 n = 0;
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const WireSlot w = wire_slot(k);
        if (w.src == CISP_NONE) break;
        if (wire_source_address(w.src) == or_output(instance)) ++n;
    }
    return n;
}

// With one input left and one wire leaving, the OR block is replaced by a direct wire.
void collapse_if_single(u8 instance, u8 source) {
    u8 remaining_input = LOGIC_OR_INPUTS;
    u8 wired = 0;
    for (u8 i = 0; i < LOGIC_OR_INPUTS; ++i) {
        if (find_dest(or_input(instance, i)) != NO_WIRE) {
            ++wired;
            remaining_input = i;
        }
    }
    if (wired != 1 || count_output_wires(instance) != 1) return;
    const CISP out_dst = exe_get_destination(or_output(instance), 0);
    const u32 remaining = stored_source_of(or_input(instance, remaining_input));
    delete_wire_into(out_dst, source);
    delete_wire_into(or_input(instance, remaining_input), source);
    add_wire(remaining, out_dst, source);
}

// Removes src from the OR tree below the instance; true when it was found (the search stops at the
// first OR block that held it).
bool remove_from_or(CISP src, u8 instance, u8 source, int depth) {
    if (depth > kMaxOrDepth) return false;
    for (u8 i = 0; i < LOGIC_OR_INPUTS; ++i) {
        const CISP feeding = exe_get_source(or_input(instance, i));
        if (feeding == CISP_NONE) continue;
        if (feeding == src) {
            delete_wire_into(or_input(instance, i), source);
            clear_unwired_inputs(instance);
            collapse_if_single(instance, source);
            return true;
        }
        if (is_or_output(feeding) && remove_from_or(src, cisp_instance(feeding), source, depth + 1)) return true;
    }
    return false;
}

u8 remove_source(CISP src, CISP dst, u8 source) {
    const CISP cur = exe_get_source(dst);
    if (cur == CISP_NONE) return WIRE_NOTHING_TO_REMOVE;
    if (cur == src) {
        if (isLogicORInputParam(dst)) {
            return remove_from_or(src, cisp_instance(dst), source, 0) ? WIRE_OK : WIRE_NOTHING_TO_REMOVE;
        }
        delete_wire_into(dst, source);
        return WIRE_OK;
    }
    if (is_or_output(cur)) {
        return remove_from_or(src, cisp_instance(cur), source, 0) ? WIRE_OK : WIRE_NOTHING_TO_REMOVE;
    }
    return WIRE_NOTHING_TO_REMOVE;
}

// Puts a free OR block between dst and its current source: cur -> input 0, src -> input 1, the
// output -> dst. Everything is checked first, so a refused insertion leaves the table as it was.
u8 insert_or(u32 src, CISP dst, u8 source) {
    u8 k = 0;
    while (k < LOGIC_OR_INSTANCES && exe_BlockIsWired(make_block_key(LOGIC_OR_CLASS, k))) ++k;
    if (k == LOGIC_OR_INSTANCES) return WIRE_NO_FREE_OR;
    const u32 cur = stored_source_of(dst);
    if (free_slots() < 2 || check_wire_ends(cur, or_input(k, 0)) != WIRE_OK ||
        check_wire_ends(src, or_input(k, 1)) != WIRE_OK || check_wire_ends(or_output(k), dst) != WIRE_OK) {
        return WIRE_OR_INSERT_FAILED;
    }
    u8* ram = exe_get_RAM_data(make_block_key(LOGIC_OR_CLASS, k));
    for (u8 i = 0; i < LOGIC_OR_INPUTS && ram != nullptr; ++i) ram[i] = 0;
    delete_wire_into(dst, source);
    const bool ok = add_wire(cur, or_input(k, 0), source) == WIRE_OK &&
                    add_wire(src, or_input(k, 1), source) == WIRE_OK && add_wire(or_output(k), dst, source) == WIRE_OK;
    return ok ? WIRE_OK : WIRE_OR_INSERT_FAILED;
}

u8 add_source(u32 src, CISP dst, u8 source, u32* conflict, u8 force) {
    const u8 ends = check_wire_ends(src, dst);
    if (ends != WIRE_OK) return ends;
    const CISP cur = exe_get_source(dst);
    if (cur == CISP_NONE) return add_wire(src, dst, source);
    if (cur == wire_source_address(src)) return WIRE_OK;
    if (is_or_output(cur)) {
        const u8 instance = cisp_instance(cur);
        for (u8 i = 0; i < LOGIC_OR_INPUTS; ++i) {
            if (exe_get_source(or_input(instance, i)) == CISP_NONE) return add_wire(src, or_input(instance, i), source);
        }
        return insert_or(src, dst, source);
    }
    if (!is_digital(PA_Get_Type(dst)) && !is_digital(PA_Get_Type(cur))) {
        if (force == 0) {
            if (conflict != nullptr) *conflict = cur;
            return WIRE_ANALOGUE_CONFLICT;
        }
        // the replacement takes the freed slot, so it cannot fail for room
        delete_wire_into(dst, source);
        return add_wire(src, dst, source);
    }
    return insert_or(src, dst, source);
}

bool wired_through(CISP src, CISP dst, int depth) {
    if (depth > kMaxOrDepth) return false;
    const CISP cur = exe_get_source(dst);
    if (cur == CISP_NONE) return false;
    if (cur == src) return true;
    if (!is_or_output(cur)) return false;
    for (u8 i = 0; i < LOGIC_OR_INPUTS; ++i) {
        if (wired_through(src, or_input(cisp_instance(cur), i), depth + 1)) return true;
    }
    return false;
}

}  // namespace

u8 exe_modify_wires(u32 src, CISP dst, u8 add, u8 source, u32* conflict, u8 force) {
    const u8 code =
        add != 0 ? add_source(src, dst, source, conflict, force) : remove_source(wire_source_address(src), dst, source);
    if (code == WIRE_OK) {
        const u8 state = wiring::wiring_state();
        if (state == WIRING_FAILED || state == WIRING_VALID) wiring::validate_and_rebuild();
    }
    return code;
}

bool exe_is_src_wired_to_dest(u32 src, CISP dst) { return wired_through(wire_source_address(src), dst, 0); }
