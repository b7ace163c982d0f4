// Execution order from the wiring: roots in node order, then a depth-first walk over sources.
#include "wiring/exec_order.h"

#include "model/instances.h"
#include "model/registry.h"

namespace {

std::vector<u16> g_execution_list;

// Turns the wires into one ordering: the constructor marks which nodes belong in it and which feed
// others, then build() repeatedly picks a root and walks back through its sources. build() moves
// the result out, so a builder serves one call.
class OrderBuilder {
public:
    OrderBuilder(std::span<const WireSlot> wires, std::span<const BlockKey> instances, std::span<const u8> executes,
                 std::span<const u16> first_wire)
        : wires_(wires),
          instances_(instances),
          executes_(executes),
          first_wire_(first_wire),
          node_of_(65536, INSTANCE_NODE_NONE),
          visited_(instances.size(), 0),
          source_(instances.size(), 0),
          pending_(instances.size(), 0) {
        for (u16 n = 0; n < instances.size(); ++n) node_of_[instances[n]] = n;
        for (u16 n = 0; n < instances.size(); ++n) pending_[n] = in_order(n) ? 1 : 0;
        for (const WireSlot& w : wires) {
            if (w.src == CISP_NONE) continue;
            // The feedback flag is cleared first, so a node used only through feedback wires still
            // counts as a source and ranks behind non-sources as a root.
            const u16 s = node_of_[cisp_block_key(wire_source_address(w.src))];
            if (s != INSTANCE_NODE_NONE) source_[s] = 1;
        }
    }

    std::vector<u16> build() {
        for (;;) {
            const u16 root = choose_root();
            if (root == INSTANCE_NODE_NONE) break;
            walk(root);
        }
        return std::move(order_);
    }

private:
    bool has_wires(u16 n) const { return n < first_wire_.size() && first_wire_[n] != NO_WIRE; }
    // A node that does not execute but receives wires still takes a place, so ordering carries
    // through it to its own sources.
    bool in_order(u16 n) const { return (n < executes_.size() && executes_[n] != 0) || has_wires(n); }

    u16 choose_root() {
        u16 first_pending = INSTANCE_NODE_NONE;
        // Entries of pending_ only go from 1 to 0, so the leading run of settled nodes never needs
        // scanning again.
        for (; scan_ < pending_.size() && pending_[scan_] == 0; ++scan_) {
        }
        for (u16 n = scan_; n < pending_.size(); ++n) {
            if (pending_[n] == 0) continue;
            if (first_pending == INSTANCE_NODE_NONE) first_pending = n;
            if (source_[n] == 0) return n;
        }
        // Every node left is marked as a source, as in a loop. With 0 and 1 feeding each other, 0
        // becomes the root, 1 is emitted first and sees 0's value from the previous cycle.
        return first_pending;
    }

    void place(u16 n) {
        pending_[n] = 0;
        order_.push_back(n);
    }

    // The first unvisited, non-feedback source of t that belongs in the order; a source that neither
    // executes nor has wires is passed over and the scan goes on.
    u16 next_source(u16 t) const {
        const BlockKey key = instances_[t];
        // Needs has_wires(t), and relies on the block's wires being consecutive: the first wire
        // into another block ends the run.
        for (std::size_t k = first_wire_[t]; k < wires_.size(); ++k) {
            const WireSlot& w = wires_[k];
            if (w.dst == CISP_NONE || cisp_block_key(w.dst) != key) break;
            if (w.src == CISP_NONE || (w.src & WIRE_FEEDBACK_FLAG) != 0) continue;
            const u16 s = node_of_[cisp_block_key(w.src)];
            if (s == INSTANCE_NODE_NONE || visited_[s] != 0 || !in_order(s)) continue;
            return s;
        }
        return INSTANCE_NODE_NONE;
    }

    void walk(u16 root) {
        visited_[root] = 1;
        if (!has_wires(root)) {
            place(root);
            return;
        }
        pending_[root] = 0;
        std::vector<u16> stack{root};
        while (!stack.empty()) {
            const u16 t = stack.back();
            const u16 s = has_wires(t) ? next_source(t) : INSTANCE_NODE_NONE;
            if (s != INSTANCE_NODE_NONE) {
                // Marked when pushed, not when emitted, so a wire leading back to a node still on
                // the stack is ignored and a loop cannot keep the walk going.
                visited_[s] = 1;
                pending_[s] = 0;
                stack.push_back(s);
                continue;
            }
            // No unvisited source is left, so t can be emitted. For wires 5 to 2 to 7 with root 7,
            // the stack grows to 7, 2, 5 and the order comes out 5, 2, 7.
            stack.pop_back();
            order_.push_back(t);
        }
    }

    std::span<const WireSlot> wires_;
    std::span<const BlockKey> instances_;
    std::span<const u8> executes_;
    std::span<const u16> first_wire_;
    std::vector<u16> node_of_;
    std::vector<u8> visited_;
    std::vector<u8> source_;
    std::vector<u8> pending_;
    std::vector<u16> order_;
    std::size_t scan_ = 0;
};

}  // namespace

std::vector<u16> build_execution_order(std::span<const WireSlot> wires, std::span<const BlockKey> instances,
                                       std::span<const u8> executes, std::span<const u16> first_wire) {
    return OrderBuilder(wires, instances, executes, first_wire).build();
}

// The span views the vector that a rebuild replaces, so it must not be kept across one.
std::span<const u16> wiring::execution_list() { return g_execution_list; }

// Run this after validation, which sets the first wires used here; stale ones would start the
// source scans at wrong slots.
void wiring::rebuild_execution_order() {
    std::vector<WireSlot> wires(WIRE_SLOTS);
    for (u16 k = 0; k < WIRE_SLOTS; ++k) wires[k] = wire_slot(k);
    std::vector<u8> executes(INSTANCE_COUNT, 0);
    for (u16 n = 0; n < INSTANCE_COUNT; ++n) {
        const ClassInfo* info = class_info(block_key_class(inst_tab[n]));
        executes[n] = (info != nullptr && info->execute != nullptr) ? 1 : 0;
    }
    g_execution_list = build_execution_order(wires, std::span<const BlockKey>(inst_tab, INSTANCE_COUNT), executes,
                                             std::span<const u16>(first_wires(), INSTANCE_COUNT));
}
