#pragma once
// The login context of the eleven Modbus connection slots, and of a newcomer on trial.
//
// Slots 0-4 serve the instrument's own bridges (web sessions, the serial line), 5 the preferred
// master, 6 the EtherNet/IP cyclic data (nobody ever logs in there), 7-10 every other peer, other
// programs on the loopback address too. A slot is occupied
// while a connection lives in it; its context starts empty. Every function first checks that the
// table is open (the connection manager exists), the slot is below 11 (or the trial's) and
// occupied; otherwise
// getters answer 0 and setters do nothing. CONN_INTERNAL (writes from inside the instrument) is
// never a slot.
//
// The getters read single fields without the login mutex; changes made by other tasks than the
// connection's own are bracketed with takeLoginSemaphore/giveLoginSemaphore.
#include <cstddef>

#include "base/types.h"
#include "model/data_types.h"

enum ConnectionUserKind : u8 { USER_SESSION = 0, USER_SIGNING = 1, USER_AUTHORISING = 2 };
constexpr u8 CONNECTION_USER_KINDS = 3;
constexpr u8 CONNECTION_SLOT_EIP = 6;
// The login context of a newcomer on trial: a master that came while every slot of its range was
// taken and whose first request logs in. It is served its login alone, and takes a slot, with this
// context (connectionSlotMove), only once the login succeeded. It is no slot a peer is given.
constexpr u8 CONNECTION_SLOT_TRIAL = MB_CONNECTION_SLOTS;

namespace connection_table {
// The instrument clock (system ticks) a session login is stamped with; the connection manager,
// which times logins out against it, hands it in before opening the table. Unset: stamped 0.0.
using LoginClock = f64 (*)();
void set_login_clock(LoginClock now);
}  // namespace connection_table

// The connection manager opens the table when it is created and closes it when destroyed. Each
// slot's login mutex lives while the table is open.
void connectionTableOpen();
void connectionTableClose();
// A new connection takes the slot (context cleared, new user serials) with its peer's address
// text ("" when it has none) and whether it is one of the instrument's own bridges (own_bridges.h);
// false when the slot is out of range, already occupied or the table is closed. Both take the
// slot's login mutex.
bool connectionSlotOccupy(u8 slot, const char* peer = "", bool ownBridge = false);
// The slot becomes free; a logged-in session user gets the audit-trail logout record (while
// logins are recorded), then the context is dropped.
void connectionSlotRelease(u8 slot);
bool connectionSlotOccupied(u8 slot);
// The context of slot `from` goes to the free slot `to` as it stands (users, logins, statuses,
// serials, peer; no audit record: the session goes on), and `from` becomes free. Both login mutexes
// are held for it. False, with nothing moved, when `from` is free or `to` is taken.
bool connectionSlotMove(u8 from, u8 to);

// A number no other connection or entry of any slot had: new whenever a connection takes the slot
// and whenever its user of the kind is set (id entry, logout, time-out, security reload), even to
// the same user; 0 when free. Work done later for an entry (its password check) keeps it and, under
// the login mutex, acts only while the slot still holds it.
u32 connectionUserSerial(u8 slot, u8 kind);
// The session user's serial: unchanged, the same session login still holds.
u32 connectionSessionSerial(u8 slot);
// The peer address the slot's connection came from, copied into out (always terminated; "" when
// free). Read under the slot's login mutex, with a user serial, to know whose address it is.
void connectionGetPeerAddress(u8 slot, char* out, std::size_t size);

// True while the slot holds a connection of one of the instrument's own bridges.
bool connectionIsOwnBridge(u8 slot);

// 0 when the slot's login mutex was taken; -1 without table, for no slot, a free slot, or
// when the wait (system-clock ticks, WAIT_FOREVER, NO_WAIT) timed out. The mutex is recursive for
// its owner and is given back even when the slot was freed while it was held.
int takeLoginSemaphore(u8 slot, int timeout);
void giveLoginSemaphore(u8 slot);

u16 connectionGetUser(u8 slot, u8 kind);
// Stores the user of the kind and clears that kind's logged-in flag. For the session user, while
// logins are recorded, the previous user's logout goes to the audit trail first.
void connectionSetUser(u8 slot, u8 kind, u16 user);
// Logs every slot's session user out (the trial's too) and sets its security status (6 after a security reload),
// each slot under its login mutex: a password check storing its result there comes wholly before
// (and is overwritten) or after (and finds its entry gone), never half-way. A mutex held longer
// than a second (a connection being reaped) is not waited for further.
void connectionLogOutEverybody(u8 status);
// The stored user while that kind is logged in, else 0; always 0 for slot 6.
u16 connectionGetLoggedInUser(u8 slot, u8 kind);
// Marks the kind logged in; for the session user also the login time (now) and, while logins are
// recorded, the audit-trail login record.
void connectionSetUserLoggedIn(u8 slot, u8 kind);
// Session login time in system ticks (125 ms units); 0.0 when missing.
void connectionSetLoggedInTime(u8 slot, f64 ticks);
f64 getLoggedInTime(u8 slot);
// which 0: security status; any other: signing status (shared by signing and authorising).
u8 connectionGetSecurityStatus(u8 slot, u8 which);
void connectionSetSecurityStatus(u8 slot, u8 which, u8 value);
// True while the slave driver executes a write request for the slot.
bool connectionGetWriting(u8 slot);
void connectionSetWriting(u8 slot, bool writing);
