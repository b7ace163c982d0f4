#include "access/login_throttle.h"

#include <array>
#include <cstring>

#include "access/security_services.h"
#include "kernel/kernel.h"
#include "kernel/spin_lock.h"

namespace login_throttle {
namespace {

constexpr std::size_t kPeers = 32;
constexpr std::size_t kPeerText = 48;  // an IPv6 text fits
constexpr u32 kFirstWaitSeconds = 1;
constexpr u32 kLongestWaitSeconds = 60;
constexpr u32 kFailuresCounted = 16;  // enough to reach the longest wait

struct Peer {
    bool used = false;
    char address[kPeerText] = {};
    u32 failures = 0;
    u32 under_way = 0;
    u32 ready_at = 0;  // tick from which the next attempt may be checked
    bool recorded = false;
};

std::array<Peer, kPeers> g_peers;

// Not a kernel semaphore: the table outlives the kernel (a semaphore made once would name nothing
// after a restart of the kernel, and every caller would pass unlocked). Nothing blocks while holding it.
kernel::SpinLock g_lock;

u32 seconds(u32 s) { return s * static_cast<u32>(sysClkRateGet()); }

// The wait after the n-th failure in a row (none before the first).
u32 wait_after(u32 failures) {
    if (failures == 0) return 0;
    u32 s = kFirstWaitSeconds;
    for (u32 i = 1; i < failures && s < kLongestWaitSeconds; ++i) s *= 2;
    return seconds(s < kLongestWaitSeconds ? s : kLongestWaitSeconds);
}

// The turn still ahead. A turn further away than every attempt under way could have pushed it is
// a tick count from before a wrap of the clock: it has long passed.
u32 wait_now(const Peer& p, u32 now) {
    if (p.failures + p.under_way == 0) return 0;
    const i32 ahead = static_cast<i32>(p.ready_at - now);
    const u32 bound = (p.under_way + 1) * seconds(kLongestWaitSeconds);
    return ahead > 0 && static_cast<u32>(ahead) <= bound ? static_cast<u32>(ahead) : 0;
}

Peer* find(const char* address) {
    for (Peer& p : g_peers) {
        if (p.used && std::strncmp(p.address, address, kPeerText) == 0) return &p;
    }
    return nullptr;
}

// A free entry, else an idle one with the shortest wait left; none while all are under way.
Peer* claim(const char* address, u32 now) {
    Peer* chosen = nullptr;
    for (Peer& p : g_peers) {
        if (!p.used) {
            chosen = &p;
            break;
        }
        if (p.under_way == 0 && (chosen == nullptr || wait_now(p, now) < wait_now(*chosen, now))) chosen = &p;
    }
    if (chosen == nullptr) return nullptr;
    *chosen = Peer{};
    chosen->used = true;
    chosen->ready_at = now;
    std::strncpy(chosen->address, address, kPeerText - 1);
    return chosen;
}

// True the first time in a burst that a peer is made to wait.
bool first_wait(Peer& p, u32 wait) {
    if (wait == 0 || p.recorded) return false;
    p.recorded = true;
    return true;
}

}  // namespace

Turn admit(const char* peer) {
    Turn turn;
    bool slowed = false;
    const u32 now = tickGet();  // read outside: on the manual clock it takes the kernel's lock
    {
        kernel::SpinGuard held(g_lock);
        Peer* p = find(peer);
        if (p == nullptr) p = claim(peer, now);
        if (p == nullptr || p->under_way >= kMaxUnderWay) return turn;
        turn.admitted = true;
        turn.wait_ticks = wait_now(*p, now);
        slowed = first_wait(*p, turn.wait_ticks);
        // Should this attempt fail, the next one waits from its turn on.
        p->ready_at = now + turn.wait_ticks + wait_after(p->failures + p->under_way + 1);
        ++p->under_way;
    }
    if (slowed) recordLoginsSlowed(peer);
    return turn;
}

u32 pending_wait(const char* peer) {
    u32 wait = 0;
    bool slowed = false;
    const u32 now = tickGet();
    {
        kernel::SpinGuard held(g_lock);
        Peer* p = find(peer);
        if (p == nullptr) return 0;
        wait = wait_now(*p, now);
        slowed = first_wait(*p, wait);
    }
    if (slowed) recordLoginsSlowed(peer);
    return wait;
}

namespace {
void record_locked(Peer& p, bool logged_in, u32 now) {
    if (logged_in) {
        p.failures = 0;
        p.recorded = false;
        p.ready_at = now;
    } else {
        if (p.failures < kFailuresCounted) ++p.failures;
        const u32 next = now + wait_after(p.failures);
        // Turns already given to attempts under way stay; a turn long passed is replaced.
        if (wait_now(p, now) == 0 || static_cast<i32>(next - p.ready_at) > 0) p.ready_at = next;
    }
    if (p.failures == 0 && p.under_way == 0) p = Peer{};
}
}  // namespace

void finish(const char* peer, bool logged_in) {
    const u32 now = tickGet();
    kernel::SpinGuard held(g_lock);
    Peer* p = find(peer);
    if (p == nullptr) return;
    if (p->under_way > 0) --p->under_way;
    record_locked(*p, logged_in, now);
}

void record(const char* peer, bool logged_in) {
    const u32 now = tickGet();
    kernel::SpinGuard held(g_lock);
    Peer* p = find(peer);
    if (p == nullptr && !logged_in) p = claim(peer, now);
    if (p != nullptr) record_locked(*p, logged_in, now);
}

u32 under_way(const char* peer) {
    kernel::SpinGuard held(g_lock);
    const Peer* p = find(peer);
    return p == nullptr ? 0 : p->under_way;
}

void reset() {
    kernel::SpinGuard held(g_lock);
    g_peers.fill(Peer{});
}

}  // namespace login_throttle
