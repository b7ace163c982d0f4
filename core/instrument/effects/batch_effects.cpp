// "Batch Scope" and "Enable Steriliser": a change of scope stops every batch, and switching the
// steriliser on starts the sterilisers, the batches and the instrument's RAM record afresh.
#include <string>
#include <vector>

#include "access/connection.h"
#include "effects.h"
#include "instrument/batch_hooks.h"
#include "instrument/instrument.h"
#include "model/instances.h"

namespace {

constexpr u8 kSteriliserClass = 0xF0;
constexpr u8 kBatchClass = 0xF1;

BatchHooks g_hooks;

std::vector<char16be> widened(const std::string& text) {
    std::vector<char16be> wide(text.size() + 1);
    // Going through u8 keeps characters above 127 positive: 0xE9 becomes 0x00E9, not 0xFFE9 where
    // char is signed. The extra element stays zero and ends the text.
    for (std::size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<u8>(text[i]);
    return wide;
}

}  // namespace

void instrument_block::set_batch_hooks(const BatchHooks& hooks) { g_hooks = hooks; }
const BatchHooks& instrument_block::batch_hooks() { return g_hooks; }

namespace instrument_effects {

u8 change_batch_scope(const qv_instrument_nv_t& nv, u8 connection) {
    if (g_hooks.request_stop != nullptr) {
        // One name serves all the stop requests. The buffer is freed after the loop, so the
        // pointer is good only during the calls.
        const auto origin = widened(services().user_name(services().logged_in_user(connection, USER_SESSION)));
        const u8 batches = GetMaxInstances(kBatchClass);
        for (u8 i = 0; i < batches; ++i) g_hooks.request_stop(i, origin.data());
    }
    // Stops are requested before the features are initialised again; with the steriliser disabled
    // this call does nothing.
    return enable_steriliser(nv);
}

u8 enable_steriliser(const qv_instrument_nv_t& nv) {
    if (nv.enable_steriliser == 0) return kDone;
    // A hook that is not installed skips just its own loop; qv_instrument_init still runs.
    if (g_hooks.Steriliser_feature_init != nullptr) {
        const u8 sterilisers = GetMaxInstances(kSteriliserClass);
        for (u8 i = 0; i < sterilisers; ++i) g_hooks.Steriliser_feature_init(i);
    }
    if (g_hooks.batch_feature_init != nullptr) {
        const u8 batches = GetMaxInstances(kBatchClass);
        for (u8 i = 0; i < batches; ++i) g_hooks.batch_feature_init(i);
    }
    qv_instrument_init();
    return kDone;
}

}  // namespace instrument_effects
