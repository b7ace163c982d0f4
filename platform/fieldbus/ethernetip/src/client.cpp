// Originator UCMM connections: a stream to a target's encapsulation port with a registered
// session, the unconnected requests sent by SendRRData, and their replies handed on by kind (the
// kind rides in the sender context, so a reply names what it answers).
#include <array>

#include "kit_internal.h"

namespace eip {
namespace {

// Keeps up to eight originated connections in g_clients, where a slot's index is the handle the
// application holds. Connecting opens a stream, sends RegisterSession and leaves the slot
// CONNECTING; the target's answer reaches client_on_message, which stores the session and makes
// the slot ESTABLISHED. From then on client_send wraps CIP requests and tags them with a kind, and
// dispatch uses the returned kind to pick the receiver. A lost stream leaves the slot taken but
// CLOSED until eipc_client_disconnect frees it.
constexpr std::size_t kClients = 8;
// Built requests may exceed one received message: 30 tag names with their data do.
constexpr std::size_t kClientRequestBytes = 1400;
constexpr u16 kRequestTimeout = 10;  // seconds, the target's own limit for a routed request

// The flag used is separate from socket because a slot outlives its stream: after a loss socket is
// -1 and session is 0, yet the handle still belongs to the application.
struct Client {
    bool used = false;
    int socket = -1;
    u32 address = 0;
    u32 session = 0;
    EipcUcmmState state = EIPC_UCMM_CLOSED;
};

std::array<Client, kClients> g_clients;

// The range check comes before the index, so a handle of 8 or more, EIPC_NO_HANDLE or a freed slot
// gives null.
Client* by_handle(u16 handle) { return handle < kClients && g_clients[handle].used ? &g_clients[handle] : nullptr; }

// Slots whose stream was lost stay used with socket -1, so a search for a negative socket must be
// ruled out or it would match one of them.
u16 handle_of(int socket) {
    for (std::size_t n = 0; n < kClients; ++n) {
        if (g_clients[n].used && socket >= 0 && g_clients[n].socket == socket) return static_cast<u16>(n);
    }
    return EIPC_NO_HANDLE;
}

// The new state is stored before the hook runs, so a hook that asks for the state sees the new
// one. Setting the same state again reports nothing.
void set_state(u16 handle, EipcUcmmState state) {
    Client& c = g_clients[handle];
    if (c.state == state) return;
    c.state = state;
    if (hooks().ucmm_state_changed != nullptr) hooks().ucmm_state_changed(handle, state);
}

// Sends one encapsulation message on the client's stream; false when the stream failed (and is
// then closed).
bool send_message(const Client& c, u16 command, ReplyKind kind, const u8* body, std::size_t len) {
    std::array<u8, kClientRequestBytes> out;
    // This bound also keeps both u16 casts below exact, since header and body together stay within
    // 1400 bytes.
    if (hooks().send_tcp == nullptr || kEncapHeader + len > out.size()) return false;
    const u8 context[8] = {kind, 0, 0, 0, 0, 0, 0, 0};
    Writer w(out.data(), out.size());
    encap_write_header(w, command, static_cast<u16>(len), c.session, 0, context);
    w.bytes(body, len);
    return w.ok() && hooks().send_tcp(c.socket, out.data(), static_cast<u16>(w.pos())) == 0;
}

// The CPF items of a SendRRData reply: its unconnected data and the socket address items.
bool parse_rr_reply(Reader& r, CipReply* reply, ReplyItems* items) {
    r.le<u32>();
    r.le<u16>();
    const u16 count = r.le<u16>();
    bool found = false;
    // The count comes from the target; a count larger than the items present ends the loop once
    // the reader runs out.
    for (u16 n = 0; n < count && r.ok(); ++n) {
        const u16 type = r.le<u16>();
        const u16 len = r.le<u16>();
        const u8* body = r.bytes(len);
        if (body == nullptr) return false;
        if (type == CPF_UNCONNECTED_DATA) {
            found = parse_cip_reply(body, len, reply);
        } else if ((type == CPF_SOCKADDR_O2T || type == CPF_SOCKADDR_T2O) && len == 16) {
            // Socket addresses are big-endian, unlike the little-endian items around them. Only
            // the port of the O2T item and the address of the T2O item are kept.
            Reader a(body, len);
            a.be<u16>();  // family
            const u16 port = a.be<u16>();
            const u32 address = a.be<u32>();
            if (type == CPF_SOCKADDR_O2T)
                items->o2t_port = port;
            else
                items->t2o_address = address;
        }
    }
    // A reply without a usable unconnected data item is a failure, and client_on_message then
    // closes the stream.
    return r.ok() && found;
}

// The pointers in reply lead into the received message, so a receiver must copy what it wants to
// keep after its call returns.
void dispatch(u16 handle, ReplyKind kind, const CipReply& reply, const ReplyItems& items) {
    switch (kind) {
        case KIND_UCMM:
            if (hooks().ucmm_response != nullptr) {
                EipcResponse response;
                response.general = reply.general;
                response.ext_count = reply.ext_count;
                response.extended = reply.extended;
                response.data = reply.data;
                response.data_len = reply.data_len;
                hooks().ucmm_response(handle, response);
            }
            break;
        case KIND_OPEN:
        case KIND_CLOSE: io_originator_reply(handle, kind, reply, items); break;
        case KIND_TAG_READ:
        case KIND_TAG_WRITE: tag_reply(handle, kind, reply); break;
    }
}

// Only asks the platform to close. The slot is updated when the close is reported back through
// client_on_close.
void close_client(Client& c) {
    if (c.socket >= 0 && hooks().tcp_close != nullptr) hooks().tcp_close(c.socket);
}

}  // namespace

// Reads service, a reserved byte, general status, the count of extended status words, those words,
// then data. For CE 00 01 01 00 01 the general status is 1, one extended word follows and data_len
// is 0. A CIP error status still parses as true.
bool parse_cip_reply(const u8* data, std::size_t len, CipReply* out) {
    Reader r(data, len);
    out->service = r.le<u8>();
    r.le<u8>();
    out->general = r.le<u8>();
    out->ext_count = r.le<u8>();
    out->extended = r.bytes(static_cast<std::size_t>(out->ext_count) * 2);
    // The high bit of the service marks a reply; a request sent back unchanged is refused here.
    if (!r.ok() || (out->service & 0x80) == 0) return false;
    out->data = r.here();
    out->data_len = static_cast<u16>(r.left());
    return true;
}

// The fixed path size of 2 holds because an 8-bit class and instance 1 take the short forms: class
// 6 gives 20 06 24 01, four bytes.
void write_request_head(Writer& w, u8 service, u8 class_id) {
    w.le<u8>(service);
    w.le<u8>(2);  // path words: an 8-bit class and instance
    write_logical_path(w, class_id, 1, nullptr);
}

void write_connection_manager_head(Writer& w, u8 service) {
    constexpr u8 kConnectionManagerClass = 0x06;
    constexpr u8 kPriorityTick = 0x0A;  // 1024 ms ticks
    // 14 ticks of 1024 ms make 14336 ms, about 14 seconds.
    constexpr u8 kTimeoutTicks = 0x0E;
    write_request_head(w, service, kConnectionManagerClass);
    w.le<u8>(kPriorityTick);
    w.le<u8>(kTimeoutTicks);
}

// Picks the shortest form for each number. The wide forms carry a zero pad byte, which keeps the
// path a whole number of 16-bit words: class 0x6B with instance 0x1234 gives 20 6B 25 00 34 12,
// three words.
void write_logical_path(Writer& w, u16 cls, u32 instance, const u16* attribute) {
    if (cls <= 0xFF) {
        w.le<u8>(0x20);
        w.le<u8>(static_cast<u8>(cls));
    } else {
        w.le<u8>(0x21);
        w.le<u8>(0);
        w.le<u16>(cls);
    }
    if (instance <= 0xFF) {
        w.le<u8>(0x24);
        w.le<u8>(static_cast<u8>(instance));
    } else if (instance <= 0xFFFF) {
        w.le<u8>(0x25);
        w.le<u8>(0);
        w.le<u16>(static_cast<u16>(instance));
    } else {
        w.le<u8>(0x26);
        w.le<u8>(0);
        w.le<u32>(instance);
    }
    if (attribute == nullptr) return;
    if (*attribute <= 0xFF) {
        w.le<u8>(0x30);
        w.le<u8>(static_cast<u8>(*attribute));
    } else {
        w.le<u8>(0x31);
        w.le<u8>(0);
        w.le<u16>(*attribute);
    }
}

// Forgets the slots without closing sockets or reporting a state change.
void clients_reset() { g_clients = {}; }

bool client_owns(int socket) { return handle_of(socket) != EIPC_NO_HANDLE; }

// Takes one whole message, already framed by eips_rtasys_onTCPData.
void client_on_message(int socket, const u8* msg, std::size_t len) {
    const u16 handle = handle_of(socket);
    if (handle == EIPC_NO_HANDLE) return;
    Client& c = g_clients[handle];
    Reader r(msg, len);
    const u16 command = r.le<u16>();
    r.le<u16>();
    const u32 session = r.le<u32>();
    const u32 status = r.le<u32>();
    const u8* context = r.bytes(8);
    r.le<u32>();
    if (!r.ok()) return;
    if (command == ENCAP_REGISTER_SESSION) {
        // A registration answer counts only while CONNECTING, and session 0 stands for none.
        // Anything else, a second answer included, closes the stream.
        if (status != ENCAP_OK || session == 0 || c.state != EIPC_UCMM_CONNECTING) return close_client(c);
        c.session = session;
        return set_state(handle, EIPC_UCMM_ESTABLISHED);
    }
    if (command != ENCAP_SEND_RR_DATA || c.state != EIPC_UCMM_ESTABLISHED) return;
    CipReply reply;
    ReplyItems items;
    // A target that cannot answer in the format has lost the session for us.
    if (status != ENCAP_OK || session != c.session || !parse_rr_reply(r, &reply, &items)) return close_client(c);
    // The kind comes back from the target, so its range is checked before the cast; an unknown
    // kind is dropped and the stream stays open.
    const u8 kind = context[0];
    if (kind >= KIND_UCMM && kind <= KIND_TAG_WRITE) dispatch(handle, static_cast<ReplyKind>(kind), reply, items);
}

// After eipc_client_disconnect the slot is already empty, so the search finds nothing and no state
// change is reported.
void client_on_close(int socket) {
    const u16 handle = handle_of(socket);
    if (handle == EIPC_NO_HANDLE) return;
    g_clients[handle].socket = -1;
    g_clients[handle].session = 0;
    io_originator_lost(handle);
    set_state(handle, EIPC_UCMM_CLOSED);
}

EipcSendResult client_send(u16 handle, ReplyKind kind, const u8* cip, std::size_t len) {
    const Client* c = by_handle(handle);
    if (c == nullptr || c->state != EIPC_UCMM_ESTABLISHED) return EIPC_LOST;
    std::array<u8, kClientRequestBytes> body;
    // Room for the encapsulation header is held back so that send_message can add it. With 24
    // bytes of header and 16 of items, the CIP request may be up to 1360 bytes.
    Writer w(body.data(), body.size() - kEncapHeader);
    w.le<u32>(0);  // interface handle
    w.le<u16>(kRequestTimeout);
    w.le<u16>(2);
    w.le<u16>(CPF_NULL);
    w.le<u16>(0);
    w.le<u16>(CPF_UNCONNECTED_DATA);
    w.le<u16>(static_cast<u16>(len));
    w.bytes(cip, len);
    // EIPC_REFUSED means the request did not fit and nothing was sent; EIPC_LOST means there is no
    // usable session.
    if (!w.ok()) return EIPC_REFUSED;
    return send_message(*c, ENCAP_SEND_RR_DATA, kind, body.data(), w.pos()) ? EIPC_SENT : EIPC_LOST;
}

u32 client_address(u16 handle) {
    const Client* c = by_handle(handle);
    return c != nullptr ? c->address : 0;
}

}  // namespace eip

