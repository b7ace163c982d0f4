/*
 * Works out how a parameter is displayed by following links from one parameter to the next until
 * one supplies a value. A link is either the wire feeding the parameter or an entry of its class's
 * format-group table. PA_Get_Display_Format runs follow twice for numbers and times, once for
 * decimals and once for the secondary value, because the two chains can lead through different
 * parameters.
 */
#include "format/display_format.h"

#include "model/data_types.h"
#include "model/resolve.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "wiring/wire_table.h"

namespace {

constexpr u8 kTakeWireSourceFormat = 0x80;
constexpr u8 kTakeResolutionValue = 0x40;
constexpr u8 kTakeUnitsValue = 0x20;
constexpr u32 kFixedValueMask = 0xFFFFFF00u;
// Indexed by time format; own_value gives 0 for the formats 5 to 7, which have no entry here.
constexpr u8 kTimeSecondary[] = {26, 27, 28, 0, 0};

// Which word of a format-group entry a chain follows.
enum class Chain { Decimals, Secondary };

struct ChainResult {
    u8 value = 0;
    bool too_long = false;
    CISP units = CISP_NONE;
};

// The high byte of descriptor word 7: format code in bits 5-7, group index or secondary in 0-4.
u8 format_byte(const ParameterDescriptor& d) { return static_cast<u8>(d.format >> 8); }

u8 first_value_byte(CISP cisp) {
    const u8* value = PA_Get_Value_Pointer(cisp);
    return value != nullptr ? *value : 0;
}

// Reads the format byte as plain values, where follow reads the same bits as flags and a group
// index. For a number, 0x43 gives 2 decimals and secondary 3; with a format group it means group 3
// with the resolution parameter's value taken directly.
u8 own_value(Chain chain, const ParameterDescriptor& d) {
    const u8 f = format_byte(d);
    if (chain == Chain::Decimals) return static_cast<u8>(f >> 5);
    if (d.type() != PT_TIME32) return static_cast<u8>(f & 31);
    const u8 time_format = static_cast<u8>(f >> 5);
    return time_format < sizeof kTimeSecondary ? kTimeSecondary[time_format] : 0;
}

ChainResult follow(Chain chain, CISP cisp) {
    ChainResult r;
    for (int steps = 0;; ++steps) {
        // Eight links may be followed; the ninth ends the search, so wires or groups that form a
        // loop cannot hold the caller here.
        if (steps > DISPLAY_FORMAT_MAX_STEPS) {
            r.value = chain == Chain::Decimals ? 1 : 0;
            r.too_long = true;
            return r;
        }
        ResolvedParam p{};
        if (!resolve_cisp(cisp, &p)) return r;
        const u8 f = format_byte(*p.desc);
        // A wire takes precedence over the format group; an unwired parameter falls through to its
        // own format.
        if ((f & kTakeWireSourceFormat) != 0) {
            const CISP source = exe_get_source(cisp);
            if (source != CISP_NONE) {
                cisp = source;
                continue;
            }
        }
        const u8 group = static_cast<u8>(f & 31);
        if (!p.desc->uses_format_group() || p.info->format_group == nullptr || group >= p.info->format_group_count) {
            r.value = own_value(chain, *p.desc);
            return r;
        }
        const FormatGroup& g = p.info->format_group[group];
        CISP next = chain == Chain::Decimals ? g.resolution : g.units;
        // An entry with its upper 24 bits set is a literal, not a parameter: 0xFFFFFF02 gives the
        // value 2.
        if ((next & kFixedValueMask) == kFixedValueMask) {
            r.value = static_cast<u8>(next);
            return r;
        }
        // The table is shared by the whole class, so an entry naming the same class is redirected
        // to the instance being displayed.
        if (cisp_class(next) == p.class_id) next = cisp_with_instance(next, p.instance);
        // Each further link overwrites this, so the last units parameter named in the chain is
        // reported.
        if (chain == Chain::Secondary) r.units = next;
        const u8 take_value = chain == Chain::Decimals ? kTakeResolutionValue : kTakeUnitsValue;
        if ((f & take_value) != 0) {
            r.value = first_value_byte(next);
            return r;
        }
        cisp = next;
    }
}

}  // namespace

bool PA_Get_Display_Format(CISP cisp, u8* decimals, u8* secondary, CISP* units) {
    if (units != nullptr) *units = CISP_NONE;
    u8 dec = 0;
    u8 sec = 0;
    bool too_long = false;
    ResolvedParam p{};
    if (resolve_cisp(cisp, &p)) {
        switch (p.desc->type()) {
            case PT_BIT: dec = p.desc->number_format(); break;
            case PT_STRING: {
                const u8* high = PA_Get_High_Limit(cisp);
                dec = high != nullptr ? *high : 0;
                break;
            }
            case PT_U8:
            case PT_I16:
            case PT_TIME32:
            case PT_F32:
            case PT_F32_STATUS:
            case PT_I32: {
                const ChainResult d = follow(Chain::Decimals, cisp);
                const ChainResult s = follow(Chain::Secondary, cisp);
                dec = d.value;
                sec = s.value;
                too_long = d.too_long || s.too_long;
                if (units != nullptr) *units = s.units;
                break;
            }
            default: break;
        }
    }
    if (decimals != nullptr) *decimals = dec;
    if (secondary != nullptr) *secondary = sec;
    // Access is checked only after a chain that was too long; the outputs are already filled in
    // either case.
    return !(too_long && isAlterable(cisp, velk_ui_access_level(), WS_UI, CONN_INTERNAL));
}
