/*
 * Turns the raw module type reported for each slot into the block's own I/O codes and keeps the
 * expected and fitted records up to date. Types come through the hook table, which is copied in by
 * instrument_set_hooks; until a slot_module_type hook is set, every slot reads as not fitted. An
 * unknown type reads the same way.
 */
#include "instrument/io_fitting.h"

#include "instrument/instrument_hooks.h"
#include "instrument/instrument_records.h"

namespace {

struct TypeToCode {
    u8 type;  // QioModuleType
    u8 code;
};
constexpr TypeToCode kModuleCodes[] = {
    {2, IO_AI2},  {3, IO_AI3},     {4, IO_AI4},     {6, IO_AO2},     {26, IO_RLY8},
    {8, IO_DI16}, {40, IO_AI8_TC}, {41, IO_AI8_MA}, {42, IO_AI8_RT}, {43, IO_AI8_FMA},
};

InstrumentHooks g_hooks;

}  // namespace

void instrument_set_hooks(const InstrumentHooks& hooks) { g_hooks = hooks; }
const InstrumentHooks& instrument_hooks() { return g_hooks; }

u8 instrument_get_QV_module_fitted(u8 slot) {
    if (slot >= INSTRUMENT_SLOTS || g_hooks.slot_module_type == nullptr) return IO_NOT_FITTED;
    const u8 type = g_hooks.slot_module_type(slot);
    for (const TypeToCode& t : kModuleCodes) {
        if (t.type == type) return t.code;
    }
    return IO_NOT_FITTED;
}

bool instrument_QV_supported_io_module(u8 code) { return code <= IO_DI16 || (code >= IO_AI8_TC && code <= IO_AI8_FMA); }

u8 instrument_QV_get_expected_io_module(u8 slot) {
    // An out-of-range slot answers for slot 0, not "not fitted".
    if (slot >= INSTRUMENT_SLOTS) slot = 0;
    return instrument_nv()->mod_expected[slot];
}

void instrument_QV_IO_Module_Initialise(u8* ram, u8* nv) {
    auto* r = reinterpret_cast<qv_instrument_ram_t*>(ram);
    auto* n = reinterpret_cast<qv_instrument_nv_t*>(nv);
    for (u8 slot = 0; slot < INSTRUMENT_SLOTS; ++slot) {
        const u8 fitted = instrument_get_QV_module_fitted(slot);
        // Only a blank expectation is filled in. Removing or swapping a module changes
        // module_fitted but leaves the expected code.
        if (n->mod_expected[slot] == IO_NOT_FITTED && fitted != IO_NOT_FITTED) {
            instrument_block::nv_write_u8(&n->mod_expected[slot], fitted, 0);
        }
        r->module_fitted[slot] = fitted;
    }
}
