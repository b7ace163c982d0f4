// Availability and alterability: the mode test by write source, the subclass rule, the
// parameter's rule, the upgrade lock.
#include "param/rules.h"

#include "global_rules/global_rules.h"
#include "model/instances.h"
#include "model/resolve.h"
#include "param/param_access.h"

namespace {

// May a parameter that is restricted to configuration be used now by this writer?
bool mode_allows(u8 level, u8 source) {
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

u8 run_avail_alt_rule(CISP cisp, AvailAltFn fn, u16 rule, u8 source, u8 connection, u8 alterability) {
    ResolvedParam p{};
    if (cisp == CISP_NONE || !resolve_cisp(cisp, &p)) return 0;
    if (is_global_rule(rule)) return Global_AvailAlt(rule, source, connection, alterability);
    if (fn == nullptr) return 0;
    return fn(rule, p.ram, p.nv, source, connection);
}

bool isAvailable(CISP cisp, u8 level, u8 source, u8 connection) {
    ResolvedParam p{};
    if (!resolve_cisp(cisp, &p)) return false;
    if (p.desc->write_access() == 0 && !mode_allows(level, source)) return false;
    const AvailAltFn fn = p.info->avail_alt;
    if (run_avail_alt_rule(cisp, fn, p.info->subclasses[cisp_subclass(cisp)].avail, source, connection, 0) == 0) {
        return false;
    }
    const u8 answer = run_avail_alt_rule(cisp, fn, p.desc->avail, source, connection, 0);
    if (isBitField(cisp) && ui_get_num_fields(cisp) == 0) return false;
    return answer != 0;
}

bool isAlterable(CISP cisp, u8 level, u8 source, u8 connection) {
    ResolvedParam p{};
    if (cisp == CISP_NONE || !resolve_cisp(cisp, &p)) return false;
    if (p.desc->write_access() != 3 && !mode_allows(level, source)) return false;
    if (!isAvailable(cisp, level, source, connection)) return false;
    if (get_parameter_lock_status() != 0) return false;
    return run_avail_alt_rule(cisp, p.info->avail_alt, p.desc->alter, source, connection, 1) != 0;
}

u8 run_effects_rule(CISP cisp, u8 source, u8 connection) {
    ResolvedParam p{};
    if (!resolve_cisp(cisp, &p)) return 0;
    const u16 rule = p.desc->alter;
    if (is_global_rule(rule)) return Global_Effect(rule, source);
    if (p.info->effects == nullptr) return 0;
    return p.info->effects(rule, p.ram, p.nv, source, connection);
}
