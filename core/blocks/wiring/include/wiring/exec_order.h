#pragma once
// The order in which the engine runs the block instances: an instance whose inputs are wired from
// other instances runs after them, so a value travels down a chain of wires within one cycle.
// Instances that neither execute nor receive wires are left out.
#include <span>
#include <vector>

#include "base/types.h"
#include "model/cisp.h"
#include "wiring/wire_table.h"

// Builds the order from the wire table (all slots), the instances (block keys, node = index), which
// of them execute, and each node's first incoming wire (NO_WIRE when none; a block's wires are
// consecutive). Answers the nodes in execution order.
//
// Roots are taken in node order, non-sources first; from each root a depth-first walk places every
// unplaced source (not following feedback-flagged wires) before the node it feeds. A loop of wires
// is broken at the wire that leads back into the walk: that wire carries the previous cycle's value.
std::vector<u16> build_execution_order(std::span<const WireSlot> wires, std::span<const BlockKey> instances,
                                       std::span<const u8> executes, std::span<const u16> first_wire);

namespace wiring {
// The current order (rebuilt after every validation), and its rebuild from the live table, the
// classes' execute entries and the validated first wires.
std::span<const u16> execution_list();
void rebuild_execution_order();
}  // namespace wiring
