/*
 * Writes a table of default values into one instance's data. Each entry is made into a parameter
 * address, resolved to its descriptor and data areas, and stored in the form its type calls for.
 * An entry that cannot be resolved or stored does not stop the ones after it.
 */
#include "model/defaults.h"

#include <cmath>

#include "base/be.h"
#include "model/data_types.h"
#include "model/resolve.h"

namespace {

bool store_default(const ResolvedParam& p, const ParamDefault& d) {
    const ParameterDescriptor& desc = *p.desc;
    // ROM references resolve to constants, so they are refused here; only then may the const_cast
    // below be written through.
    if (ref_kind(desc.value) != RefKind::Ram && ref_kind(desc.value) != RefKind::Nv) return false;
    u8* dst = const_cast<u8*>(resolve_reference(p, desc.value));
    if (dst == nullptr) return false;
    u8* const area_end = desc.is_nv() ? p.nv + p.info->nv_bytes : p.ram + p.info->ram_bytes;
    const auto fits = [&](std::size_t bytes) { return dst + bytes <= area_end; };
    switch (desc.type()) {
        case PT_BIT: {
            const u8 mask = static_cast<u8>(1u << desc.number_format());
            *dst = d.number != 0.0 ? static_cast<u8>(*dst | mask) : static_cast<u8>(*dst & ~mask);
            return true;
        }
        case PT_U8:
        case PT_EDGE: *dst = static_cast<u8>(d.number); return true;
        case PT_I16:
            if (!fits(2)) return false;
            store_be<i16>(dst, static_cast<i16>(d.number));
            return true;
        case PT_TIME32:
        case PT_I32:
        case PT_CISP:
            if (!fits(4)) return false;
            // Going through i64 keeps negative numbers as well as unsigned ones above the i32
            // range: -1 is stored as FF FF FF FF.
            store_be<u32>(dst, static_cast<u32>(static_cast<i64>(std::llround(d.number))));
            return true;
        case PT_F32:
        case PT_F32_STATUS:
            if (!fits(4)) return false;
            store_be<f32>(dst, static_cast<f32>(d.number));
            return true;
        case PT_STRING: {
            std::size_t n = 0;
            // A character is stored only if a terminator still fits after it: with 8 bytes left in
            // the instance's area, three characters and the 0.
            for (; d.text != nullptr && d.text[n] != 0 && fits(2 * (n + 2)); ++n) store_be<u16>(dst + 2 * n, d.text[n]);
            if (fits(2 * (n + 1))) store_be<u16>(dst + 2 * n, 0);
            return true;
        }
        default: return false;
    }
}

}  // namespace

std::size_t apply_param_defaults(u8 class_id, u8 instance, const ParamDefault* defaults, std::size_t count) {
    std::size_t written = 0;
    for (std::size_t k = 0; k < count; ++k) {
        ResolvedParam p{};
        if (!resolve_cisp(make_cisp(class_id, instance, defaults[k].subclass, defaults[k].parameter), &p)) continue;
        if (store_default(p, defaults[k])) ++written;
    }
    return written;
}
