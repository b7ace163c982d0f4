#pragma once
// The batch block's services to the history recorder, the report block, the instrument and the
// steriliser. Group g's batch is instance g; in instrument scope every answer comes from
// instance 0. Texts are 16-bit, terminated.
#include "base/be.h"
#include "base/types.h"

bool batch_scope_is_instrument();
bool batch_is_enabled();
bool batch_is_active(u8 group);
u8 batch_file_by_name(u8 group);
u8 batch_number_of_fields(u8 group);
// Ends whatever batch the instance had (the history receives a stop) and sets it up afresh.
void batch_feature_init(u8 instance);

// Setters of the steriliser (k = 0..9 names Field / Data k + 1).
void batch_set_batch_data(u8 k, const char16be* text, u8 instance);
void batch_set_batch_data_rd(u8 k, const char16be* text, u8 instance);
void batch_set_batch_descriptor(u8 k, const char16be* text, u8 instance);
void batch_clear_data_fields(u8* ram, u8* nv);
// Asks for a start with Data 1 := text, only when the instance's Mode is Steriliser and no batch
// is active; asks for a stop only in Mode Steriliser.
void batch_steriliser_start(u8 instance, const char16be* text);
void batch_steriliser_stop(u8 instance);

namespace batch_block {
// Puts the batch's answers into the instrument block's hook table (stop on a scope change,
// re-initialisation when the steriliser is switched on).
void install_instrument_hooks();
// The recorder's hand-over of the group's own instance: start (RAM+3) and stop (RAM+4) bytes.
u8* start_handover(u8 group);
u8* stop_handover(u8 group);
// Whether history takes a hand-over now: the history server's readiness unless replaced (tests
// drive it); null restores the server's answer.
void set_history_ready(bool (*ready)());
bool history_ready();
}  // namespace batch_block
