// The posted single edit and the immediate single edit.
#include "wiring/wire_edits.h"
#include "model/data_types.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

// Keeps one posted wire edit in s_wire_cache and applies it later, or makes an edit at once.
// exe_modify_wire checks the ends and only stores the request; wiring::apply_pending_wire_edit
// then changes the table and empties the cache. exe_modify_wiring does not use the cache. Both
// paths finish in revalidate_if_in_use, which rebuilds the wiring only from the failed or valid
// state.
struct PendingEdit {
    u32 src = CISP_NONE;
    u32 dst = CISP_NONE;
    bool revalidate = false;
};
PendingEdit s_wire_cache;

bool revalidating_state() {
    const u8 state = wiring::wiring_state();
    return state == WIRING_FAILED || state == WIRING_VALID;
}

void revalidate_if_in_use() {
    if (revalidating_state()) wiring::validate_and_rebuild();
}

}  // namespace

bool wire_edit_pending() {
    return s_wire_cache.src != CISP_NONE || s_wire_cache.dst != CISP_NONE || s_wire_cache.revalidate;
}

void clear_pending_wire_edit() { s_wire_cache = PendingEdit{}; }

u8 exe_modify_wire(u32 src, CISP dst) {
    if (wire_edit_pending()) return WIRE_EDIT_PENDING;
    if (src != CISP_NONE) {
        const u8 ends = check_wire_ends(src, dst);
        if (ends != WIRE_OK) return ends;
        // Rewiring a destination that already has a wire needs no free slot, so a full table
        // refuses only new destinations.
        if (find_dest(dst) == NO_WIRE && exe_wires_used_up()) return WIRE_TABLE_FULL;
    }
    s_wire_cache.src = src;
    s_wire_cache.dst = dst;
    return WIRE_OK;
}

void exe_init_programmer_wiring() {
    if (exe_Wiring_In_Load_Mode() || wiring::pending_wiring_action() == WIRING_ACTION_CLEAR) return;
    s_wire_cache.revalidate = true;
}

void wiring::apply_pending_wire_edit() {
    if (!wire_edit_pending()) return;
    const PendingEdit edit = s_wire_cache;
    if (edit.src != CISP_NONE || edit.dst != CISP_NONE) {
        // The slot is looked up now and not when the edit was posted, because other edits may have
        // shifted the table since.
        const u16 w = find_dest(edit.dst);
        if (edit.src == CISP_NONE) {
            if (w != NO_WIRE) del_record(w, WS_ENGINE);
        } else if (w == NO_WIRE) {
            add_wire(edit.src, edit.dst, WS_ENGINE);
        } else if (check_wire_ends(edit.src, edit.dst) == WIRE_OK) {
            write_wire_slot(w, edit.src, edit.dst, WS_ENGINE);
        }
    }
    // The cache is emptied even when the edit changed nothing; a request that only asks for
    // revalidation comes straight here.
    clear_pending_wire_edit();
    revalidate_if_in_use();
}

bool exe_modify_wiring(u32 src, CISP dst, u8 source) {
    const u16 w = find_dest(dst);
    bool changed = false;
    if (src == CISP_NONE) {
        if (w != NO_WIRE) {
            del_record(w, source);
            changed = true;
        }
    } else if (check_wire_ends(src, dst) == WIRE_OK) {
        if (w != NO_WIRE) {
            // the source is replaced in place: the wire keeps its slot in the block's run
            write_wire_slot(w, src, dst, source);
            changed = true;
        } else {
            changed = add_wire(src, dst, source) == WIRE_OK;
        }
    }
    if (changed) revalidate_if_in_use();
    return changed;
}