using namespace eip;

// A returned handle means only that RegisterSession was sent. Requests get EIPC_LOST until the
// target answers and the state becomes ESTABLISHED.
u16 eipc_client_connectToServer(u32 address) {
    u16 handle = EIPC_NO_HANDLE;
    for (std::size_t n = 0; n < kClients && handle == EIPC_NO_HANDLE; ++n) {
        if (!g_clients[n].used) handle = static_cast<u16>(n);
    }
    if (handle == EIPC_NO_HANDLE || address == 0 || hooks().connect == nullptr) return EIPC_NO_HANDLE;
    const int socket = hooks().connect(address);
    if (socket < 0) return EIPC_NO_HANDLE;
    // Replies need a stream slot to be framed in, and those slots are shared with accepted
    // connections, so this can fail while a client slot is free.
    if (!stream_attach(socket)) {
        if (hooks().tcp_close != nullptr) hooks().tcp_close(socket);
        return EIPC_NO_HANDLE;
    }
    Client c;
    c.socket = socket;
    c.address = address;
    c.state = EIPC_UCMM_CONNECTING;
    u8 body[4];
    store_le<u16>(body, 1);  // protocol version
    store_le<u16>(body + 2, 0);
    // A failed send has closed the stream already.
    if (!send_message(c, ENCAP_REGISTER_SESSION, KIND_UCMM, body, sizeof body)) return EIPC_NO_HANDLE;
    // The slot is taken only after the send succeeded, so the failure returns above leave it free.
    c.used = true;
    g_clients[handle] = c;
    return handle;
}

