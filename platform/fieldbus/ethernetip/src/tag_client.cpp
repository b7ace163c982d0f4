// Logix tags as originator: Read Tag and Write Tag of every tag in one Multiple Service Packet to
// the controller's Message Router, sent by Unconnected Send through backplane port 1 to a slot, and
// the reply taken apart tag by tag. A tag name is a path: "Program:Main.Recipe[3].Step".
#include <array>

#include "kit_internal.h"

namespace eip {
namespace {

constexpr std::size_t kTagRequestBytes = 1300;
constexpr u8 kMaxNameLen = 40;
constexpr u16 kTypeStructure = 0x02A0;  // followed by the structure handle
constexpr u8 CIP_EMBEDDED_ERROR = 0x1E;
constexpr u8 CIP_INVALID_REPLY = 0x22;

bool symbol_char(char c, bool first) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return letter || (!first && ((c >= '0' && c <= '9') || c == ':'));
}

// A tag name as its path: member names separated by '.', each a symbol with an optional element
// index in brackets. False for a name that is no such path.
bool write_tag_path(Writer& w, const char* name, u8 len) {
    std::size_t at = 0;
    while (at < len) {
        std::size_t end = at;
        while (end < len && symbol_char(name[end], end == at)) ++end;
        if (end == at) return false;
        const u8 n = static_cast<u8>(end - at);
        w.le<u8>(0x91);  // ANSI extended symbol
        w.le<u8>(n);
        w.bytes(reinterpret_cast<const u8*>(name + at), n);
        if (n % 2 != 0) w.le<u8>(0);
        at = end;
        if (at < len && name[at] == '[') {
            u32 index = 0;
            std::size_t digits = 0;
            for (++at; at < len && name[at] >= '0' && name[at] <= '9' && digits < 9; ++at, ++digits)
                index = index * 10 + static_cast<u32>(name[at] - '0');
            if (digits == 0 || at >= len || name[at] != ']') return false;
            ++at;
            if (index <= 0xFF) {
                w.le<u8>(0x28);
                w.le<u8>(static_cast<u8>(index));
            } else if (index <= 0xFFFF) {
                w.le<u8>(0x29);
                w.le<u8>(0);
                w.le<u16>(static_cast<u16>(index));
            } else {
                w.le<u8>(0x2A);
                w.le<u8>(0);
                w.le<u32>(index);
            }
        }
        if (at < len && (name[at] != '.' || at + 1 == len)) return false;
        if (at < len) ++at;
    }
    return true;
}

// One tag service: its path and, for a write, type, one element and two data bytes.
bool write_tag_service(Writer& w, const EipcTag& tag, bool write) {
    if (tag.name == nullptr || tag.name_len == 0 || tag.name_len > kMaxNameLen || (write && tag.data == nullptr))
        return false;
    w.le<u8>(write ? SVC_WRITE_TAG : SVC_READ_TAG);
    u8* words = w.take(1);
    const std::size_t path_at = w.pos();
    if (!write_tag_path(w, tag.name, tag.name_len) || words == nullptr) return false;
    *words = static_cast<u8>((w.pos() - path_at) / 2);
    if (write) w.le<u16>(tag.type);
    w.le<u16>(1);
    if (write) w.bytes(tag.data, 2);
    return w.ok();
}

EipcSendResult send_tags(u16 handle, const EipcTag* tags, u8 count, u16 slot, bool write) {
    if (tags == nullptr || count == 0 || count > kEipcMaxTags) return EIPC_REFUSED;
    std::array<u8, kTagRequestBytes> msp;
    Writer m(msp.data(), msp.size());
    constexpr u8 kMessageRouterClass = 0x02;
    write_request_head(m, SVC_MULTIPLE_SERVICE, kMessageRouterClass);
    const std::size_t list_at = m.pos();
    m.le<u16>(count);
    u8* offsets = m.take(2u * count);
    for (u8 n = 0; n < count; ++n) {
        if (offsets == nullptr) return EIPC_REFUSED;
        store_le<u16>(offsets + 2 * n, static_cast<u16>(m.pos() - list_at));
        if (!write_tag_service(m, tags[n], write)) return EIPC_REFUSED;
    }

    std::array<u8, kTagRequestBytes + 16> cip;
    Writer w(cip.data(), cip.size());
    write_connection_manager_head(w, SVC_UNCONNECTED_SEND);
    w.le<u16>(static_cast<u16>(m.pos()));
    w.bytes(msp.data(), m.pos());
    if (m.pos() % 2 != 0) w.le<u8>(0);
    if (slot <= 0xFF) {
        w.le<u8>(1);  // route path words
        w.le<u8>(0);
        w.le<u8>(0x01);  // backplane port 1
        w.le<u8>(static_cast<u8>(slot));
    } else {
        w.le<u8>(2);
        w.le<u8>(0);
        w.le<u8>(0x11);  // port 1 with a two-byte link address
        w.le<u8>(2);
        w.le<u16>(slot);
    }
    if (!w.ok()) return EIPC_REFUSED;
    return client_send(handle, write ? KIND_TAG_WRITE : KIND_TAG_READ, cip.data(), w.pos());
}

void respond(u16 handle, bool write, u8 general, const EipcTagResult* results, u8 count) {
    if (hooks().tag_response != nullptr) hooks().tag_response(handle, write, general, results, count);
}

}  // namespace

