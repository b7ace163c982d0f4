/*
 * Writes and reads single parameters over a Modbus TCP connection to the slave, on behalf of the
 * web sessions. A write is checked, built into a frame and then either exchanged at once or queued
 * as owed, to be sent and answered between the web's replies. Every exchange first settles what is
 * still owed on its connection, because replies are matched to requests by their order alone. A
 * failed send or an incomplete reply closes the connection and sets the caller's socket to -1, so
 * that a late reply cannot be taken for the next one's.
 */
#include "qv_web/web_cisp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "access/own_bridges.h"
#include "base/be.h"
#include "kernel/kernel.h"
#include "model/data_types.h"
#include "net/socket_wait.h"
#include "param/param_access.h"
#include "slave/net_settings.h"
#include "web_internal.h"

namespace {

using qv_web::kReplyMax;
constexpr u8 kWriteByCisp = 107;
constexpr u8 kReadByCisp = 104;
// The part of a reply before its unit byte; its last two bytes tell how many follow.
constexpr u32 kHeader = 6;
constexpr int kReplySeconds = 5;
constexpr u8 kMaxTextRegisters = 121;  // the slave refuses a length field above 254

// With the unit setting off, 255 is sent, the customary Modbus TCP value when no unit is
// addressed.
u8 unitId() { return netGetUnitIDEnable() != 0 ? netGetUnitID() : 255; }

struct WriteFrame {
    u8 bytes[15 + 2 * kMaxTextRegisters];
    u32 length = 0;
};

// A write whose answer does not matter leaves after the web's replies of the round and its reply
// is read once it came, so that no reply waits for the slave: at most one per connection, sent and
// answered before anything else is asked on it.
struct OwedWrite {
    // Points at the owner's socket variable, which serves as the key of the entry and is set to -1
    // on failure. It has to outlive the entry; close_modbus removes the entry and is the way to
    // end a connection.
    int* socket;
    WriteFrame frame;
    bool sent = false;
    u32 deadline = 0;  // for the reply, once sent
};
std::vector<OwedWrite> g_owed;

void forgetOwed(const int* socket) {
    std::erase_if(g_owed, [socket](const OwedWrite& o) { return o.socket == socket; });
}

// The web task's own wait while it serves: one wait made once, not one per reply.
net::SocketWait* g_taskWait = nullptr;
TASK_ID g_taskWaitOwner = 0;

// The shared wait belongs to the task that made it, so any other task gets a wait of its own for
// the call.
net::SocketReady waitForReply(int socket, int ticks) {
    if (g_taskWait != nullptr && taskIdSelf() == g_taskWaitOwner) return g_taskWait->wait(socket, POLLIN, ticks);
    return net::waitForSocket(socket, POLLIN, ticks);
}

// Reads exactly length bytes, waiting for them until the deadline tick (bytes already here are
// taken after it too: an owed reply may be read long after it came).
bool readExactly(int socket, u8* buffer, u32 length, u32 deadline) {
    u32 got = 0;
    while (got < length) {
        const ssize_t n = ::recv(socket, buffer + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<u32>(n);
            continue;
        }
        // A result of 0 means that the slave closed the connection. The errors let through only
        // mean that nothing has arrived yet or that the call was interrupted.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        // The signed difference stays right when the tick counter wraps.
        const i32 left = static_cast<i32>(deadline - tickGet());
        if (left <= 0 || waitForReply(socket, left) != net::SocketReady::Ready) return false;
    }
    return true;
}

// One whole reply before the deadline; on failure the socket is closed and -1.
bool readReply(int* socket, u8* reply, u32* replyLength, u32 deadline) {
    if (!readExactly(*socket, reply, kHeader, deadline)) {
        qv_web::close_modbus(socket);
        return false;
    }
    const u16 rest = load_be<u16>(reply + 4);
    // At least 2 bytes must follow, unit and function code, so callers can read reply[7] without
    // checking the length. The upper bound keeps the read within the caller's buffer of kReplyMax
    // bytes.
    if (rest < 2 || rest > kReplyMax - kHeader || !readExactly(*socket, reply + kHeader, rest, deadline)) {
        qv_web::close_modbus(socket);
        return false;
    }
    *replyLength = kHeader + rest;
    return true;
}

u32 replyDeadline() { return tickGet() + static_cast<u32>(kReplySeconds * sysClkRateGet()); }

// A part of a frame sent counts as failure too: the slave would take the next frame for the rest
// of this one.
bool sendFrame(int* socket, const u8* frame, u32 length) {
    if (::send(*socket, frame, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) return true;
    qv_web::close_modbus(socket);
    return false;
}

// The five seconds run from the sending, not from when the write was queued. On failure the entry
// may already have been erased by the closing of the socket, so it is not touched again.
bool sendOwed(OwedWrite* owed) {
    if (!sendFrame(owed->socket, owed->frame.bytes, owed->frame.length)) return false;
    owed->sent = true;
    owed->deadline = replyDeadline();
    return true;
}

// Sends the write still owed on the socket, if any, and reads its reply; false when that failed
// (the socket is closed).
bool settle(int* socket) {
    const auto owed =
        std::find_if(g_owed.begin(), g_owed.end(), [socket](const OwedWrite& o) { return o.socket == socket; });
    if (owed == g_owed.end()) return true;
    // Copied and erased first, because a failure below closes the socket, which erases the entries
    // for it and would leave the iterator dangling.
    OwedWrite write = *owed;
    g_owed.erase(owed);
    if (!write.sent && !sendOwed(&write)) return false;
    u8 reply[kReplyMax];
    u32 replyLength = 0;
    return readReply(socket, reply, &replyLength, write.deadline);
}

u16 textLength(const u16* text) {
    u16 n = 0;
    while (text[n] != 0 && n < 0xFFFF) ++n;
    return n;
}

}  // namespace

// The frame buffer must have room for 15 bytes plus two per register. A 32-bit value takes two
// registers, high half first: 1.0f is 0x3F80, 0x0000, which makes a length field of 13 and a frame
// of 19 bytes. False means a type without a wire form or a text that is too long.
bool qv_web::build_cisp_frame(CISP cisp, u8 type, const void* value, u8 unit, u8* frame, u32* length) {
    std::vector<u16> regs;
    switch (type) {
        case PT_BIT:
        case PT_U8:
        // These types are read as one byte, so value must point at a u8, not at an int.
        case PT_EDGE: regs.push_back(*static_cast<const u8*>(value)); break;
        case PT_I16: regs.push_back(static_cast<u16>(*static_cast<const i16*>(value))); break;
        case PT_TIME32:
        case PT_F32:
        case PT_F32_STATUS:
        case PT_I32:
        case PT_CISP: {
            u32 bits = 0;
            std::memcpy(&bits, value, sizeof bits);
            regs.push_back(static_cast<u16>(bits >> 16));
            regs.push_back(static_cast<u16>(bits));
            break;
        }
        case PT_STRING: {
            const auto* text = static_cast<const u16*>(value);
            const u16 n = textLength(text);
            // The terminator is sent as well and takes a register, so 120 characters are the most
            // that pass.
            if (n + 1u > kMaxTextRegisters) return false;
            regs.assign(text, text + n);
            regs.push_back(0);
            break;
        }
        default: return false;
    }
    const u32 n = static_cast<u32>(regs.size());
    // The transaction number is 0 in every frame, so it cannot tell replies apart; hence the rule
    // of one open request per connection.
    store_be<u16>(frame + 0, 0);
    store_be<u16>(frame + 2, 0);
    // Counts what follows this field: unit, function, four bytes of CISP, the register count and
    // the byte count make 9, then the registers.
    store_be<u16>(frame + 4, static_cast<u16>(9 + 2 * n));
    frame[6] = unit;
    frame[7] = kWriteByCisp;
    store_be<u32>(frame + 8, cisp);
    store_be<u16>(frame + 12, static_cast<u16>(n));
    frame[14] = static_cast<u8>(2 * n);
    for (u32 i = 0; i < n; ++i) store_be<u16>(frame + 15 + 2 * i, regs[i]);
    *length = 15 + 2 * n;
    return true;
}

namespace {

// The write's frame, or the result that refuses it before anything is sent.
u8 writeFrame(CISP cisp, u8 type, const void* value, const int* socket, WriteFrame* frame) {
    // One result covers every missing argument: no connection, no parameter or no value.
    if (socket == nullptr || *socket == -1 || cisp == 0xFFFFFFFFu || value == nullptr) return WEB_CISP_NO_SOCKET;
    if (PA_Get_Type(cisp) != type) return WEB_CISP_WRONG_TYPE;
    if (type == PT_STRING) {
        const u8* high = PA_Get_High_Limit(cisp);
        const u16 n = textLength(static_cast<const u16*>(value));
        // The limit includes the terminator: with a limit of 20, 19 units pass and 20 are refused.
        if (high == nullptr || n + 1u > *high) return WEB_CISP_TOO_LONG;
    }
    if (!qv_web::build_cisp_frame(cisp, type, value, unitId(), frame->bytes, &frame->length)) {
        return type == PT_STRING ? WEB_CISP_TOO_LONG : WEB_CISP_NO_FORM;
    }
    return WEB_CISP_OK;
}

}  // namespace

// Sends the write and waits for its reply, after any write still owed on the socket. When
// WEB_CISP_SHORT comes from a failed exchange, the socket is closed and *socket is -1.
u8 Web_CISP_write(CISP cisp, u8 type, const void* value, int* socket) {
    WriteFrame frame;
    if (const u8 refused = writeFrame(cisp, type, value, socket, &frame); refused != WEB_CISP_OK) return refused;
    u8 reply[kReplyMax];
    u32 replyLength = 0;
    if (!qv_web::modbus_exchange(socket, frame.bytes, frame.length, reply, &replyLength)) return WEB_CISP_SHORT;
    // The slave marks a refusal by setting the top bit of the function code, 0x6B becoming 0xEB,
    // and the byte after it is the reason. That byte is returned as the result.
    if ((reply[7] & 0x80) != 0) return replyLength >= 9 ? reply[8] : static_cast<u8>(WEB_CISP_SHORT);
    return WEB_CISP_OK;
}

qv_web::TaskExchangeWait::TaskExchangeWait() {
    // When the wait could not be set up, nothing is registered and each reply gets a wait of its
    // own.
    if (wait_.usable()) {
        g_taskWait = &wait_;
        g_taskWaitOwner = taskIdSelf();
    }
}

qv_web::TaskExchangeWait::~TaskExchangeWait() {
    // Clears the pointer only if it is still this object's, so that a wait registered later is
    // kept.
    if (g_taskWait == &wait_) g_taskWait = nullptr;
}

// WEB_CISP_OK means queued, not done. The value is copied into the frame, so the caller's variable
// may go at once. An earlier write still owed on the socket is settled first, which can wait for
// its reply.
u8 qv_web::post_cisp_write(CISP cisp, u8 type, const void* value, int* socket) {
    WriteFrame frame;
    if (const u8 refused = writeFrame(cisp, type, value, socket, &frame); refused != WEB_CISP_OK) return refused;
    if (!settle(socket)) return WEB_CISP_SHORT;
    g_owed.push_back({socket, frame});
    return WEB_CISP_OK;
}

// To be called once a round: a write sent in one call has its reply read in a later one, when it
// has arrived, so an absent reply holds nothing up here.
void qv_web::settle_owed_writes() {
    // The sockets are gathered first because settling and failed sends erase entries from the list
    // being walked. For the same reason each unsent entry is looked up again below.
    std::vector<int*> unsent, answered;
    for (const OwedWrite& o : g_owed) {
        if (!o.sent) unsent.push_back(o.socket);
        if (o.sent && waitForReply(*o.socket, NO_WAIT) == net::SocketReady::Ready) answered.push_back(o.socket);
    }
    for (int* socket : answered) settle(socket);
    for (int* socket : unsent) {
        const auto owed =
            std::find_if(g_owed.begin(), g_owed.end(), [socket](const OwedWrite& o) { return o.socket == socket; });
        if (owed != g_owed.end() && !sendOwed(&*owed)) forgetOwed(socket);
    }
}

void qv_web::close_modbus(int* socket) {
    forgetOwed(socket);
    // Descriptors 0 to 2 are the standard streams and are not closed; the variable is set to -1
    // all the same. The bridge entry goes before the descriptor, whose number can be reused once
    // closed.
    if (*socket > 2) {
        own_bridges::remove(*socket);
        ::close(*socket);
    }
    *socket = -1;
}

bool qv_web::modbus_exchange(int* socket, const u8* frame, u32 length, u8* reply, u32* replyLength) {
    if (!settle(socket) || !sendFrame(socket, frame, length)) return false;
    return readReply(socket, reply, replyLength, replyDeadline());
}

// *value is written only on success. A reply that is refused or holds too little data gives false
// but leaves the connection open, since it was read whole.
bool qv_web::modbus_read_register(int* socket, CISP cisp, u16* value) {
    if (socket == nullptr || *socket == -1) return false;
    u8 frame[14];
    store_be<u16>(frame + 0, 0);
    store_be<u16>(frame + 2, 0);
    // Eight bytes follow: unit, function, four of CISP and a register count of two, here 1.
    store_be<u16>(frame + 4, 8);
    frame[6] = unitId();
    frame[7] = kReadByCisp;
    store_be<u32>(frame + 8, cisp);
    store_be<u16>(frame + 12, 1);
    u8 reply[kReplyMax];
    u32 replyLength = 0;
    if (!modbus_exchange(socket, frame, sizeof frame, reply, &replyLength)) return false;
    // The register lies at bytes 9 and 10, after the byte count at 8, so 11 bytes are needed.
    if ((reply[7] & 0x80) != 0 || replyLength < 11 || reply[8] < 2) return false;
    *value = load_be<u16>(reply + 9);
    return true;
}

void Web_generate_json_string_from_modbus_excp(JSONNODE* node, u8 result) {
    static const char* const kTexts[] = {"Access denied",     "Parameter address error", "No such parameter",
                                         "Insufficient data", "Parameter not available", "Value is out of limits"};
    // Results 1 to 6 pick a text, 2 giving "Parameter address error"; any other gets the general
    // one, 0 included, so call this for failures only.
    const char* text = result >= 1 && result <= 6 ? kTexts[result - 1] : "Parameter write error";
    std::vector<json_char> name{'e', 'r', 'r', 'o', 'r', 0};
    std::vector<json_char> wide(text, text + std::strlen(text));
    wide.push_back(0);
    json_push_back(node, json_new_a(name.data(), wide.data()));
}
