// Entry points of the instrument block besides execute, cold start and the rules, and its
// installation at start-up.
#include "blockgen/qv_instrument.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "param/passwords.h"
#include "param/seams.h"

namespace {

// No descriptor of the class asks its Limits entry; an answer is still a valid address.
constexpr u8 kNoLimit[4] = {0xFF, 0xFF, 0, 0};

}  // namespace

const void* qv_instrument_Limits(CISP /*cisp*/, u8 /*which*/) { return kNoLimit; }

void instrument_block::fill_param_hooks(ParamHooks& hooks) {
    hooks.instrument_mode = [](void*) { return instrument_block::get_mode(); };
}

void qv_instrument_install() {
    qv_instrument_ram_t* r = instrument_ram();
    qv_instrument_nv_t* n = instrument_nv();
    register_password_copy(
        {CISP_NONE, n->engineer_pass, std::size(n->engineer_pass), r->engineer_pass, std::size(r->engineer_pass)});
    register_password_copy({CISP_NONE, n->supervisor_pass, std::size(n->supervisor_pass), r->supervisor_pass,
                            std::size(r->supervisor_pass)});
    register_password_copy(
        {CISP_NONE, n->operator_pass, std::size(n->operator_pass), r->operator_pass, std::size(r->operator_pass)});
    instrument_block::reset_restart_countdown();
}
