#pragma once
// What the instrument's write effects ask of the batch and steriliser blocks. Those blocks install
// the table when they exist; until then there is no batch or steriliser to stop or re-initialise
// and an unset hook is skipped.
#include "base/be.h"
#include "base/types.h"

struct BatchHooks {
    // Asks batch instance 0..29 to stop in the name of origin (16-bit text, terminated): its
    // start/stop origin text := origin, bit 0 of its forced-stop request := 1 (a forced stop ends a
    // batch in every mode, Continuous included), bit 0 of its start request := 0. The batch's own
    // execution stops it.
    void (*request_stop)(u8 instance, const char16be* origin) = nullptr;
    // Re-initialises one batch instance: running flag, start time, set-up of its mode.
    void (*batch_feature_init)(u8 instance) = nullptr;
    // Re-initialises the cycle set-up of one steriliser instance.
    void (*Steriliser_feature_init)(u8 instance) = nullptr;
};

namespace instrument_block {
// Replaces the whole table (a default-constructed table removes every hook).
void set_batch_hooks(const BatchHooks& hooks);
const BatchHooks& batch_hooks();
}  // namespace instrument_block
