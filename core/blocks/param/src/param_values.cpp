// Values and limits as typed records, and the reads of outside readers.
#include "param/param_access.h"

#include "resolved_param.h"

namespace {

// Inline in the reads below, so that a read converts the value in one pass.
inline void load_record(const u8* p, u8 type, u8 number_format, ParamValue* record) {
    switch (type) {
        case PT_BIT: record->byte = static_cast<u8>(*p & (1u << number_format)); break;
        case PT_U8:
        case PT_STRING: record->byte = *p; break;
        case PT_EDGE: record->byte = static_cast<u8>(*p & 1u); break;
        case PT_I16: record->i16v = load_be<i16>(p); break;
        case PT_TIME32:
        case PT_I32:
        case PT_CISP: record->i32v = load_be<i32>(p); break;
        case PT_F32: record->f32v = load_be<f32>(p); break;
        case PT_F32_STATUS:
            record->f32v = load_be<f32>(p);
            record->status = p[4];
            break;
        default: break;
    }
}

bool is_password(CISP cisp) { return PA_Get_Conf_Type(cisp) == 3 || isSensitiveParameter(cisp); }

}  // namespace

namespace param_detail {

void load_limit(const Param& p, bool high, ParamValue* record) {
    const u8* at = limit_address(p, high);
    if (at == nullptr) return;
    // of the parameter's type, but bits and edges keep their limit as a plain byte
    const u8 type = p.at.desc->type();
    if (type == PT_BIT || type == PT_EDGE) {
        record->byte = *at;
        return;
    }
    // a limit is a bare float: a float-with-status limit constant has no status byte after it
    load_typed(at, type == PT_F32_STATUS ? u8{PT_F32} : type, 0, record);
}

}  // namespace param_detail

void load_typed(const u8* p, u8 type, u8 number_format, ParamValue* record) {
    load_record(p, type, number_format, record);
}

namespace {

// Where a value lives and how to read it, as one resolution of its address found it.
struct ValueSite {
    CISP cisp;
    u8 type;
    u8 number_format;
    const u8* at;  // null: the entry holds no site
};

// The sites this thread read last, by address: the readers of values (the engine's wire copy, the
// cache refreshes) read the same addresses again and again, and a site costs one look-up instead of
// the walk through the class tables. The tables are constant, so a site never goes stale; each
// thread keeps its own, so no lock is needed.
constexpr unsigned kSiteBits = 6;
thread_local ValueSite t_sites[1u << kSiteBits];

inline ValueSite& site_slot(CISP cisp) { return t_sites[(cisp * 0x9E3779B1u) >> (32 - kSiteBits)]; }

[[gnu::noinline]] bool resolve_site(CISP cisp, ValueSite* site) {
    ResolvedParam p;
    if (!resolve_cisp(cisp, &p)) return false;
    const u8 t = p.desc->type();
    const u8* at = resolve_reference(p, p.desc->value);
    if (at == nullptr || t >= PARAM_TYPE_COUNT) return false;
    *site = ValueSite{cisp, t, p.desc->number_format(), at};
    return true;
}

// The value as a typed record; false (record untouched) for an address that names no value.
inline bool load_value(CISP cisp, ParamValue* record, u8* type) {
    ValueSite& site = site_slot(cisp);
    if ((site.cisp != cisp || site.at == nullptr) && !resolve_site(cisp, &site)) return false;
    load_record(site.at, site.type, site.number_format, record);
    *type = site.type;
    return true;
}

}  // namespace

f32 PA_Get_Value(CISP cisp) {
    ParamValue v;
    u8 type = PARAM_TYPE_NONE;
    if (!load_value(cisp, &v, &type)) return 0.0f;
    switch (type) {
        case PT_BIT:
        case PT_U8:
        case PT_STRING:
        case PT_EDGE: return static_cast<f32>(v.byte);
        case PT_I16: return static_cast<f32>(v.i16v);
        case PT_TIME32:
        case PT_I32:
        case PT_CISP: return static_cast<f32>(v.i32v);
        case PT_F32:
        case PT_F32_STATUS: return v.f32v;
        default: return 0.0f;
    }
}

u8 get_parameter_value(CISP cisp, ParamValue* record) {
    u8 type = 0;
    return load_value(cisp, record, &type) ? type : 0;
}

void get_parameter_ll(CISP cisp, ParamValue* record) {
    param_detail::Param p;
    if (param_detail::resolve(cisp, &p)) param_detail::load_limit(p, false, record);
}

void get_parameter_ul(CISP cisp, ParamValue* record) {
    param_detail::Param p;
    if (param_detail::resolve(cisp, &p)) param_detail::load_limit(p, true, record);
}

ExternalRead param::read_external(CISP cisp, ParamValue* record) {
    const u8 type = PA_Get_Type(cisp);
    if (type >= PARAM_TYPE_COUNT || PA_Get_Value_Pointer(cisp) == nullptr) return READ_INVALID;
    if (type == PT_STRING || is_password(cisp)) return READ_REFUSED;
    get_parameter_value(cisp, record);
    return READ_OK;
}

ExternalRead param::read_external_text(CISP cisp, char16be* buf, std::size_t capacity) {
    if (capacity == 0) return READ_INVALID;
    buf[0] = 0;
    const u8* p = PA_Get_Value_Pointer(cisp);
    const u8* high = PA_Get_High_Limit(cisp);
    if (PA_Get_Type(cisp) != PT_STRING || p == nullptr || high == nullptr) return READ_INVALID;
    const std::size_t length = *high;  // buffer length in characters
    std::size_t n = 0;
    while (n < length && load_be<u16>(p + 2 * n) != 0) ++n;
    if (is_password(cisp)) {
        // shown, never given: ten asterisks when a password is set
        const std::size_t stars = n == 0 ? 0 : 10;
        std::size_t k = 0;
        for (; k < stars && k + 1 < capacity; ++k) buf[k] = u16{'*'};
        buf[k] = 0;
        return READ_OK;
    }
    std::size_t k = 0;
    for (; k < n && k + 1 < capacity; ++k) buf[k] = load_be<u16>(p + 2 * k);
    buf[k] = 0;
    return READ_OK;
}
