// The block's single explicit request (modes Client (IO) and Client (Tags)): Send = Yes queues it
// in a slot, and the engine side fetches its end, decodes the data by Data Type or fills the
// identity results, and returns Send to No.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blockgen/EthernetIP.h"
#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"
#include "strings/unicode.h"

namespace {

// Runs one explicit message at a time for the block, driven by repeated calls to
// EthernetIP_explicit_step. With nothing pending, a set send field starts a request and its slot
// number is kept; later calls look at that slot until it has failed or been answered. The end of a
// request copies any result into the block's RAM, frees the slot number and clears send. The
// encode and decode functions turn the block's float into the typed bytes on the wire and back.
enum Service : u8 { GET_ATTRIBUTE = 0, SET_ATTRIBUTE = 1, GET_IDENTITY = 2 };
enum DataType : u8 { T_INT, T_UINT, T_SINT, T_USINT, T_BOOL, T_DINT, T_UDINT, T_REAL };
constexpr u8 kGetAttributeSingle = 0x0E, kSetAttributeSingle = 0x10;
constexpr std::size_t kIdentityHead = 14;  // up to the serial number
constexpr std::size_t kNameMax = 32;

// This is also the state of the whole exchange: EIPC_NO_SLOT means idle, any other value means a
// request is under way.
u16 g_pending = EIPC_NO_SLOT;

template <std::size_t N>
void set_field_text(char16be (&field)[N], const char* text) {
    unicode_ncopyFromAscii(field, text, static_cast<u16>(N - 1));
}

// Data rounded and held inside the type's range.
i64 integer(f32 value, i64 low, i64 high) {
    // Rounding and limits work in f64 because f32 cannot hold bounds such as 4294967295 exactly.
    // Under the default rounding mode 2.5 gives 2, and 40000 held to a high of 32767 gives 32767.
    // The negated comparison also sends NaN to low, so the final cast stays defined.
    const f64 v = std::nearbyint(static_cast<f64>(value));
    if (!(v >= static_cast<f64>(low))) return low;
    if (v > static_cast<f64>(high)) return high;
    return static_cast<i64>(v);
}

void fill_identity(EthernetIP_ram_t* r, const EipcMessageResponse& resp) {
    // A reply shorter than the fixed part changes nothing, so the cleared values set by start()
    // stay.
    if (resp.data_len < kIdentityHead) return;
    const u8* d = resp.data;
    r->vendor = static_cast<f32>(load_le<u16>(d));
    r->device_type = static_cast<f32>(load_le<u16>(d + 2));
    r->product_code = static_cast<f32>(load_le<u16>(d + 4));
    char text[16];
    std::snprintf(text, sizeof text, "%02d.%02d", d[6], d[7]);
    set_field_text(r->revision, text);
    r->status_word = static_cast<i16>(load_le<u16>(d + 8));
    const u32 serial = load_le<u32>(d + 10);
    std::snprintf(text, sizeof text, "%2.2X%2.2X%2.2X%2.2X", serial >> 24, (serial >> 16) & 0xFF, (serial >> 8) & 0xFF,
                  serial & 0xFF);
    set_field_text(r->serial, text);
    // The product name: at most 32 characters, and no more than the reply holds.
    char name[kNameMax + 1] = {};
    if (resp.data_len > kIdentityHead) {
        // The byte at offset 14 is the claimed length, and the extra 1 subtracted is that byte
        // itself. A claim of 40 in a 25-byte reply copies min(40, 32, 10) = 10 characters; the
        // zeroed buffer, one longer than the limit, supplies the terminator.
        const std::size_t n = std::min<std::size_t>({d[kIdentityHead], kNameMax, resp.data_len - kIdentityHead - 1u});
        std::memcpy(name, d + kIdentityHead + 1, n);
    }
    set_field_text(r->product_name, name);
}

void clear_identity(EthernetIP_ram_t* r) {
    r->vendor = 0.0f;
    r->device_type = 0.0f;
    r->product_code = 0.0f;
    r->status_word = 0;
    set_field_text(r->revision, "?.?");
    set_field_text(r->serial, "0");
    set_field_text(r->product_name, "?");
}

// Called only with a slot pending. A failed or refused request also ends here and clears send,
// leaving in the result fields what start() put there.
void finish(EthernetIP_ram_t* r) {
    const u8 status = eipc_em_get_message_status(g_pending);
    if (status == EM_FAILED) {
        // Marking the failed message as fetched tells the client side that its end has been seen.
        eipc_em_set_message_status(g_pending, EM_FETCHED);
    } else if (status == EM_RESPONDED) {
        EipcMessageResponse resp;
        eipc_em_get_response(g_pending, &resp);
        if (resp.general != 0) {
            eipc_common_print_error(resp.general);
        } else if (r->service_code == GET_IDENTITY) {
            fill_identity(r, resp);
        } else if (r->service_code == GET_ATTRIBUTE) {
            f32 value = 0.0f;
            if (EthernetIP_decode_data(r->data_type, resp.data, resp.data_len, &value)) r->data = value;
        }
    } else {
        // Returning before the lines below keeps both the slot and send, so the next step asks
        // again.
        return;  // still under way
    }
    g_pending = EIPC_NO_SLOT;
    r->send = 0;
}

void start(EthernetIP_ram_t* r) {
    char address[20];
    unicode_ncopytoAscii(address, r->destination, sizeof address - 1);
    address[sizeof address - 1] = 0;
    if (r->service_code == GET_IDENTITY) {
        // Cleared before queuing, so a failed request does not leave the previous device's
        // identity on show.
        clear_identity(r);
        g_pending = eipc_em_add_identity_message(address);
    } else {
        EipcMessageRequest req;
        req.cls = r->class_id;
        // The block holds these numbers as floats, so they are rounded and held to 0..65535; an
        // instance of 70000 is sent as 65535.
        req.instance = static_cast<u32>(integer(r->instance_id, 0, 0xFFFF));
        req.attribute = static_cast<u16>(integer(r->attribute_id, 0, 0xFFFF));
        req.data_type = r->data_type;
        if (r->service_code == SET_ATTRIBUTE) {
            req.service = kSetAttributeSingle;
            req.data_len = EthernetIP_encode_data(r->data_type, r->data, req.data);
        } else {
            req.service = kGetAttributeSingle;
            r->data = 0.0f;
        }
        g_pending = eipc_em_add_message(req, address);
    }
    // No free slot drops the request at once instead of retrying it on each step.
    if (g_pending == EIPC_NO_SLOT) r->send = 0;
}

}  // namespace

