#pragma once
// Wiring state, validation and the rebuild of everything derived from the wire table (resolved
// records, per-block runs and the execution order). Runs in the engine task or in callers holding
// the parameter-database semaphore.
#include "base/types.h"
#include "model/cisp.h"

enum WiringState : u8 {
    WIRING_FAILED = 0,  // the table was cleared after a validation failure
    WIRING_VALID = 1,   // the engine copies wires
    WIRING_LOAD = 3,    // the table is being written; no copying
};

// Wiring actions requested for the engine's next cycle.
enum WiringAction : u8 {
    WIRING_ACTION_CLEAR = 2,     // clear the table and enter load state
    WIRING_ACTION_VALIDATE = 4,  // validate and rebuild
    WIRING_ACTION_NONE = 5,
    WIRING_ACTION_VALIDATE_CONFIG = 6,  // as 4, plus one configuration cycle
};

// Validation answers.
enum WiringCode : u8 {
    WIRING_OK = 0,
    WIRING_BAD_ADDRESS = 5,  // an end names no parameter
    WIRING_SPLIT_RUN = 6,    // a block's wires are not consecutive, or a source without destination after a hole
    WIRING_DELETED_AFTER_HOLE = 7,
    WIRING_NOT_AN_INSTANCE = 9,
    WIRING_PROHIBITED = 10,
    WIRING_DELETED_NO_DEST = 15,
    WIRING_DELETED_DUPLICATE = 16,
};

namespace wiring {
u8 wiring_state();
void set_wiring_state(u8 state);
}  // namespace wiring
bool exe_Wiring_In_Load_Mode();
// The state, with the limits (a = high, b = low) the instrument's "Wiring Mode" parameter takes.
u8 exe_Get_Wiring_Mode(u8* a, u8* b);
u8 exe_get_wiring_failure();

namespace wiring {
// One validation run over the table; fresh clears the failure flag first. Faulty single slots are
// deleted (answers 7, 15, 16) and the caller runs it again.
u8 validate_wiring(bool fresh);
// Action 4: in state 0, 1 or 3 validates until no slot is deleted; on success the state becomes 1,
// on any other fault the table is cleared, the failure flag set and the state 0. Then rebuilds the
// execution order. Nothing in other states.
void validate_and_rebuild();
}  // namespace wiring

// The pending wiring action (5 when none), carried out by the engine at the start of its next cycle.
void exe_Request_Wiring_Mode_Change(u8 action);
namespace wiring {
u8 pending_wiring_action();
// Answers the pending action and sets it back to 5.
u8 take_wiring_action();

// Back to the initial state: no pending edit, load state, no pending action; an add or delete that
// a power cut interrupted is finished (or found not started); then validate and rebuild.
void reset_wiring();
}  // namespace wiring
