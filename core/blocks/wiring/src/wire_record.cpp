// Resolution of a validated wire into its record.
#include "wiring/wire_record.h"

#include "model/data_types.h"
#include "model/resolve.h"
#include "param/enums.h"
#include "param/param_access.h"
#include "param/seams.h"

namespace {

// Resolves each wire slot once into pointers, limits, type codes and flags, so that copying a wire
// needs no parameter lookups. build_wire_record fills a local record and puts it in this array
// only when every lookup succeeded; wire_record hands it to the copying code. The pointers refer
// to the parameters' own storage, so the array has to be rebuilt after the table changes.
WireRecord Wiring_data[WIRE_SLOTS];

// Enumerated copies of byte destinations in NV data are narrowed to the enumeration's range, and an
// enumeration that is only Off/On (limits 0 and 1) is dropped so that the value copies as a number.
void resolve_enumeration(CISP dst, u8 dst_type, WireRecord* r) {
    const bool wanted = dst_type == PT_U8 || ((dst_type == PT_I16 || dst_type == PT_I32) && ui_get_num_enums(dst) >= 2);
    if (!wanted || GetParameterEnumRef(dst) == ENUM_NONE) return;
    const EnumDescriptor* e = param_enum(dst);
    if (e == nullptr) return;
    r->enumeration = e;
    r->sparse = sparse_enum(e);
    // A sparse enumeration keeps its limits, since the copy also looks up each value in the pair
    // list.
    if (r->sparse) return;
    if (dst_type == PT_U8 && isNVol(dst)) {
        const EnumPair& first = e->pairs[0];
        const EnumPair& last = e->pairs[e->count - 1];
        if (*r->high > last.value) {
            r->high = &last.value;
        } else if (*r->low < first.value) {
            r->low = &first.value;
        }
    }
    if (r->high[0] == 1 && r->low[0] == 0) {
        r->enumeration = nullptr;
        r->sparse = false;
    }
}

// Pairs that the copy treats alike share one code.
u8 normalise_type_pair(u8 pair) {
    // The high nibble is the destination type and the low nibble the source type. 0x45 becomes
    // 0x44, which changes only how the source is read; 0x33 becomes 0x66, which changes the
    // destination conversion too, while dst_type keeps the real type.
    switch (pair) {
        case 0x09: return 0x00;
        case 0x10: return 0x19;
        case 0x33: return 0x66;
        case 0x45: return 0x44;
        case 0x59: return 0x50;
        case 0x99: return 0x90;
        default: return pair;
    }
}

}  // namespace

void clear_wire_records() {
    for (WireRecord& r : Wiring_data) r = WireRecord{};
}

const WireRecord& wire_record(u16 slot) { return Wiring_data[slot < WIRE_SLOTS ? slot : 0]; }

bool build_wire_record(u16 slot, u32 src, CISP dst) {
    const CISP from = wire_source_address(src);
    ResolvedParam d{};
    if (slot >= WIRE_SLOTS || !resolve_cisp(dst, &d)) return false;
    WireRecord r;
    r.src = PA_Get_Value_Pointer(from);
    r.dst = PA_Get_Value_Pointer(dst);
    r.low = PA_Get_Low_Limit(dst);
    r.high = PA_Get_High_Limit(dst);
    // On failure the slot's earlier record stays as it was.
    if (r.src == nullptr || r.dst == nullptr || r.low == nullptr || r.high == nullptr) return false;
    const u8 src_type = PA_Get_Type(from);
    r.dst_cisp = dst;
    r.dst_type = d.desc->type();
    r.effects_when_wired = d.desc->wire_effects();
    r.writable_in_oper = CanWriteInOper(dst);
    r.not_bit_field = d.desc->number_format() != 1;
    r.dst_nv = d.desc->is_nv();
    const u8 src_bit = src_type == PT_BIT ? Get_Number_Format(from) : 0;
    const u8 dst_bit = r.dst_type == PT_BIT ? d.desc->number_format() : 0;
    // Source bit 3 and destination bit 5 give 0x35: the copy shifts the source right by 3 and
    // changes mask 0x20 in the destination.
    r.bits = static_cast<u8>((src_bit << 4) | dst_bit);
    if (r.dst_type == PT_F32_STATUS && src_type != PT_F32_STATUS && r.dst[4] != 0) {
        const u8 good = 0;
        if (r.dst_nv) {
            nv_commit(r.dst + 4, &good, 1, WS_ENGINE);
        } else {
            r.dst[4] = good;
        }
    }
    resolve_enumeration(dst, r.dst_type, &r);
    r.type_pair = normalise_type_pair(static_cast<u8>((r.dst_type << 4) | src_type));
    switch (r.type_pair) {
        case 0x90:
        case 0x91:
        case 0x92:
        case 0x94:
        case 0x95:
        // An edge destination needs no bit number, so the low nibble carries its edge type for
        // to_edge; the source bit in the high nibble stays.
        case 0x96: r.bits = static_cast<u8>((r.bits & 0xF0) | (PA_Get_Edge_Type(dst) & 0x0F)); break;
        default: break;
    }
    Wiring_data[slot] = r;
    return true;
}