void eipc_client_disconnect(u16 handle) {
    Client* c = by_handle(handle);
    if (c == nullptr) return;
    // The socket is saved because the slot is wiped before the close.
    const int socket = c->socket;
    io_originator_lost(handle);
    *c = Client{};  // freed first: the close below reports nothing for it
    if (socket >= 0 && hooks().tcp_close != nullptr) hooks().tcp_close(socket);
}

u8 eipc_client_getUCMMState(u16 handle) {
    const Client* c = by_handle(handle);
    return c != nullptr ? c->state : EIPC_UCMM_CLOSED;
}

EipcSendResult eipc_client_sendUCMMRequest(u16 handle, const EipcRequest& req) {
    std::array<u8, kClientRequestBytes> cip;
    Writer w(cip.data(), cip.size());
    w.le<u8>(req.service);
    // The path size comes before the path but is known only after it, so its byte is reserved and
    // filled in later. Class 1, instance 1, attribute 7 gives 20 01 24 01 30 07, so the byte
    // becomes 3.
    u8* words = w.take(1);
    const std::size_t path_at = w.pos();
    write_logical_path(w, req.cls, req.instance, req.has_attribute ? &req.attribute : nullptr);
    if (words == nullptr) return EIPC_REFUSED;
    *words = static_cast<u8>((w.pos() - path_at) / 2);
    w.bytes(req.data, req.data_len);
    if (!w.ok()) return EIPC_REFUSED;
    return client_send(handle, KIND_UCMM, cip.data(), w.pos());
}
