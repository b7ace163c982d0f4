// Encapsulation: framing of the TCP streams, the session commands, the UDP list commands and the
// unconnected request carried by SendRRData.
#include <array>
#include <cstring>

#include "kit_internal.h"
#include "wire.h"

namespace eip {
namespace {

// Cuts incoming TCP bytes into whole encapsulation messages and answers them. Each connection has
// a slot in g_streams that collects bytes until a message is complete; the message then goes to
// client_on_message if this side opened the socket, or to process, which builds the reply. UDP
// datagrams go to process directly, without a slot or session. eips_rtasys_init must run first,
// because it installs the hooks and configuration that the other sources read through hooks() and
// config(), and eips_rtasys_process then moves time forward.
constexpr std::size_t kStreams = 8;
constexpr u16 kProtocolVersion = 1;
// ListServices: CIP over TCP (bit 5) and class 0/1 I/O over UDP (bit 8).
constexpr u16 kServiceFlags = 0x0120;

// A socket of -1 marks a free slot and session 0 an unregistered one. The first have bytes of buf
// are received but not yet handled, with a message header at the start.
struct Stream {
    int socket = -1;
    u32 session = 0;
    std::size_t have = 0;
    std::array<u8, kBufferBytes> buf{};
};

EipsUserHooks g_hooks;
EipsKitConfig g_config;
std::array<Stream, kStreams> g_streams;
// Not reset by eips_rtasys_init, so sessions handed out after a second init differ from the
// earlier ones until the count wraps.
u32 g_session_serial = 0;

// Free slots hold -1, so a negative socket must not match.
Stream* find(int socket) {
    for (Stream& s : g_streams) {
        if (s.socket == socket && socket >= 0) return &s;
    }
    return nullptr;
}

// A socket that already has a slot gets it back with its session and buffered bytes intact, so
// accept, connect and data events may each call this. Null means all slots are taken.
Stream* attach(int socket) {
    if (Stream* s = find(socket)) return s;
    for (Stream& s : g_streams) {
        if (s.socket < 0) {
            s = Stream{};
            s.socket = socket;
            return &s;
        }
    }
    return nullptr;
}

// The CPF items of SendRRData: the null address, the unconnected data and optional socket
// address items. False when the list does not have that shape or overruns the message.
struct RrItems {
    const u8* data = nullptr;
    u16 len = 0;
    u16 t2o_port = 0;
};

// The order is strict for the first two items: an empty null address, then the unconnected data.
// Later items may be of any type, and only the port of a 16-byte T2O socket address is used.
bool parse_rr(Reader& r, RrItems* items) {
    r.le<u32>();  // interface handle
    r.le<u16>();  // time-out
    const u16 count = r.le<u16>();
    if (!r.ok() || count < 2) return false;
    bool address = false;
    for (u16 n = 0; n < count; ++n) {
        const u16 type = r.le<u16>();
        const u16 len = r.le<u16>();
        const u8* body = r.bytes(len);
        if (!r.ok()) return false;
        if (n == 0) {
            if (type != CPF_NULL || len != 0) return false;
            address = true;
        } else if (n == 1) {
            if (type != CPF_UNCONNECTED_DATA) return false;
            items->data = body;
            items->len = len;
        } else if (type == CPF_SOCKADDR_T2O && len == 16) {
            Reader a(body, len);
            a.be<u16>();  // family
            items->t2o_port = a.be<u16>();
        }
    }
    return address && items->data != nullptr;
}

// Returns the body length, or 0 when the request is malformed or gets no reply, which process
// turns into ENCAP_INCORRECT_DATA.
std::size_t send_rr(int socket, Reader& r, Writer& w) {
    RrItems items;
    if (!parse_rr(r, &items)) return 0;
    RequestOrigin origin;
    origin.socket = socket;
    origin.peer = g_hooks.peer_address != nullptr ? g_hooks.peer_address(socket) : 0;
    origin.t2o_port = items.t2o_port;
    w.le<u32>(0);
    w.le<u16>(0);
    w.le<u16>(2);
    w.le<u16>(CPF_NULL);
    w.le<u16>(0);
    w.le<u16>(CPF_UNCONNECTED_DATA);
    // The item length is known only after routing, so its two bytes are reserved here.
    // route_request writes straight into the output behind them and take(n) then claims those
    // bytes: a 6-byte reply makes a body of 16 + 6 = 22.
    u8* len_at = w.take(2);
    if (len_at == nullptr) return 0;
    const std::size_t n = route_request(origin, items.data, items.len, w.at(w.pos()), w.left());
    if (n == 0 || w.take(n) == nullptr) return 0;
    store_le<u16>(len_at, static_cast<u16>(n));
    return w.pos();
}

std::size_t list_services(Writer& w) {
    static constexpr char kName[16] = "Communications";
    w.le<u16>(1);
    w.le<u16>(CPF_SERVICES);
    // The item length covers version, flags and name: 2 + 2 + 16 = 20. The array pads the
    // 14-letter name with zeros.
    w.le<u16>(20);
    w.le<u16>(kProtocolVersion);
    w.le<u16>(kServiceFlags);
    w.bytes(reinterpret_cast<const u8*>(kName), sizeof kName);
    return w.ok() ? w.pos() : 0;
}

std::size_t list_identity(Writer& w) {
    w.le<u16>(1);
    if (g_hooks.list_identity == nullptr) return 0;
    // Nothing but the item count is written here, so the hook has to supply the whole item, its
    // type and length included. Returning 0 means failure.
    const u16 n = g_hooks.list_identity(w.at(w.pos()), static_cast<u16>(w.left()));
    if (n == 0 || w.take(n) == nullptr) return 0;
    return w.pos();
}

// One message; tcp says whether it came on a stream (sessions and SendRRData are stream-only).
int process(bool tcp, int socket, const u8* data, std::size_t len, u8* out, std::size_t room) {
    // A negative result tells a stream's caller to close the connection, 0 means there is nothing
    // to send, and a positive one is the reply length.
    if (len < kEncapHeader || room < kEncapHeader) return -1;
    Reader r(data, len);
    const u16 command = r.le<u16>();
    const u16 length = r.le<u16>();
    u32 session = r.le<u32>();
    r.le<u32>();  // status
    const u8* context = r.bytes(8);
    r.le<u32>();  // options
    // The announced length must match exactly. Stream messages are cut to it beforehand, so this
    // matters for datagrams and direct calls.
    if (kEncapHeader + length != len) return -1;
    // The body is written first, behind a gap for the header, because the header needs the final
    // length and status.
    Writer body(out + kEncapHeader, room - kEncapHeader);
    u32 status = ENCAP_OK;
    Stream* stream = tcp ? find(socket) : nullptr;
    switch (command) {
        case ENCAP_NOP: return 0;
        case ENCAP_LIST_SERVICES:
            if (list_services(body) == 0) status = ENCAP_INCORRECT_DATA;
            break;
        case ENCAP_LIST_IDENTITY:
            if (length != 0) {
                status = ENCAP_INVALID_LENGTH;
            } else if (list_identity(body) == 0) {
                status = ENCAP_INCORRECT_DATA;
            }
            break;
        case ENCAP_LIST_INTERFACES: body.le<u16>(0); break;
        case ENCAP_REGISTER_SESSION: {
            if (!tcp) return 0;
            // Both fields are read before the length is checked, but a body that is not 4 bytes
            // leaves the case before they are used.
            const u16 version = r.le<u16>();
            const u16 options = r.le<u16>();
            if (length != 4) {
                status = ENCAP_INVALID_LENGTH;
                break;
            }
            body.le<u16>(kProtocolVersion);
            body.le<u16>(options);
            if (version != kProtocolVersion || options != 0) {
                status = ENCAP_UNSUPPORTED_PROTOCOL;
            } else if (stream == nullptr || stream->session != 0) {
                status = ENCAP_INVALID_COMMAND;
            } else {
                // The low byte is the slot number plus one, so a session is never 0, even when the
                // serial wraps. The first registration in slot 0 gives 0x101; a second one in slot
                // 2 gives 0x203.
                stream->session = (++g_session_serial << 8) | static_cast<u32>(stream - g_streams.data() + 1);
                session = stream->session;
            }
            break;
        }
        // On a stream the command is answered by closing the connection, not by a reply.
        case ENCAP_UNREGISTER_SESSION: return tcp ? -1 : 0;
        case ENCAP_SEND_RR_DATA:
            if (!tcp) return 0;
            // The session must be the one given to this very stream; one registered on another
            // connection is refused.
            if (stream == nullptr || stream->session == 0 || session != stream->session) {
                status = ENCAP_INVALID_SESSION;
            } else if (send_rr(socket, r, body) == 0) {
                status = ENCAP_INCORRECT_DATA;
            }
            break;
        case ENCAP_SEND_UNIT_DATA:
            // No connected explicit messaging: nothing to answer.
            return 0;
        default:
            if (!tcp) return 0;
            status = ENCAP_INVALID_COMMAND;
            break;
    }
    // An error reply carries the header alone, whatever was already written to the body.
    const std::size_t body_len = status == ENCAP_OK ? body.pos() : 0;
    if (command == ENCAP_REGISTER_SESSION && status == ENCAP_UNSUPPORTED_PROTOCOL) {
        // The reply names the version the target speaks.
        Writer w(out, room);
        // The exception to empty error bodies: the version and options written above already lie
        // behind the header, so announcing 4 bytes is enough to send them.
        encap_write_header(w, command, 4, 0, status, context);
        return static_cast<int>(w.pos() + 4);
    }
    Writer w(out, room);
    encap_write_header(w, command, static_cast<u16>(body_len), session, status, context);
    return static_cast<int>(kEncapHeader + body_len);
}

// The slot is emptied before the hook runs, so a close event raised from inside the hook finds no
// stream. A client slot for the same socket is left to client_on_close.
void close_stream(Stream* s) {
    const int socket = s->socket;
    *s = Stream{};
    if (g_hooks.tcp_close != nullptr) g_hooks.tcp_close(socket);
}

}  // namespace

const EipsUserHooks& hooks() { return g_hooks; }
const EipsKitConfig& config() { return g_config; }

// Writes 24 bytes. The length counts only the body after them, and context must point to 8
// readable bytes.
void encap_write_header(Writer& w, u16 command, u16 length, u32 session, u32 status, const u8* context) {
    w.le<u16>(command);
    w.le<u16>(length);
    w.le<u32>(session);
    w.le<u32>(status);
    w.bytes(context, 8);
    w.le<u32>(0);
}

bool stream_attach(int socket) { return attach(socket) != nullptr; }

}  // namespace eip

