#include <array>
#include <atomic>
#include <cstdio>

#include "access/connection.h"
#include "access/security_services.h"
#include "kernel/kernel.h"

namespace {

struct Slot {
    std::atomic<bool> occupied{false};
    std::array<std::atomic<u32>, CONNECTION_USER_KINDS> entry{};  // serial of each kind's user
    std::array<std::atomic<u16>, CONNECTION_USER_KINDS> user{};
    std::array<std::atomic<u8>, CONNECTION_USER_KINDS> logged_in{};
    std::atomic<u8> security_status{0};
    std::atomic<u8> signing_status{0};
    std::atomic<f64> logged_in_time{0.0};
    std::atomic<bool> writing{false};
    char peer[48] = {};  // changed only under the login mutex, with the serials
    std::atomic<bool> own_bridge{false};
    // Lives as long as the table is open, so a task still holding it when its connection is reaped
    // never holds a mutex that the slot's next connection does not see.
    SEM_ID login_mutex = nullptr;
};

std::atomic<bool> g_open{false};
// The eleven slots and the trial's.
constexpr u8 kContexts = CONNECTION_SLOT_TRIAL + 1;
std::array<Slot, kContexts> g_slots;
std::atomic<u32> g_serial{0};
std::atomic<connection_table::LoginClock> g_login_clock{nullptr};

// User serials come from one count, so no two connections or entries of any slot share a number;
// 0 is never given.
u32 next_serial() {
    u32 v = 0;
    while (v == 0) v = g_serial.fetch_add(1) + 1;
    return v;
}

Slot* live(u8 slot) {
    if (!g_open.load() || slot >= kContexts || !g_slots[slot].occupied.load()) return nullptr;
    return &g_slots[slot];
}

void clear(Slot& s) {
    for (auto& u : s.user) u.store(0);
    for (auto& l : s.logged_in) l.store(0);
    s.security_status.store(0);
    s.signing_status.store(0);
    s.logged_in_time.store(0.0);
    s.writing.store(false);
}

f64 login_now() {
    const connection_table::LoginClock now = g_login_clock.load();
    return now != nullptr ? now() : 0.0;
}

}  // namespace

void connection_table::set_login_clock(LoginClock now) { g_login_clock.store(now); }

