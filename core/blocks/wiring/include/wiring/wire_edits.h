#pragma once
// Edits of the wire table made while the wiring is in use. Every edit checks both ends before it
// stores anything, so one bad request is refused with a code and never makes validation clear the
// whole table. Callers hold the parameter-database semaphore.
#include "base/types.h"
#include "model/cisp.h"

// ---- Single edit posted for the end of the engine's current cycle ---------------------------
// 8 when an edit is already pending; 5 or 10 when src (unless empty) or dst is refused; 3 when the
// table is full, src is not empty and dst has no wire yet; otherwise posts the edit and answers 0.
// An empty src posts the removal of the wire into dst.
u8 exe_modify_wire(u32 src, CISP dst);
// Unless the wiring is being loaded or cleared, posts an empty edit so that the next cycle end
// revalidates and rebuilds the wiring.
void exe_init_programmer_wiring();
namespace wiring {
// The engine's step at the end of each cycle: applies the posted edit (write source 0), clears it
// and, in state 0 or 1, validates and rebuilds.
void apply_pending_wire_edit();
}  // namespace wiring
void clear_pending_wire_edit();
bool wire_edit_pending();

// ---- Immediate edits --------------------------------------------------------------------------
// An empty src removes the wire into dst; otherwise the wire into dst gets src as its source, or a
// new wire is added. True only when the table changed as asked; then, in state 0 or 1, validates
// and rebuilds.
bool exe_modify_wiring(u32 src, CISP dst, u8 source);

// Adds (add != 0) or removes src as a source of dst, combining several digital sources through the
// automatic OR blocks. 0 on success, else 4 (nothing to remove), 12 (no free OR block), 13 (an OR
// insertion could not be made), 14 (dst is fed by another analogue source, returned in *conflict;
// with force that wire is replaced), or a code of add_wire. On success, in state 0 or 1, validates
// and rebuilds.
u8 exe_modify_wires(u32 src, CISP dst, u8 add, u8 source, u32* conflict, u8 force);
// dst is fed by src directly or through a tree of automatic OR blocks.
bool exe_is_src_wired_to_dest(u32 src, CISP dst);
