/*
 * Keeps the TCP connections that the device tasks share, in a linked list under one pool lock.
 * getSocket finds or creates an entry and returns it with its own lock held; the user opens or
 * closes the descriptor through it and then unlocks. prune removes entries that are closed or
 * unused for too long. A task never waits for an entry's lock while it holds the pool lock, so one
 * slow exchange does not stop the others.
 */
#include "master/mc_socket_pool.h"

#include <unistd.h>

#include <cstring>

#include "access/own_bridges.h"
#include "shell/console_out.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

constexpr f64 kIdleSeconds = 5.0;

class PoolLock {
public:
    explicit PoolLock(SEM_ID lock) : lock_(lock) { semTake(lock_, WAIT_FOREVER); }
    ~PoolLock() { semGive(lock_); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    SEM_ID lock_;
};

}  // namespace

// Compares text, so a name such as "localhost" does not count. host must not be null.
bool mc_localHost(const char* host) {
    return std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "127.0.0.2") == 0;
}

// Removed before the close: once closed, the number can be given to another task's socket, whose
// entry would then be lost.
void mc_closeDescriptor(int fd) {
    own_bridges::remove(fd);
    ::close(fd);
}

mc_lockableSocket::mc_lockableSocket(const char* host, u8 unit, bool share)
    : host_(host), unitId_(unit), share_(share), lock_(semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE)) {}

mc_lockableSocket::~mc_lockableSocket() {
    closeFd();
    if (lock_ != nullptr) semDelete(lock_);
}

// Resetting to -1 makes a second call harmless and tells the next user to open again.
void mc_lockableSocket::closeFd() {
    if (fd_ >= 0) mc_closeDescriptor(fd_);
    fd_ = -1;
}

// A local address has one connection whatever the unit or sharing. Elsewhere, units 1 and 2 of a
// host use the same connection when shared and two when not.
bool mc_lockableSocket::match(const char* host, u8 unit, bool share) const {
    if (mc_localHost(host)) return host_ == host;
    if (share != share_ || host_ != host) return false;
    return share_ || unit == unitId_;
}

void mc_lockableSocket::unlock() { semGive(lock_); }

bool mc_lockableSocket::lockIfFree() { return semTake(lock_, NO_WAIT) == OK; }

mc_socketPool::mc_socketPool() : m_lock(semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE)) {}

mc_socketPool::~mc_socketPool() {
    while (m_list != nullptr) {
        mc_lockableSocket* s = m_list;
        m_list = s->next_;
        delete s;
    }
    if (m_lock != nullptr) semDelete(m_lock);
}

mc_lockableSocket* mc_socketPool::getSocket(const char* host, u8 unit, bool share) {
    mc_lockableSocket* found = nullptr;
    {
        PoolLock hold(m_lock);
        for (mc_lockableSocket* s = m_list; s != nullptr && found == nullptr; s = s->next_) {
            if (s->match(host, unit, share)) found = s;
        }
        if (found == nullptr) {
            found = new mc_lockableSocket(host, unit, share);
            found->lastUse_ = get_elapsed_ticks();
            found->next_ = m_list;
            m_list = found;
        }
        // Claimed under the pool lock, so prune cannot free it while this task waits for its lock
        // (which it must not wait for under the pool lock).
        ++found->claims_;
    }
    semTake(found->lock_, WAIT_FOREVER);
    // The claim can go now: the entry's lock is held, so prune's lockIfFree fails and passes it
    // by.
    PoolLock hold(m_lock);
    --found->claims_;
    found->lastUse_ = get_elapsed_ticks();
    return found;
}

void mc_socketPool::prune() {
    const f64 now = get_elapsed_ticks();
    const f64 idle = kIdleSeconds * get_ticks_per_second();
    PoolLock hold(m_lock);
    // link points at the pointer that leads to the current entry, so removing the first entry
    // needs no special case.
    mc_lockableSocket** link = &m_list;
    while (*link != nullptr) {
        mc_lockableSocket* s = *link;
        if (s->claims_ != 0 || !s->lockIfFree()) {
            link = &s->next_;
            continue;
        }
        // Only an open connection used within the idle time is kept; a closed entry goes at once.
        if (s->fd_ >= 0 && now - s->lastUse_ <= idle) {
            semGive(s->lock_);
            link = &s->next_;
            continue;
        }
        *link = s->next_;
        // Nobody can take the entry between this give and the delete: it is off the list, has no
        // claims, and the pool lock is held.
        semGive(s->lock_);
        delete s;
    }
}

void mc_socketPool::print() {
    PoolLock hold(m_lock);
    for (mc_lockableSocket* s = m_list; s != nullptr; s = s->next_) {
        shell::consolePrintf("%s\tshare %s\tfd %d\r\n", s->host_.c_str(), s->share_ ? "YES" : "NO", s->fd_);
    }
}

std::size_t mc_socketPool::size() {
    PoolLock hold(m_lock);
    std::size_t n = 0;
    for (mc_lockableSocket* s = m_list; s != nullptr; s = s->next_) ++n;
    return n;
}
