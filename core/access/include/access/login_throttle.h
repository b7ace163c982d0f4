#pragma once
// Failed logins slowed per peer address, for every path that checks a password for a peer on the
// network (the Modbus password checks, FTP, the web's logins and signatures, the telnet console).
// After a failed attempt the same peer's next attempt waits 1 s, each further failure doubling the
// wait up to 60 s; a success forgets the peer. Attempts under way at the same time get their turns
// as if each earlier one failed, so running them side by side gains a guesser nothing. The caller
// does the waiting, in a task or request of that peer alone, so no other peer is held. The first
// wait of a burst (failures until a success) is recorded once in the audit trail. The account
// lock-out rules are the password check's own and are untouched.
#include <cstddef>

#include "base/types.h"

namespace login_throttle {

// Attempts of one peer under way at once (waiting for their turn or being checked); more are
// refused without a check.
inline constexpr u32 kMaxUnderWay = 4;

struct Turn {
    bool admitted = false;  // false: refused unchecked (too many under way)
    u32 wait_ticks = 0;     // system-clock ticks to wait before the check
};

// Takes the peer's next turn. An admitted attempt is ended by finish().
Turn admit(const char* peer);
// The outcome of an admitted attempt: a success forgets the peer's failures.
void finish(const char* peer, bool logged_in);

// For a path that cannot keep a turn while it waits (the web task serves everyone): it asks how
// long the peer must still wait, takes no turn, holds the request until then, and records each
// attempt as failed when the check starts, forgetting it on a success.
u32 pending_wait(const char* peer);
void record(const char* peer, bool logged_in);
// The peer's attempts under way now (waiting for their turn or being checked).
u32 under_way(const char* peer);
// Forgets every peer.
void reset();

}  // namespace login_throttle