using namespace eip;

// Hooks and configuration are stored first so that the resets can use them, and the application's
// init hooks run last, so connections they open are not wiped by clients_reset. Sockets from an
// earlier run are not closed here.
void eips_rtasys_init(const EipsUserHooks& h, const EipsKitConfig& config) {
    g_hooks = h;
    g_config = config;
    g_streams = {};
    io_target_reset();
    timers_reset();
    clients_reset();
    io_originator_reset();
    if (g_hooks.ns_led != nullptr) g_hooks.ns_led(LED_NO_CONNECTION);
    if (g_hooks.userobj_init != nullptr) g_hooks.userobj_init();
    if (g_hooks.client_init != nullptr) g_hooks.client_init();
}

// The application hooks run last, after the connections and timers have been given the elapsed
// time.
void eips_rtasys_process(u32 elapsed_ms) {
    io_target_process(elapsed_ms);
    io_originator_process(elapsed_ms);
    timers_advance(elapsed_ms);
    if (g_hooks.userobj_process != nullptr) g_hooks.userobj_process();
    if (g_hooks.client_process != nullptr) g_hooks.client_process();
}

// Expects exactly one whole message and leaves the stream open on a negative result.
// RegisterSession succeeds only if the socket already has a slot.
int eips_encap_process(int socket, const u8* data, std::size_t len, u8* reply, std::size_t room) {
    return process(true, socket, data, len, reply, room);
}

