#pragma once
// Masters that connect while every slot of their range is taken. The Part's rule refuses them; a
// master whose first request logs in may still take the slot of one nobody is logged in on, once
// its login has succeeded (MB_ConnectionManager::beginLoginTrial), so such a newcomer is held,
// unserved, until its first request has come whole, it has gone, or a second has passed. The
// listener holds them and looks at them once a tick, without blocking its accepts.
#include <array>
#include <cstddef>

#include "base/types.h"

class MB_ConnectionManager;

namespace mbtcp {

// What a whole request is to a login of the session user, for the instrument itself: the writes
// of User Id and Password (clear or encrypted) and the reads of Status and of the Encryption Nonce
// (which the encrypted password needs). Anything else is no step of a login.
enum class LoginStep : u8 { None, UserId, Password, Query };
LoginStep login_step(const u8* request);

enum class FirstRequest : u8 {
    Incomplete,  // not whole yet
    Login,       // a write of the session user's User Id, for the instrument itself
    Other,
};
// What a newcomer's first request is, from the count bytes that have come so far.
FirstRequest first_request(const u8* bytes, std::size_t count);

class Newcomers {
public:
    explicit Newcomers(MB_ConnectionManager* manager) : manager_(manager) {}
    ~Newcomers();
    Newcomers(const Newcomers&) = delete;
    Newcomers& operator=(const Newcomers&) = delete;

    // Takes the socket of a newcomer the manager has no room for now. With every place taken, the
    // one held longest is decided at once to make room.
    void hold(int socket, const char* peer, u16 peerPort);
    bool any() const;
    // Hands every newcomer whose first request has come whole, or whose second has passed, to the
    // manager (a login to beginLoginTrial, anything else to makeNewConnection, which refuses it
    // unless a slot has come free; the console says why); closes those that have gone.
    void decide();

private:
    struct Held {
        int socket = -1;
        char peer[18] = {};
        u16 port = 0;
        u32 since = 0;  // tick of the accept
    };
    void handOver(Held& h, FirstRequest first);

    static constexpr std::size_t kMostHeld = 4;
    MB_ConnectionManager* manager_;
    std::array<Held, kMostHeld> held_{};
};

}  // namespace mbtcp
