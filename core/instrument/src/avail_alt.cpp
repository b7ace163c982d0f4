// Availability and alterability rules of the instrument block (rules 0 to 620).
//
// The rules of the input and output adjustment procedures (36 to 561) belong to that procedure and
// answer 0 until it is built: nothing of the adjustment is offered. Every other rule gives its
// base answer from the instrument's state, and a connection that is writing must then hold the
// rule's permission.
#include "blockgen/qv_instrument.h"
#include "connection/rights.h"
#include "instrument/io_fitting.h"

namespace {

constexpr u8 kCommsSource = 2;
constexpr u8 kCommsSourceAlt = 5;
constexpr u8 kUpgradeFtpFirmware = 1;
constexpr u8 kUpgradeFtpCertificate = 3;
constexpr u8 kWideInputSlots = 9;

constexpr u8 PERMISSION_EDIT_OWN_PASSWORD = 2;
constexpr u8 PERMISSION_SET_CLOCK = 5;
constexpr u8 PERMISSION_EDIT_ACCESS = 9;
constexpr u8 PERMISSION_SIGNING = 11;
constexpr u8 PERMISSION_NONE = 0;

bool is_ai8(u8 code) { return code == IO_AI8_TC || code == IO_AI8_MA || code == IO_AI8_RT || code == IO_AI8_FMA; }

// An eight-channel AI8 (TC, MA or FMA) in any slot.
bool ai_8ch_fitted(const qv_instrument_ram_t* r) {
    for (u8 code : r->module_fitted) {
        if (code == IO_AI8_TC || code == IO_AI8_MA || code == IO_AI8_FMA) return true;
    }
    return false;
}

u8 base_answer(u16 rule, const qv_instrument_ram_t* r, const qv_instrument_nv_t* n, u8 source) {
    switch (rule) {
        case 0: case 2: case 5: case 7: case 8: case 9: case 32: case 456: case 601:
            return 1;
        case 1: return n->dst_enable != 0;
        case 6: return r->cfr21 == 0;
        case 30: return source == kCommsSource || source == kCommsSourceAlt;
        case 34: return r->upgrade == kUpgradeFtpFirmware || r->upgrade == kUpgradeFtpCertificate;
        case 600: return n->enable_steriliser == 0;
        case 602: return !ai_8ch_fitted(r);
        case 603: return ai_8ch_fitted(r);
        case 604: return ai_8ch_fitted(r) && r->base_size >= kWideInputSlots;
        case 616: return r->factory_comms_enabled;
        default: break;
    }
    if (rule >= 572 && rule <= 599) return 1;
    if (rule >= 605 && rule <= 608) return is_ai8(r->module_fitted[rule - 605]);
    if (rule >= 609 && rule <= 612) return r->cal_mod[rule - 609];
    if (rule >= 613 && rule <= 620) return 1;
    return 0;
}

u8 permission_for(u16 rule) {
    if (rule == 0) return PERMISSION_SET_CLOCK;
    if (rule >= 588 && rule <= 596) return PERMISSION_NONE;
    if (rule == 597) return PERMISSION_SIGNING;
    if (rule == 599) return PERMISSION_EDIT_OWN_PASSWORD;
    return PERMISSION_FULL_CONFIGURATION;
}

}  // namespace

u8 qv_instrument_AvailAlt(u16 rule, u8* ram, u8* nv, u8 source, u8 connection) {
    const auto* r = reinterpret_cast<const qv_instrument_ram_t*>(ram);
    const auto* n = reinterpret_cast<const qv_instrument_nv_t*>(nv);
    if (base_answer(rule, r, n, source) == 0) return 0;
    if (rule == 598) {
        return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ||
               connection_write_permitted(connection, PERMISSION_EDIT_ACCESS);
    }
    const u8 permission = permission_for(rule);
    return permission == PERMISSION_NONE || connection_write_permitted(connection, permission) ? 1 : 0;
}