void eips_rtasys_onTCPAccept(int socket) {
    if (attach(socket) == nullptr && g_hooks.tcp_close != nullptr) g_hooks.tcp_close(socket);
}

void eips_rtasys_onTCPData(int socket, const u8* data, std::size_t len) {
    Stream* s = attach(socket);
    if (s == nullptr) return;
    while (len > 0) {
        // There is room on each pass: the inner loop leaves either less than a header or an
        // unfinished message that fits the buffer.
        const std::size_t n = std::min(len, s->buf.size() - s->have);
        std::memcpy(s->buf.data() + s->have, data, n);
        s->have += n;
        data += n;
        len -= n;
        // Every whole message in the buffer; a header announcing more than the buffer holds
        // cannot be framed and ends the connection.
        while (s->have >= kEncapHeader) {
            const std::size_t total = kEncapHeader + load_le<u16>(s->buf.data() + 2);
            if (total > s->buf.size()) {
                close_stream(s);
                return;
            }
            if (s->have < total) break;
            // The message is copied out because the buffer is shifted, and the slot may be cleared
            // while the message is handled. If 38 bytes arrive and the first message is 24 + 4 =
            // 28 long, 10 stay at the front for the next pass.
            std::array<u8, kBufferBytes> msg;
            std::memcpy(msg.data(), s->buf.data(), total);
            std::memmove(s->buf.data(), s->buf.data() + total, s->have - total);
            s->have -= total;
            if (client_owns(socket)) {
                // Replies on an originated stream; a reply may close it.
                client_on_message(socket, msg.data(), total);
                // If the slot was cleared or given to another socket, s no longer belongs to this
                // connection, and the remaining input is dropped.
                if (find(socket) != s) return;
                continue;
            }
            std::array<u8, kBufferBytes> reply;
            const int r = process(true, socket, msg.data(), total, reply.data(), reply.size());
            if (r < 0) {
                close_stream(s);
                return;
            }
            if (r > 0 && g_hooks.send_tcp != nullptr) g_hooks.send_tcp(socket, reply.data(), static_cast<u16>(r));
            if (find(socket) != s) return;  // the send failed and closed it
        }
    }
}

