// Validation of the wire table and the rebuild of what is derived from it.
#include <algorithm>
#include <atomic>
#include <iterator>

#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/seams.h"
#include "wire_edit_intent.h"
#include "wiring/exec_order.h"
#include "wiring/wire_edits.h"
#include "wiring/wire_record.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

std::atomic<u8> g_state{WIRING_LOAD};
std::atomic<u8> exec_wiring_failure{0};
std::atomic<u8> g_pending_action{WIRING_ACTION_NONE};

// The slot's source is empty: a wire after the hole is deleted (7); a source without destination
// there means a split table (6); nothing after it means the table ends here (0).
u8 check_after_hole(u16 from) {
    for (u16 k = from; k < WIRE_SLOTS; ++k) {
        const WireSlot w = wire_slot(k);
        if (w.dst != CISP_NONE) {
            del_record(k, WS_ENGINE);
            return WIRING_DELETED_AFTER_HOLE;
        }
        if (w.src != CISP_NONE) return WIRING_SPLIT_RUN;
    }
    return WIRING_OK;
}

// The destinations met so far in one validation pass: open addressing over twice the table, so a
// pass stays linear in the number of wires.
class DestinationSet {
public:
    DestinationSet() { std::fill(std::begin(slots_), std::end(slots_), CISP_NONE); }
    // False when dst was already in the set.
    bool insert(CISP dst) {
        for (u32 k = hash(dst);; k = (k + 1) & kMask) {
            if (slots_[k] == dst) return false;
            if (slots_[k] == CISP_NONE) {
                slots_[k] = dst;
                return true;
            }
        }
    }

private:
    static constexpr u32 kSize = 2048;
    static constexpr u32 kMask = kSize - 1;
    static_assert(kSize >= 2 * WIRE_SLOTS);
    static u32 hash(CISP c) { return (c * 2654435761u) >> 21; }
    CISP slots_[kSize];
};

}  // namespace

u8 wiring::wiring_state() { return g_state.load(); }
void wiring::set_wiring_state(u8 state) { g_state.store(state); }
bool exe_Wiring_In_Load_Mode() { return g_state.load() == WIRING_LOAD; }

u8 exe_Get_Wiring_Mode(u8* a, u8* b) {
    const u8 state = g_state.load();
    u8 high = 4;
    u8 low = 0;
    if (state == WIRING_VALID) {
        high = 2;
        low = 1;
    } else if (state == WIRING_LOAD) {
        high = 4;
        low = 2;
    }
    if (a != nullptr) *a = high;
    if (b != nullptr) *b = low;
    return state;
}

u8 exe_get_wiring_failure() { return exec_wiring_failure.load(); }

u8 wiring::validate_wiring(bool fresh) {
    if (fresh) exec_wiring_failure.store(0);
    clear_first_wires();
    clear_wire_records();
    BlockKey run_block = 0;
    bool in_run = false;
    DestinationSet destinations;
    for (u16 w = 0; w < WIRE_SLOTS; ++w) {
        const WireSlot slot = wire_slot(w);
        if (slot.src == CISP_NONE) return check_after_hole(w);
        if (slot.dst == CISP_NONE) {
            del_record(w, WS_ENGINE);
            return WIRING_DELETED_NO_DEST;
        }
        // Of two wires into one parameter the later goes, whatever else is wrong with it.
        if (!destinations.insert(slot.dst)) {
            del_record(w, WS_ENGINE);
            return WIRING_DELETED_DUPLICATE;
        }
        const u8 ends = check_wire_ends(slot.src, slot.dst);
        if (ends == WIRE_NOT_A_PARAMETER) return WIRING_BAD_ADDRESS;
        if (ends == WIRE_PROHIBITED) return WIRING_PROHIBITED;
        const BlockKey block = cisp_block_key(slot.dst);
        if (!in_run || block != run_block) {
            const u16 node = find_exec(block);
            if (node == INSTANCE_NODE_NONE) {
                exec_wiring_failure.store(1);
                return WIRING_NOT_AN_INSTANCE;
            }
            if (first_wire_of(node) != NO_WIRE) return WIRING_SPLIT_RUN;
            set_first_wire(node, w);
            run_block = block;
            in_run = true;
        }
        if (!build_wire_record(w, slot.src, slot.dst)) return WIRING_BAD_ADDRESS;
    }
    return WIRING_OK;
}

void wiring::validate_and_rebuild() {
    const u8 state = g_state.load();
    if (state != WIRING_FAILED && state != WIRING_VALID && state != WIRING_LOAD) return;
    u8 code = wiring::validate_wiring(true);
    while (code == WIRING_DELETED_AFTER_HOLE || code == WIRING_DELETED_NO_DEST || code == WIRING_DELETED_DUPLICATE) {
        code = wiring::validate_wiring(true);
    }
    if (code == WIRING_OK) {
        g_state.store(WIRING_VALID);
        exec_wiring_failure.store(0);
    } else {
        exec_wiring_failure.store(1);
        g_state.store(WIRING_FAILED);
        clear_wire_table(WS_ENGINE);
        wiring::validate_wiring(false);
    }
    wiring::rebuild_execution_order();
}

void exe_Request_Wiring_Mode_Change(u8 action) { g_pending_action.store(action); }
u8 wiring::pending_wiring_action() { return g_pending_action.load(); }
u8 wiring::take_wiring_action() { return g_pending_action.exchange(WIRING_ACTION_NONE); }

void wiring::reset_wiring() {
    clear_pending_wire_edit();
    recover_wire_edit();
    g_state.store(WIRING_LOAD);
    g_pending_action.store(WIRING_ACTION_NONE);
    wiring::validate_and_rebuild();
}
