// The user value block: a constant a user or a wire sets. A wired Value reports its source's
// health in its status; an unwired one carries the Status a user or a wire gives it.
#include "blockgen/usrval.h"
#include "model/cisp.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "wiring/wire_table.h"

namespace {
constexpr u8 kStatusError = 7;
constexpr f64 kLimit = 99999999.0;
constexpr u8 kResolution = 2;

// The parameter's address in the instance whose non-volatile record this is.
CISP address_of(CISP instance0, const u8* nv) {
    const u8* base = exe_get_nv_data(make_block_key(usrval_CLASS_ID, 0));
    const auto instance = static_cast<u32>((nv - base) / usrval_NV_BYTES);
    return instance0 | (instance << 16);
}
}  // namespace

void usrval_execute(u8 mode, u8* ram, u8* nv, u8*, u8) {
    auto* r = reinterpret_cast<usrval_ram_t*>(ram);
    auto* n = reinterpret_cast<usrval_nv_t*>(nv);
    if ((mode & FBLOCK_MODE_CONFIG) != 0) {
        const bool valueWired = exe_get_source(address_of(usrval_param::S0_Value, nv)) != CISP_NONE;
        const bool statusWired = exe_get_source(address_of(usrval_param::S0_Status, nv)) != CISP_NONE;
        r->follows_wire = valueWired && !statusWired ? 1 : 0;
    }
    if (r->follows_wire != 0) {
        nvol_write_uint8_m(n->value_status != 0 ? kStatusError : 0, &n->status, 0);
    } else {
        nvol_write_uint8_m(n->status, &n->value_status, 0);
    }
}

void usrval_cold_start(u8, u8*, u8* nv, u8) {
    auto* n = reinterpret_cast<usrval_nv_t*>(nv);
    nvol_write_uint8_m(kResolution, &n->resolution, 0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->high), 0, kLimit);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->low), 0, -kLimit);
}

u8 usrval_AvailAlt(u16, u8*, u8*, u8, u8) { return 0; }

u8 usrval_Effects(u16, u8*, u8*, u8, u8) { return 1; }
