// Availability and alterability: the mode test by write source, the subclass rule, the
// parameter's rule, the upgrade lock.
#include "param/rules.h"

#include "access/global_rules.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "resolved_param.h"

namespace {

// May a parameter that is restricted to configuration be used now by this writer?
bool mode_allows(u8 level, u8 source) {
    // For the user interface the access level alone decides, whatever the instrument mode. The
    // engine may also write outside configuration mode, provided its block mode has the
    // configuration bit and the level is supervisor. Other sources need configuration mode.
    switch (source) {
        case WS_ENGINE:
            if ((Actual_FBlock_Mode & FBLOCK_MODE_CONFIG) != 0 && level == ACCESS_SUPERVISOR) return true;
            return inConfigMode();
        case WS_UI:
        case WS_UI_5: return level == ACCESS_ENGINEER;
        case WS_COMMS: return inInstModeConfig();
        default: return inConfigMode();
    }
}

}  // namespace

namespace param_detail {

// Global rules are answered centrally and never reach the class callback. A class rule without a
// callback yields 0, which the callers take as a refusal.
u8 run_rule(const Param& p, AvailAltFn fn, u16 rule, u8 source, u8 connection, u8 alterability) {
    if (is_global_rule(rule)) return Global_AvailAlt(rule, source, connection, alterability);
    if (fn == nullptr) return 0;
    return fn(rule, p.at.ram, p.at.nv, source, connection);
}

// Every stage must agree: the mode test for configuration-only parameters, the subclass rule, then
// the parameter's own rule.
bool is_available(const Param& p, u8 level, u8 source, u8 connection) {
    if (p.cisp == CISP_NONE) return false;
    const ParameterDescriptor* d = p.at.desc;
    if (d->write_access() == 0 && !mode_allows(level, source)) return false;
    const AvailAltFn fn = p.at.info->avail_alt;
    if (run_rule(p, fn, p.at.info->subclasses[cisp_subclass(p.cisp)].avail, source, connection, 0) == 0) return false;
    const u8 answer = run_rule(p, fn, d->avail, source, connection, 0);
    // A bit field whose high limit is 0 has no fields, so it is unavailable even if its rule
    // allowed it.
    if (is_bit_field(p) && num_fields(p) == 0) return false;
    return answer != 0;
}

// Builds on availability, so an unavailable parameter can never be altered. The alter rule runs
// last, with the alterability argument set to 1 to tell it from an availability query.
bool is_alterable(const Param& p, u8 level, u8 source, u8 connection) {
    if (p.cisp == CISP_NONE) return false;
    if (p.at.desc->write_access() != 3 && !mode_allows(level, source)) return false;
    if (!is_available(p, level, source, connection)) return false;
    // The upgrade lock blocks alteration only; availability is unaffected.
    if (get_parameter_lock_status() != 0) return false;
    return run_rule(p, p.at.info->avail_alt, p.at.desc->alter, source, connection, 1) != 0;
}

u8 run_effects(const Param& p, u8 source, u8 connection) {
    // The alter rule number also selects the effect, so changing it in a descriptor changes both
    // the permission and what happens after a write.
    const u16 rule = p.at.desc->alter;
    if (is_global_rule(rule)) return Global_Effect(rule, source);
    if (p.at.info->effects == nullptr) return 0;
    return p.at.info->effects(rule, p.at.ram, p.at.nv, source, connection);
}

}  // namespace param_detail

using param_detail::Param;

// The caller supplies the callback and rule; the address contributes only the block's RAM and
// non-volatile data.
u8 run_avail_alt_rule(CISP cisp, AvailAltFn fn, u16 rule, u8 source, u8 connection, u8 alterability) {
    Param p;
    if (cisp == CISP_NONE || !param_detail::resolve(cisp, &p)) return 0;
    return param_detail::run_rule(p, fn, rule, source, connection, alterability);
}

bool isAvailable(CISP cisp, u8 level, u8 source, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) && param_detail::is_available(p, level, source, connection);
}

bool isAlterable(CISP cisp, u8 level, u8 source, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) && param_detail::is_alterable(p, level, source, connection);
}

u8 run_effects_rule(CISP cisp, u8 source, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) ? param_detail::run_effects(p, source, connection) : 0;
}

// Any answer other than the two refusals counts as success.
u32 write_status_of_effect(u8 answer) {
    if (answer == EFFECT_REFUSED) return WRITE_INVALID;
    if (answer == EFFECT_NOT_PERMITTED) return WRITE_NOT_ALTERABLE;
    return WRITE_OK;
}