void tag_reply(u16 handle, ReplyKind kind, const CipReply& reply) {
    const bool write = kind == KIND_TAG_WRITE;
    const u8 expected = static_cast<u8>(SVC_MULTIPLE_SERVICE | 0x80);
    if (reply.service != expected) {
        // Routing failed (the Unconnected Send's own reply), or an answer to something else.
        return respond(handle, write, reply.general != CIP_OK ? reply.general : CIP_INVALID_REPLY, nullptr, 0);
    }
    if (reply.general != CIP_OK && reply.general != CIP_EMBEDDED_ERROR)
        return respond(handle, write, reply.general, nullptr, 0);  // the packet refused as a whole
    Reader r(reply.data, reply.data_len);
    const u16 count = r.le<u16>();
    if (!r.ok() || count > kEipcMaxTags) return respond(handle, write, CIP_INVALID_REPLY, nullptr, 0);
    std::array<u16, kEipcMaxTags + 1> offsets{};
    for (u16 n = 0; n < count; ++n) offsets[n] = r.le<u16>();
    offsets[count] = reply.data_len;
    std::array<EipcTagResult, kEipcMaxTags> results{};
    for (u16 n = 0; n < count && r.ok(); ++n) {
        // Each reply lies between its offset and the next one.
        CipReply one;
        if (offsets[n] > offsets[n + 1] || offsets[n + 1] > reply.data_len ||
            !parse_cip_reply(reply.data + offsets[n], offsets[n + 1] - offsets[n], &one))
            return respond(handle, write, CIP_INVALID_REPLY, nullptr, 0);
        results[n].status = one.general;
        if (write || one.general != CIP_OK) continue;
        Reader d(one.data, one.data_len);
        results[n].type = d.le<u16>();
        if (results[n].type == kTypeStructure) d.le<u16>();
        if (!d.ok()) {
            results[n].status = CIP_INVALID_REPLY;
            continue;
        }
        results[n].data = d.here();
        results[n].len = static_cast<u16>(d.left());
    }
    if (!r.ok()) return respond(handle, write, CIP_INVALID_REPLY, nullptr, 0);
    respond(handle, write, reply.general, results.data(), static_cast<u8>(count));
}

}  // namespace eip

using namespace eip;

EipcSendResult eipc_tagclient_sendTagRead(u16 handle, const EipcTag* tags, u8 count, u16 slot) {
    return send_tags(handle, tags, count, slot, false);
}

EipcSendResult eipc_tagclient_sendTagWrite(u16 handle, const EipcTag* tags, u8 count, u16 slot) {
    return send_tags(handle, tags, count, slot, true);
}