// Returns the number of bytes written, or 0 for an unknown type, so out needs room for 4. As
// T_INT, -2 becomes 0xFFFE and is stored as FE FF.
u8 EthernetIP_encode_data(u8 type, f32 value, u8* out) {
    switch (type) {
        case T_INT: store_le<u16>(out, static_cast<u16>(integer(value, -32768, 32767))); return 2;
        case T_UINT: store_le<u16>(out, static_cast<u16>(integer(value, 0, 0xFFFF))); return 2;
        case T_SINT: out[0] = static_cast<u8>(integer(value, -128, 127)); return 1;
        case T_USINT: out[0] = static_cast<u8>(integer(value, 0, 0xFF)); return 1;
        case T_BOOL: out[0] = value != 0.0f ? 1 : 0; return 1;
        case T_DINT: store_le<u32>(out, static_cast<u32>(integer(value, INT32_MIN, INT32_MAX))); return 4;
        case T_UDINT: store_le<u32>(out, static_cast<u32>(integer(value, 0, UINT32_MAX))); return 4;
        case T_REAL: store_le<f32>(out, value); return 4;
        default: return 0;
    }
}

bool EthernetIP_decode_data(u8 type, const u8* data, std::size_t len, f32* value) {
    // Indexed by DataType, so the order must follow that enum; with one-byte elements sizeof is
    // also the number of types.
    static constexpr u8 kSize[] = {2, 2, 1, 1, 1, 4, 4, 4};
    // Data longer than the type is accepted and its tail ignored; on false, value is not written.
    if (type >= sizeof kSize || len < kSize[type]) return false;
    switch (type) {
        case T_INT: *value = static_cast<f32>(static_cast<i16>(load_le<u16>(data))); break;
        case T_UINT: *value = static_cast<f32>(load_le<u16>(data)); break;
        case T_SINT: *value = static_cast<f32>(static_cast<i8>(data[0])); break;
        case T_USINT: *value = static_cast<f32>(data[0]); break;
        case T_BOOL: *value = data[0] != 0 ? 1.0f : 0.0f; break;
        // An f32 holds whole numbers exactly only up to 16777216, so larger 32-bit values may
        // arrive rounded.
        case T_DINT: *value = static_cast<f32>(static_cast<i32>(load_le<u32>(data))); break;
        case T_UDINT: *value = static_cast<f32>(load_le<u32>(data)); break;
        default: *value = load_le<f32>(data); break;
    }
    return true;
}

void EthernetIP_explicit_step(EthernetIP_ram_t* r) {
    if (g_pending != EIPC_NO_SLOT)
        finish(r);
    else if (r->send != 0)
        start(r);
}

// Only the slot number is forgotten: send is untouched, so if it is still set the next step queues
// a new request.
void EthernetIP_explicit_reset() { g_pending = EIPC_NO_SLOT; }