// Either lookup may find nothing: an accepted socket has no client slot, and a stream closed from
// this side has already been cleared.
void eips_rtasys_onTCPClose(int socket) {
    if (Stream* s = find(socket)) *s = Stream{};
    client_on_close(socket);
}

void eips_rtasys_onUDPData(u32 address, u16 port, const u8* data, std::size_t len) {
    std::array<u8, kBufferBytes> reply;
    // With no stream, the session commands get no answer, and a negative result just means that no
    // datagram is sent.
    const int r = process(false, -1, data, len, reply.data(), reply.size());
    if (r > 0 && g_hooks.send_udp != nullptr) g_hooks.send_udp(address, port, reply.data(), static_cast<u16>(r));
}

void eips_rtasys_onUDPBroadcastData(u32 address, u16 port, const u8* data, std::size_t len) {
    eips_rtasys_onUDPData(address, port, data, len);
}

void eips_rtasys_onIOData(u32 address, u16, const u8* data, std::size_t len) {
    // The target side sees the data first; the originator side gets it only when the target does
    // not claim it.
    if (!io_target_on_data(address, data, len)) io_originator_on_data(address, data, len);
}

// An originated stream is framed like an accepted one.
void eips_rtasys_onTCPConnect(int socket) { attach(socket); }

// Sends complete at once on this stack: nothing waits for them.
void eips_rtasys_onTCPSent(int) {}