void connectionTableOpen() {
    for (Slot& s : g_slots) {
        if (s.login_mutex == nullptr) s.login_mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    g_open.store(true);
}

void connectionTableClose() {
    g_open.store(false);
    for (Slot& s : g_slots) {
        s.occupied.store(false);
        if (s.login_mutex != nullptr) semDelete(s.login_mutex);
        s.login_mutex = nullptr;
    }
}

// A connection takes or leaves the slot under its login mutex: a task that checks under the mutex
// that the slot still holds its connection then acts on that connection alone.
bool connectionSlotOccupy(u8 slot, const char* peer, bool ownBridge) {
    if (!g_open.load() || slot >= kContexts) return false;
    Slot& s = g_slots[slot];
    if (s.login_mutex == nullptr || semTake(s.login_mutex, WAIT_FOREVER) != OK) return false;
    const bool free = !s.occupied.load();
    if (free) {
        clear(s);
        for (auto& e : s.entry) e.store(next_serial());
        std::snprintf(s.peer, sizeof s.peer, "%s", peer != nullptr ? peer : "");
        s.own_bridge.store(ownBridge);
        s.occupied.store(true);
    }
    semGive(s.login_mutex);
    return free;
}

void connectionSlotRelease(u8 slot) {
    if (takeLoginSemaphore(slot, WAIT_FOREVER) != 0) return;
    Slot& s = g_slots[slot];
    if (s.occupied.load()) {
        // A connection that simply went away still leaves its logout in the audit trail.
        if (s.logged_in[USER_SESSION].load() != 0 && userGetManagement(ENUM_RecordLogins) != 0) {
            recordLogout(s.user[USER_SESSION].load());
        }
        s.occupied.store(false);
        clear(s);
    }
    giveLoginSemaphore(slot);
}

bool connectionSlotOccupied(u8 slot) { return live(slot) != nullptr; }

bool connectionSlotMove(u8 from, u8 to) {
    if (!g_open.load() || from >= kContexts || to >= kContexts || from == to) return false;
    Slot& a = g_slots[from];
    Slot& b = g_slots[to];
    // The lower slot's mutex first, wherever two are held.
    Slot& first = from < to ? a : b;
    Slot& second = from < to ? b : a;
    if (first.login_mutex == nullptr || semTake(first.login_mutex, WAIT_FOREVER) != OK) return false;
    if (second.login_mutex == nullptr || semTake(second.login_mutex, WAIT_FOREVER) != OK) {
        semGive(first.login_mutex);
        return false;
    }
    const bool moved = a.occupied.load() && !b.occupied.load();
    if (moved) {
        for (u8 k = 0; k < CONNECTION_USER_KINDS; ++k) {
            b.entry[k].store(a.entry[k].load());
            b.user[k].store(a.user[k].load());
            b.logged_in[k].store(a.logged_in[k].load());
        }
        b.security_status.store(a.security_status.load());
        b.signing_status.store(a.signing_status.load());
        b.logged_in_time.store(a.logged_in_time.load());
        b.writing.store(false);
        std::snprintf(b.peer, sizeof b.peer, "%s", a.peer);
        b.own_bridge.store(a.own_bridge.load());
        b.occupied.store(true);
        a.occupied.store(false);
        clear(a);
    }
    semGive(second.login_mutex);
    semGive(first.login_mutex);
    return moved;
}

u32 connectionUserSerial(u8 slot, u8 kind) {
    Slot* s = live(slot);
    return s != nullptr && kind < CONNECTION_USER_KINDS ? s->entry[kind].load() : 0;
}

u32 connectionSessionSerial(u8 slot) { return connectionUserSerial(slot, USER_SESSION); }

void connectionGetPeerAddress(u8 slot, char* out, std::size_t size) {
    if (size == 0) return;
    const Slot* s = live(slot);
    std::snprintf(out, size, "%s", s != nullptr ? s->peer : "");
}

bool connectionIsOwnBridge(u8 slot) {
    const Slot* s = live(slot);
    return s != nullptr && s->own_bridge.load();
}

int takeLoginSemaphore(u8 slot, int timeout) {
    Slot* s = live(slot);
    if (s == nullptr) return -1;
    return semTake(s->login_mutex, timeout) == OK ? 0 : -1;
}

// Also after the slot was freed meanwhile: its next connection finds the mutex free.
void giveLoginSemaphore(u8 slot) {
    if (g_open.load() && slot < kContexts && g_slots[slot].login_mutex != nullptr) {
        semGive(g_slots[slot].login_mutex);
    }
}

u16 connectionGetUser(u8 slot, u8 kind) {
    Slot* s = live(slot);
    return (s != nullptr && kind < CONNECTION_USER_KINDS) ? s->user[kind].load() : 0;
}

void connectionSetUser(u8 slot, u8 kind, u16 user) {
    Slot* s = live(slot);
    if (s == nullptr || kind >= CONNECTION_USER_KINDS) return;
    if (kind == USER_SESSION && userGetManagement(ENUM_RecordLogins) != 0) recordLogout(s->user[kind].load());
    s->entry[kind].store(next_serial());
    s->user[kind].store(user);
    s->logged_in[kind].store(0);
}

void connectionLogOutEverybody(u8 status) {
    for (u8 slot = 0; slot < kContexts; ++slot) {
        // Bounded: the manager holds a slot's mutex while it waits for a reaped connection's task.
        const bool held = takeLoginSemaphore(slot, sysClkRateGet()) == 0;
        connectionSetUser(slot, USER_SESSION, 0);
        connectionSetSecurityStatus(slot, 0, status);
        if (held) giveLoginSemaphore(slot);
    }
}

u16 connectionGetLoggedInUser(u8 slot, u8 kind) {
    Slot* s = live(slot);
    if (s == nullptr || slot == CONNECTION_SLOT_EIP || kind >= CONNECTION_USER_KINDS) return 0;
    return s->logged_in[kind].load() != 0 ? s->user[kind].load() : 0;
}

void connectionSetUserLoggedIn(u8 slot, u8 kind) {
    Slot* s = live(slot);
    if (s == nullptr || kind >= CONNECTION_USER_KINDS) return;
    s->logged_in[kind].store(1);
    if (kind != USER_SESSION) return;
    s->logged_in_time.store(login_now());
    if (userGetManagement(ENUM_RecordLogins) != 0) recordLogin(s->user[kind].load());
}

void connectionSetLoggedInTime(u8 slot, f64 ticks) {
    if (Slot* s = live(slot)) s->logged_in_time.store(ticks);
}

f64 getLoggedInTime(u8 slot) {
    Slot* s = live(slot);
    return s != nullptr ? s->logged_in_time.load() : 0.0;
}

u8 connectionGetSecurityStatus(u8 slot, u8 which) {
    Slot* s = live(slot);
    if (s == nullptr) return 0;
    return which == 0 ? s->security_status.load() : s->signing_status.load();
}

void connectionSetSecurityStatus(u8 slot, u8 which, u8 value) {
    Slot* s = live(slot);
    if (s == nullptr) return;
    (which == 0 ? s->security_status : s->signing_status).store(value);
}

bool connectionGetWriting(u8 slot) {
    Slot* s = live(slot);
    return s != nullptr && s->writing.load();
}

void connectionSetWriting(u8 slot, bool writing) {
    if (Slot* s = live(slot)) s->writing.store(writing);
}
