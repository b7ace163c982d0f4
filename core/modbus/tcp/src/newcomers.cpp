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

constexpr CISP kUserId = 0xE8000303;  // the instrument block's User Id of the session user
constexpr u8 kWriteRegisters = 16;
constexpr u8 kWriteByParameter = 107;
constexpr u8 kRemoteSlot = 7;  // the routing of a newcomer's slot
constexpr u32 kFirstRequestSeconds = 1;

}  // namespace

namespace mbtcp {

FirstRequest first_request(const u8* bytes, std::size_t count) {
    if (count < MB_HEADER) return FirstRequest::Incomplete;
    const u16 length = load_be<u16>(bytes + 4);
    if (length < MB_LENGTH_MIN || length > MB_LENGTH_MAX) return FirstRequest::Other;
    if (count < MB_HEADER + length) return FirstRequest::Incomplete;
    if (route_for(bytes[6], kRemoteSlot) != ROUTE_DRIVER || length < 6) return FirstRequest::Other;
    const u8 function = bytes[7];
    if (function == kWriteByParameter && load_be<u32>(bytes + 8) == kUserId) return FirstRequest::Login;
    if (const u16 reg = mbslave::register_of(kUserId);
        function == kWriteRegisters && reg != mbreg::kNoRegister && load_be<u16>(bytes + 8) == reg)
        return FirstRequest::Login;
    return FirstRequest::Other;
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
        if (place == nullptr || static_cast<i32>(h.since - place->since) < 0) place = &h;
    }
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
        const ssize_t got = ::recv(h.socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(h.socket);  // gone before it was served
            h.socket = -1;
            continue;
        }
        const FirstRequest first = first_request(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
        if (first != FirstRequest::Incomplete || tickGet() - h.since >= bound) handOver(h, first);
    }
}

void Newcomers::handOver(Held& h, FirstRequest first) {
    if (first == FirstRequest::Login) {
        manager_->admitLogin(h.socket, h.peer, h.port);
    } else {
        manager_->makeNewConnection(h.socket, h.peer, h.port);
    }
    h.socket = -1;
}

}  // namespace mbtcp
