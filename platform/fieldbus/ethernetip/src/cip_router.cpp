// The Message Router: a request's path to its object, and the objects the kit keeps itself
// (Identity, Message Router, Assembly, TCP/IP, Ethernet Link); the Connection Manager and the
// vendor classes answer through their own parts.
#include <cstring>

#include "kit_internal.h"
#include "wire.h"

namespace eip {
namespace {

// Answers one unconnected CIP request by building the reply directly in the caller's buffer.
// route_request splits the request into service, path and data, then hands it to a vendor object,
// a Connection Manager service or one of the built-in objects. The built-in objects record their
// outcome in an Answer whose data pointer already lies inside the output buffer, so the reply head
// is written last, in front of data that is already there. Connection Manager services return a
// complete reply instead, and an Unconnected Send that ends here re-enters route_request with the
// request it wraps.
enum : u16 {
    CLASS_IDENTITY = 0x01,
    CLASS_MESSAGE_ROUTER = 0x02,
    CLASS_ASSEMBLY = 0x04,
    CLASS_CONNECTION_MANAGER = 0x06,
    CLASS_TCPIP = 0xF5,
    CLASS_ETHERNET_LINK = 0xF6,
};
constexpr u16 kClassRevision = 1;
// Service, a zero byte, general status and the count of extended words; the extended words follow
// these four bytes.
constexpr u16 kReplyHead = 4;

// A handler writes at most room bytes at data and sets len. On any status other than CIP_OK
// route_request drops the length, so an error reply carries no data.
struct Answer {
    u8 general = CIP_OK;
    u16 extended = 0;
    bool has_extended = false;
    u8* data = nullptr;
    u16 room = 0;
    u16 len = 0;
};

void put_u16(Answer& a, u16 v) {
    if (a.room < 2) {
        a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
        return;
    }
    store_le<u16>(a.data, v);
    a.len = 2;
}

// Instance 0 addresses the class itself. A request without an attribute gets the attribute error
// here, not the path error that the instance handlers give.
void class_attributes(const LogicalPath& p, u8 service, Answer& a) {
    if (service != SVC_GET_ATTRIBUTE_SINGLE) {
        a.general = CIP_SERVICE_NOT_SUPPORTED;
    } else if (!p.has_attribute || p.attribute != 1) {
        a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
    } else {
        put_u16(a, kClassRevision);
    }
}

void identity(const LogicalPath& p, const EipsCipRequest& req, Answer& a) {
    const EipsUserHooks& h = hooks();
    if (p.instance == 0) return class_attributes(p, req.service, a);
    if (p.instance != 1) {
        a.general = CIP_OBJECT_DOES_NOT_EXIST;
        return;
    }
    if (req.service == SVC_GET_ATTRIBUTES_ALL) {
        // The hook returns 0 when its answer does not fit, so a missing hook and a short buffer
        // end in the same status.
        a.len = h.identity_all != nullptr ? h.identity_all(a.data, a.room) : 0;
        if (a.len == 0) a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
        return;
    }
    if (req.service == SVC_RESET) {
        // The type byte is optional: empty data asks for reset type 0. Longer data is refused
        // before the hook runs, so a malformed request resets nothing.
        const u8 type = req.data_len > 0 ? req.data[0] : 0;
        if (req.data_len > 1)
            a.general = CIP_TOO_MUCH_DATA;
        else if (h.reset == nullptr || h.reset(type) != 0)
            a.general = CIP_INVALID_ATTRIBUTE_VALUE;
        return;
    }
    if (req.service != SVC_GET_ATTRIBUTE_SINGLE) {
        a.general = req.service == SVC_SET_ATTRIBUTE_SINGLE ? CIP_NOT_SETTABLE : CIP_SERVICE_NOT_SUPPORTED;
        return;
    }
    if (!p.has_attribute) {
        a.general = CIP_PATH_SEGMENT_ERROR;
        return;
    }
    // The product name comes from its own hook, which keeps it out of the fixed offset table used
    // for the other attributes.
    if (p.attribute == 7) {
        a.len = h.identity_name != nullptr ? h.identity_name(a.data, a.room) : 0;
        if (a.len == 0) a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
        return;
    }
    // Attributes 1-6 are the fixed head of Get_Attributes_All.
    static constexpr u8 kOffset[] = {0, 0, 2, 4, 6, 8, 10};
    // Both tables are indexed by attribute number, with entry 0 as filler. Attribute 6 takes 4
    // bytes at offset 10 and so ends at byte 14, which is why fewer than 14 bytes from the hook
    // are refused below.
    static constexpr u8 kSize[] = {0, 2, 2, 2, 2, 2, 4};
    u8 all[64];
    const u16 n = h.identity_all != nullptr ? h.identity_all(all, sizeof all) : 0;
    // The range tests must stay ahead of the kSize lookup, which would otherwise index past the
    // table.
    if (p.attribute < 1 || p.attribute > 6 || n < 14 || a.room < kSize[p.attribute]) {
        a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
        return;
    }
    std::memcpy(a.data, all + kOffset[p.attribute], kSize[p.attribute]);
    a.len = kSize[p.attribute];
}

void message_router(const LogicalPath& p, u8 service, Answer& a) {
    if (p.instance == 0) return class_attributes(p, service, a);
    if (p.instance != 1) {
        a.general = CIP_OBJECT_DOES_NOT_EXIST;
        return;
    }
    if (service != SVC_GET_ATTRIBUTES_ALL) {
        a.general = CIP_SERVICE_NOT_SUPPORTED;
        return;
    }
    static constexpr u16 kClasses[] = {CLASS_IDENTITY,           CLASS_MESSAGE_ROUTER, CLASS_ASSEMBLY,
                                       CLASS_CONNECTION_MANAGER, CLASS_TCPIP,          CLASS_ETHERNET_LINK};
    Writer w(a.data, a.room);
    // The count goes first, then the class codes: six classes make 2 + 12 = 14 bytes. A class
    // added to the switch in route_request belongs in this list too.
    w.le<u16>(sizeof kClasses / sizeof kClasses[0]);
    for (u16 c : kClasses) w.le<u16>(c);
    a.len = static_cast<u16>(w.pos());
    if (!w.ok()) a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
}

void assembly(const LogicalPath& p, const EipsCipRequest& req, Answer& a) {
    if (p.instance == 0) return class_attributes(p, req.service, a);
    if (req.service != SVC_GET_ATTRIBUTE_SINGLE && req.service != SVC_SET_ATTRIBUTE_SINGLE) {
        a.general = CIP_SERVICE_NOT_SUPPORTED;
        return;
    }
    if (!p.has_attribute) {
        a.general = CIP_PATH_SEGMENT_ERROR;
        return;
    }
    u16 words = 0;
    // The cast keeps only the low 16 bits, so instance 0x10064 would look up instance 100; the
    // test against 0xFFFF below turns such a request away.
    u8* data = hooks().get_asm_ptr != nullptr ? hooks().get_asm_ptr(static_cast<u16>(p.instance), &words) : nullptr;
    // The configuration instance exists whatever the hook returned, but it reads as empty:
    // attribute 3 gives no bytes, attribute 4 gives 0, and a write ends as not settable.
    if (p.instance == kConfigInstance) {
        data = nullptr;
        words = 0;
    } else if (data == nullptr || p.instance > 0xFFFF) {
        a.general = CIP_OBJECT_DOES_NOT_EXIST;
        return;
    }
    const u16 bytes = static_cast<u16>(words * 2);
    if (req.service == SVC_GET_ATTRIBUTE_SINGLE) {
        if (p.attribute == 4) return put_u16(a, bytes);
        if (p.attribute != 3 || a.room < bytes) {
            a.general = CIP_ATTRIBUTE_NOT_SUPPORTED;
            return;
        }
        // The configuration instance leaves data null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (bytes != 0) std::memcpy(a.data, data, bytes);
        a.len = bytes;
        return;
    }
    // A write must pass every test in turn: data attribute, consumed instance, no active I/O
    // connection, exact length. Nothing is stored before the last one passes, so a refused write
    // leaves the assembly as it was.
    if (p.attribute != 3) {
        a.general = p.attribute == 4 ? CIP_NOT_SETTABLE : CIP_ATTRIBUTE_NOT_SUPPORTED;
    } else if (p.instance != kConsumedInstance) {
        a.general = CIP_NOT_SETTABLE;
    } else if (eips_iomsg_outputs_active(kConsumedInstance)) {
        a.general = CIP_DEVICE_STATE_CONFLICT;  // an I/O connection owns the data
    } else if (req.data_len < bytes) {
        a.general = CIP_NOT_ENOUGH_DATA;
    } else if (req.data_len > bytes) {
        a.general = CIP_TOO_MUCH_DATA;
    } else {
        std::memcpy(data, req.data, bytes);
        // Told after the copy, so the application finds the new bytes in place.
        if (hooks().asm_data_wrote != nullptr) hooks().asm_data_wrote(kConsumedInstance);
    }
}

using AttrGet = u8 (*)(u8 attribute, u8* out, u16 room, u16* len);
using AttrSet = u8 (*)(u8 attribute, const u8* data, u16 len);

// Serves both TCP/IP and Ethernet Link, which differ only in the hooks passed in. A null get
// answers attribute not supported, a null set not settable.
void attribute_object(const LogicalPath& p, const EipsCipRequest& req, AttrGet get, AttrSet set, Answer& a) {
    if (p.instance == 0) return class_attributes(p, req.service, a);
    if (p.instance != 1) {
        a.general = CIP_OBJECT_DOES_NOT_EXIST;
    } else if (req.service != SVC_GET_ATTRIBUTE_SINGLE && req.service != SVC_SET_ATTRIBUTE_SINGLE) {
        a.general = CIP_SERVICE_NOT_SUPPORTED;
    } else if (!p.has_attribute || p.attribute > 0xFF) {
        a.general = CIP_PATH_SEGMENT_ERROR;
    } else if (req.service == SVC_GET_ATTRIBUTE_SINGLE) {
        a.general = get != nullptr ? get(static_cast<u8>(p.attribute), a.data, a.room, &a.len)
                                   : u8{CIP_ATTRIBUTE_NOT_SUPPORTED};
        // A getter may have set the length before it failed.
        if (a.general != CIP_OK) a.len = 0;
    } else {
        a.general = set != nullptr ? set(static_cast<u8>(p.attribute), req.data, req.data_len) : u8{CIP_NOT_SETTABLE};
    }
}

// Connection Manager extended statuses of a route this device cannot follow.
enum : u16 {
    EXT_PORT_NOT_AVAILABLE = 0x0311,
    EXT_LINK_ADDRESS_NOT_VALID = 0x0312,
    EXT_INVALID_ROUTE_SEGMENT = 0x0315,
};

// 0 when the route path ends at this device: empty, or the backplane port's slot 0 (how common
// clients address a standalone adapter); otherwise why it does not.
u16 route_to_self(const u8* route, std::size_t bytes) {
    if (bytes == 0) return 0;
    constexpr u8 kPortSegmentMask = 0xE0;
    constexpr u8 kBackplane = 0x01;
    // The top three bits of a port segment are zero; any other segment type cannot start a route.
    if ((route[0] & kPortSegmentMask) != 0) return EXT_INVALID_ROUTE_SEGMENT;
    if ((route[0] & 0x0F) != kBackplane) return EXT_PORT_NOT_AVAILABLE;
    // Only the bytes 01 00 end here. 01 03 names another slot, and 01 00 01 00 goes a hop further;
    // both give the link address error.
    return bytes == 2 && route[0] == kBackplane && route[1] == 0 ? 0 : EXT_LINK_ADDRESS_NOT_VALID;
}

// Unconnected Send addressed to this device: the wrapped request's own reply answers it, as at the
// end of a route. A wrapper that is not whole, or a route elsewhere, gets the Unconnected Send's
// own error (a routing error with the route's size as the part not followed).
std::size_t unconnected_send(const RequestOrigin& origin, const u8* data, std::size_t len, u8* out, std::size_t room) {
    Reader r(data, len);
    r.skip(2);  // priority/time tick and time-out ticks: the request is answered at once
    const u16 size = r.le<u16>();
    const u8* wrapped = r.bytes(size);
    // A wrapped request of odd size is followed by a pad byte: size 7 occupies 8 bytes.
    if (size % 2 != 0) r.skip(1);
    const u8 route_words = r.le<u8>();
    r.skip(1);
    const u8* route = r.bytes(static_cast<std::size_t>(route_words) * 2);
    // The reads above are checked together here, before either pointer is used. Bytes left over
    // after the route are an error as well.
    if (!r.ok() || r.left() != 0) {
        const u8 general = r.ok() ? CIP_TOO_MUCH_DATA : CIP_NOT_ENOUGH_DATA;
        return write_reply_head(out, room, SVC_UNCONNECTED_SEND, general, nullptr, 0);
    }
    const u16 refused = route_to_self(route, static_cast<std::size_t>(route_words) * 2);
    // The reply carries the wrapped request's service code. A wrapped request may itself be an
    // Unconnected Send, but each level is shorter than the one around it, so the recursion ends.
    if (refused == 0) return route_request(origin, wrapped, size, out, room);
    const std::size_t head = write_reply_head(out, room, SVC_UNCONNECTED_SEND, CIP_CONNECTION_FAILURE, &refused, 1);
    // The size byte needs one more byte after the head; without room for it no reply is sent.
    if (head == 0 || head == room) return 0;
    out[head] = route_words;
    return head + 1;
}

}  // namespace

// Accepts class, instance and optional attribute, in that order and once each. The bytes 20 04 24
// 64 30 03 give class 4, instance 100, attribute 3. On false, out may hold the segments read so
// far.
bool parse_logical_path(const u8* path, std::size_t bytes, LogicalPath* out) {
    *out = LogicalPath{};
    Reader r(path, bytes);
    int stage = 0;  // 0 class next, 1 instance next, 2 attribute next, 3 done
    while (r.left() > 0) {
        const u8 seg = r.le<u8>();
        const u8 kind = seg & 0xFC;
        const u8 format = seg & 0x03;
        // Stage counts the segments taken, so a repeated, misplaced or fourth segment never
        // matches it.
        const int want = kind == 0x20 ? 0 : kind == 0x24 ? 1 : kind == 0x30 ? 2 : -1;
        if (want < 0 || want != stage) return false;
        u32 value = 0;
        if (format == 0) {
            value = r.le<u8>();
        } else if (format == 1) {
            r.le<u8>();  // pad
            // Wider values follow a pad byte and are little-endian: 21 00 F5 00 is class 0xF5. The
            // 32-bit form is taken for instances only, as class and attribute are kept in 16 bits.
            value = r.le<u16>();
        } else if (format == 2 && want == 1) {
            r.le<u8>();
            value = r.le<u32>();
        } else {
            return false;
        }
        if (!r.ok()) return false;
        if (want == 0) {
            out->cls = static_cast<u16>(value);
            out->has_class = true;
        } else if (want == 1) {
            out->instance = value;
            out->has_instance = true;
        } else {
            out->attribute = static_cast<u16>(value);
            out->has_attribute = true;
        }
        ++stage;
    }
    return out->has_class && out->has_instance;
}

// Returns the length of the head, 4 bytes plus 2 for each extended word, or 0 when it does not
// fit. The top bit of the service marks a reply: 0x0E becomes 0x8E.
std::size_t write_reply_head(u8* out, std::size_t room, u8 service, u8 general, const u16* extended, u8 ext_count) {
    Writer w(out, room);
    w.le<u8>(static_cast<u8>(service | 0x80));
    w.le<u8>(0);
    w.le<u8>(general);
    w.le<u8>(ext_count);
    for (u8 n = 0; n < ext_count; ++n) w.le<u16>(extended[n]);
    return w.ok() ? w.pos() : 0;
}

std::size_t route_request(const RequestOrigin& origin, const u8* req, std::size_t len, u8* out, std::size_t room) {
    if (room < kReplyHead + 2) return 0;
    Reader r(req, len);
    EipsCipRequest request;
    request.service = r.le<u8>();
    const u8 words = r.le<u8>();
    request.path = r.bytes(static_cast<std::size_t>(words) * 2);
    if (!r.ok()) {
        // No path of the length it announces: a path error, whatever the service.
        return write_reply_head(out, room, request.service, CIP_PATH_SEGMENT_ERROR, nullptr, 0);
    }
    request.path_bytes = static_cast<u16>(words * 2);
    request.data = r.here();
    request.data_len = static_cast<u16>(r.left());

    LogicalPath p;
    const bool parsed = parse_logical_path(request.path, request.path_bytes, &p);
    const EipsUserHooks& h = hooks();
    // The class is known only from a parsed path, so a vendor object is never asked about a path
    // that parse_logical_path refuses.
    const bool vendor = parsed && h.is_vendor_class != nullptr && h.is_vendor_class(p.cls);
    Answer a;
    // Data start at byte 6, past the 4-byte head and one possible extended word, because the
    // handler runs before it is known whether that word is needed.
    a.data = out + kReplyHead + 2;
    a.room = static_cast<u16>(room - kReplyHead - 2);
    if (vendor) {
        // The vendor object parses its own path; a path it refuses is a path error.
        EipsCipReply reply;
        reply.data = a.data;
        reply.data_room = a.room;
        if (h.proc_vend_spec_object == nullptr || h.proc_vend_spec_object(request, reply) < 0) {
            a.general = CIP_PATH_SEGMENT_ERROR;
        } else {
            a.general = reply.general;
            a.extended = reply.extended;
            a.has_extended = reply.has_extended;
            a.len = reply.general == CIP_OK ? reply.data_len : 0;
        }
    } else if (!parsed) {
        a.general = CIP_PATH_SEGMENT_ERROR;
    } else if (p.cls == CLASS_CONNECTION_MANAGER && p.instance == 1 && request.service == SVC_FORWARD_OPEN) {
        // This and the next two branches lay out their whole reply from the start of out, so they
        // bypass the common ending below.
        return forward_open(origin, request.data, request.data_len, out, room);
    } else if (p.cls == CLASS_CONNECTION_MANAGER && p.instance == 1 && request.service == SVC_FORWARD_CLOSE) {
        return forward_close(origin, request.data, request.data_len, out, room);
    } else if (p.cls == CLASS_CONNECTION_MANAGER && p.instance == 1 && request.service == SVC_UNCONNECTED_SEND) {
        return unconnected_send(origin, request.data, request.data_len, out, room);
    } else {
        switch (p.cls) {
            case CLASS_IDENTITY: identity(p, request, a); break;
            case CLASS_MESSAGE_ROUTER: message_router(p, request.service, a); break;
            case CLASS_ASSEMBLY: assembly(p, request, a); break;
            case CLASS_CONNECTION_MANAGER:
                if (p.instance == 0)
                    class_attributes(p, request.service, a);
                else
                    a.general = p.instance == 1 ? CIP_SERVICE_NOT_SUPPORTED : CIP_OBJECT_DOES_NOT_EXIST;
                break;
            case CLASS_TCPIP: attribute_object(p, request, h.tcpip_get, h.tcpip_set, a); break;
            case CLASS_ETHERNET_LINK: attribute_object(p, request, h.ethlink_get, h.ethlink_set, a); break;
            default: a.general = CIP_PATH_UNKNOWN; break;
        }
    }
    if (a.general != CIP_OK) a.len = 0;
    // The data were written after room for an extended status word; close the gap when there is none.
    const u8 ext_count = a.has_extended ? 1 : 0;
    const std::size_t head = write_reply_head(out, room, request.service, a.general, &a.extended, ext_count);
    if (head == 0) return 0;
    // Source and target overlap, hence memmove. With no extended word, 10 data bytes move from
    // offsets 6-15 to 4-13 and the reply is 14 bytes long.
    if (head != kReplyHead + 2 && a.len != 0) std::memmove(out + head, a.data, a.len);
    return head + a.len;
}

}  // namespace eip
