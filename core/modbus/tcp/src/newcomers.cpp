/*
 * Keeps accepted sockets aside until their first request shows whether the peer is logging in. A
 * socket enters through hold(); decide() has to be called repeatedly, peeks at what has arrived,
 * classifies it and passes the socket to the connection manager, as a login trial when a whole
 * request writes the user ID, otherwise as an ordinary connection. The bytes stay in the socket
 * for whoever serves it next. Trial connections classify their later requests with the same
 * login_step().
 */
#include "mbtcp/newcomers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/be.h"
#include "kernel/kernel.h"
#include "mbtcp/connection_manager.h"
#include "mbtcp/frame.h"
#include "safe/safestring.h"
#include "slave/modbus_tab.h"
#include "slave/request.h"

namespace {

// The instrument block's Security parameters a login of the session user touches.
constexpr CISP kUserId = 0xE8000303;
constexpr CISP kPassword = 0xE8000304;
constexpr CISP kStatus = 0xE8000305;
constexpr CISP kPasswordEncrypted = 0xE800030F;
constexpr CISP kEncryptionNonce = 0xE8000313;
constexpr CISP kLoginParameters[] = {kUserId, kPassword, kStatus, kPasswordEncrypted, kEncryptionNonce};
constexpr u8 kReadRegisters = 3;
constexpr u8 kWriteRegisters = 16;
constexpr u8 kReadByParameter = 104;
constexpr u8 kWriteByParameter = 107;
constexpr u16 kLengthNamingAParameter = 6;  // unit, function and four bytes: a parameter or a register
// Lies above the bridge slots, so under strict unit identifiers only unit 255 reaches the driver
// from here.
constexpr u8 kRemoteSlot = 7;               // the routing of a newcomer's slot
constexpr u32 kFirstRequestSeconds = 1;

// Direction matters: writing the user ID is a step, reading it is none, and the status or nonce
// counts only when read.
mbtcp::LoginStep step_of(CISP cisp, bool write) {
    using mbtcp::LoginStep;
    if (write && cisp == kUserId) return LoginStep::UserId;
    if (write && (cisp == kPassword || cisp == kPasswordEncrypted)) return LoginStep::Password;
    if (!write && (cisp == kStatus || cisp == kEncryptionNonce)) return LoginStep::Query;
    return LoginStep::None;
}

}  // namespace

namespace mbtcp {

LoginStep login_step(const u8* request) {
    // Expects a whole request. A length of 6 covers bytes 6 to 11, so the four-byte load at offset
    // 8 stays inside it.
    if (load_be<u16>(request + 4) < kLengthNamingAParameter || route_for(request[6], kRemoteSlot) != ROUTE_DRIVER)
        return LoginStep::None;
    const u8 function = request[7];
    if (function == kWriteByParameter || function == kReadByParameter)
        return step_of(load_be<u32>(request + 8), function == kWriteByParameter);
    if (function != kWriteRegisters && function != kReadRegisters) return LoginStep::None;
    const u16 first = load_be<u16>(request + 8);
    for (const CISP cisp : kLoginParameters) {
        // Only the first register is compared; a range that starts elsewhere and merely runs
        // across a login parameter is no login step.
        if (first != mbreg::kNoRegister && mbslave::register_of(cisp) == first)
            return step_of(cisp, function == kWriteRegisters);
    }
    return LoginStep::None;
}

FirstRequest first_request(const u8* bytes, std::size_t count) {
    if (count < MB_HEADER) return FirstRequest::Incomplete;
    const u16 length = load_be<u16>(bytes + 4);
    // An impossible length is decided at once, since waiting for more bytes could not make it
    // valid.
    if (length < MB_LENGTH_MIN || length > MB_LENGTH_MAX) return FirstRequest::Other;
    if (count < MB_HEADER + length) return FirstRequest::Incomplete;
    return login_step(bytes) == LoginStep::UserId ? FirstRequest::Login : FirstRequest::Other;
}

Newcomers::~Newcomers() {
    for (Held& h : held_) {
        if (h.socket >= 0) ::close(h.socket);
    }
}

void Newcomers::hold(int socket, const char* peer, u16 peerPort) {
    Held* place = nullptr;
    for (Held& h : held_) {
        if (h.socket < 0) {
            place = &h;
            break;
        }
        // The signed difference finds the oldest even across a tick wrap: 0xFFFFFFF0 minus
        // 0x00000010 is -32, so the former is older.
        if (place == nullptr || static_cast<i32>(h.since - place->since) < 0) place = &h;
    }
    // With every place taken, the oldest gives way before its second need be up.
    if (place->socket >= 0) handOver(*place, FirstRequest::Incomplete);
    place->socket = socket;
    SafeStrncpy(place->peer, sizeof place->peer, peer, sizeof place->peer);
    place->port = peerPort;
    place->since = tickGet();
}

bool Newcomers::any() const {
    for (const Held& h : held_) {
        if (h.socket >= 0) return true;
    }
    return false;
}

void Newcomers::decide() {
    const u32 bound = kFirstRequestSeconds * static_cast<u32>(sysClkRateGet());
    for (Held& h : held_) {
        if (h.socket < 0) continue;
        u8 bytes[MB_HEADER + MB_LENGTH_MAX];
        // Peeking leaves the request queued, so the connection that takes the socket over reads it
        // from its first byte.
        const ssize_t got = ::recv(h.socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(h.socket);  // gone before it was served
            h.socket = -1;
            continue;
        }
        const FirstRequest first = first_request(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
        // A silent peer is handed over too once the bound is reached, and then competes for an
        // ordinary slot.
        if (first != FirstRequest::Incomplete || tickGet() - h.since >= bound) handOver(h, first);
    }
}

void Newcomers::handOver(Held& h, FirstRequest first) {
    if (first == FirstRequest::Login) {
        manager_->beginLoginTrial(h.socket, h.peer, h.port);
    } else if (manager_->makeNewConnection(h.socket, h.peer, h.port) < 0) {
        manager_->sayRefused(h.peer, first == FirstRequest::Incomplete ? "it sent no whole request within a second"
                                                                       : "its first request does not log in");
    }
    // From here neither decide() nor the destructor touches this socket.
    h.socket = -1;
}

}  // namespace mbtcp
