#include "mbtcp/connection_manager.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "access/connection.h"
#include "access/own_bridges.h"
#include "access/security_services.h"
#include "kernel/delete_safe.h"
#include "mbtcp/listener.h"
#include "mbtcp/mb_connection.h"
#include "slave/net_settings.h"
#include "slave/value_cache.h"
#include "slot_ranges.h"
#include "systime/system_ticks.h"

namespace {

using namespace mbtcp::slots;
constexpr u8 kStatusIdleLogout = 5;
// A loopback slot's task waits this long after its last request for the slot's next connection.
constexpr u32 kWaitForNextSeconds = 10;
constexpr int kFinishSpins = 10000;
// Ended connections whose tasks the listener stopped but did not wait for; each holds its exchange.
constexpr std::size_t kMostRetired = 11;
constexpr f64 kTicksPerMinute = 60.0 * get_ticks_per_second();

}  // namespace

MB_ConnectionManager* MB_ConnectionManager::c_pConnectionmanager = nullptr;

MB_ConnectionManager::MB_ConnectionManager(MB_DataCache* cache, const MbListenConfig& listen, MB_Driver* executor)
    : cache_(cache), executor_(executor), lock_(create_lock("MBML")) {
    connection_table::set_login_clock(get_ticks);
    connectionTableOpen();
    listener_ = std::make_unique<MB_Listener>(this, listen);
    listenerTask_ = std::make_unique<OSTask>(task_table::kModbusListener, listener_.get());
    c_pConnectionmanager = this;
}

MB_ConnectionManager::~MB_ConnectionManager() {
    DeleteSafeSection safe;
    c_pConnectionmanager = nullptr;
    listener_->requestStop();
    if (listenerTask_->get_taskid() > 0) listener_->waitEnded();
    listenerTask_.reset();
    listener_.reset();
    for (u8 slot = 0; slot < connections_.size(); ++slot) {
        if (connections_[slot] != nullptr) release(slot);
    }
    for (Retired& r : retired_) stopAndWaitFinished(*r.task, *r.connection);
    retired_.clear();
    connectionTableClose();
    if (lock_ != nullptr) delete_x(lock_);
}

void MB_ConnectionManager::startAcceptingConnections() { listenerTask_->start(); }

bool MB_ConnectionManager::slotBusy(u8 slot) const {
    lock(lock_);
    // A task that waits for its slot's next connection, the ended one's context gone, holds none.
    const MB_Connection* c = connections_[slot].get();
    const bool busy = c != nullptr && !(c->waitingForNext() && !connectionSlotOccupied(slot));
    unlock(lock_);
    return busy;
}

u16 MB_ConnectionManager::boundPort() const { return listener_->boundPort(); }

int MB_ConnectionManager::chooseSlot(const char* peer, bool ownBridge) const {
    const auto first_free = [this](u8 from, u8 to) {
        for (u8 s = from; s <= to; ++s) {
            if (connections_[s] == nullptr) return static_cast<int>(s);
        }
        return -1;
    };
    if (ownBridge) return first_free(kFirstLoopback, kLastLoopback);
    const char* preferred = netGetPreferedMasterIP();
    if (preferred[0] != '\0' && std::strcmp(peer, preferred) == 0 && connections_[kPreferredMaster] == nullptr) {
        return kPreferredMaster;
    }
    return first_free(kFirstOther, kLastOther);
}

int MB_ConnectionManager::makeNewConnection(int socket, const char* peer, u16 peerPort) {
    lock(lock_);
    const int slot = assignLocked(socket, peer, peerPort);
    unlock(lock_);
    return slot;
}

bool MB_ConnectionManager::hasRoomFor(const char* peer, u16 peerPort) {
    lock(lock_);
    const bool ownBridge = own_bridges::holds(peer, peerPort);
    const bool room = ownBridge || chooseSlot(peer, false) >= 0 || (retireEnded() > 0 && chooseSlot(peer, false) >= 0);
    unlock(lock_);
    return room;
}

int MB_ConnectionManager::assignLocked(int socket, const char* peer, u16 peerPort) {
    // Only the instrument's own bridges take slots 0-4; any other program on 127.0.0.1 is a peer
    // like one on the network, so no local program can keep the web sessions out.
    const bool ownBridge = own_bridges::holds(peer, peerPort);
    if (const int resumed = ownBridge ? resumeWaiting(socket, peer) : -1; resumed >= 0) return resumed;
    int slot = chooseSlot(peer, ownBridge);
    // Ended connections keep their slots until the engine reaps them: a master that connects
    // once per request (the serial bridge) must not find its range full of them meanwhile.
    if (slot < 0 && retireEnded() > 0) slot = chooseSlot(peer, ownBridge);
    if (slot < 0 || !connectionSlotOccupy(static_cast<u8>(slot), peer, ownBridge)) {
        close(socket);
        return -1;
    }
    startConnection(static_cast<u8>(slot), socket, peer, peerPort, ownBridge);
    return slot;
}

void MB_ConnectionManager::startConnection(u8 slot, int socket, const char* peer, u16 peerPort, bool ownBridge) {
    // Shown before the task runs: a connection that ends at once must leave "0.0.0.0", not its peer.
    net_set_slave_peer(slot, peer);
    if (cache_ != nullptr) cache_->getLock();
    connections_[slot] = std::make_unique<MB_Connection>(slot, socket, peer, peerPort, ownBridge, executor_);
    if (slot == CONNECTION_SLOT_TRIAL) connections_[slot]->putOnTrial(this);
    const TaskSpec& spec = task_table::kModbusConnection;
    char name[16];
    std::snprintf(name, sizeof name, spec.name, slot);
    tasks_[slot] =
        std::make_unique<OSTask>(TaskSpec{name, spec.priority, spec.options, spec.stackSize}, connections_[slot].get());
    tasks_[slot]->start();
    if (cache_ != nullptr) cache_->releaseLock();
}

int MB_ConnectionManager::resumeWaiting(int socket, const char* peer) {
    for (u8 s = kFirstLoopback; s <= kLastLoopback; ++s) {
        MB_Connection* c = connections_[s].get();
        if (c == nullptr || !c->waitingForNext()) continue;
        // The new connection starts with a context of its own, as in a fresh slot.
        if (!releaseContextUnderLogin(s) || !connectionSlotOccupy(s, peer, true)) continue;
        net_set_slave_peer(s, peer);  // before the task runs again, as for a new task
        if (!c->resume(socket, peer)) {
            net_set_slave_peer(s, "0.0.0.0");
            connectionSlotRelease(s);
            continue;
        }
        return s;
    }
    return -1;
}

int MB_ConnectionManager::retireEnded() {
    sweepRetired();
    int freed = 0;
    for (u8 slot = 0; slot < connections_.size(); ++slot) {
        if (connections_[slot] == nullptr || connections_[slot]->getConnectionActive()) continue;
        if (tasks_[slot]->completed() != 0 ? releaseUnderLogin(slot) : retireUnderLogin(slot)) ++freed;
    }
    return freed;
}

bool MB_ConnectionManager::retireUnderLogin(u8 slot) {
    if (retired_.size() >= kMostRetired) return false;
    const bool held = connectionSlotOccupied(slot);
    if (held && takeLoginSemaphore(slot, NO_WAIT) != 0) return false;
    connections_[slot]->requestStop();
    retired_.push_back(Retired{std::move(tasks_[slot]), std::move(connections_[slot])});
    connectionSlotRelease(slot);
    if (held) giveLoginSemaphore(slot);
    return true;
}

void MB_ConnectionManager::sweepRetired() {
    // A finished task is destroyed without waiting.
    std::erase_if(retired_, [](const Retired& r) { return r.task->get_taskid() <= 0 || r.task->completed() != 0; });
}

bool MB_ConnectionManager::releaseUnderLogin(u8 slot) {
    // A task waiting for its slot's next connection has given the slot's context up already.
    const bool held = connectionSlotOccupied(slot);
    if (held && takeLoginSemaphore(slot, NO_WAIT) != 0) return false;
    release(slot);
    if (held) giveLoginSemaphore(slot);
    return true;
}

bool MB_ConnectionManager::releaseContextUnderLogin(u8 slot) {
    if (!connectionSlotOccupied(slot)) return true;
    if (takeLoginSemaphore(slot, NO_WAIT) != 0) return false;
    connectionSlotRelease(slot);
    giveLoginSemaphore(slot);
    return true;
}

void MB_ConnectionManager::stopAndWaitFinished(OSTask& task, MB_Connection& connection) {
    connection.requestStop();
    if (task.get_taskid() > 0) {
        connection.waitEnded();
        // The wrapper marks its task finished just after the body returns; a finished task is
        // destroyed without waiting on the clock.
        for (int spin = 0; spin < kFinishSpins && task.completed() == 0; ++spin) taskDelay(0);
    }
}

void MB_ConnectionManager::release(u8 slot) {
    stopAndWaitFinished(*tasks_[slot], *connections_[slot]);
    tasks_[slot].reset();
    connections_[slot].reset();
    connectionSlotRelease(slot);
}

void MB_ConnectionManager::idleLogout(u8 slot) {
    if (takeLoginSemaphore(slot, NO_WAIT) != 0) return;
    const u32 timeout = userGetManagement(ENUM_LoginTimeout);
    if (timeout > 0 && connectionGetLoggedInUser(slot, USER_SESSION) != 0) {
        const f64 elapsed = get_ticks() - getLoggedInTime(slot);
        const char* why = nullptr;
        if (elapsed > timeout * kTicksPerMinute) {
            why = "User timed out\n";
        } else if (elapsed < -kTicksPerMinute) {
            why = "User timed out, clock has gone backwards\n";
        }
        if (why != nullptr) {
            connectionSetUser(slot, USER_SESSION, 0);
            connectionSetSecurityStatus(slot, 0, kStatusIdleLogout);
            std::printf("%s", why);
        }
    }
    giveLoginSemaphore(slot);
}

void MB_ConnectionManager::manageInactiveConnections() {
    if (lock_if_free(lock_) != 1) return;
    sweepRetired();
    for (u8 slot = 0; slot < connections_.size(); ++slot) {
        MB_Connection* c = connections_[slot].get();
        if (c == nullptr) continue;
        if (c->getConnectionActive()) {
            idleLogout(slot);
            if (slot == CONNECTION_SLOT_TRIAL) boundTrial();
        } else if (c->waitsForNext() && c->idleTicks() < kWaitForNextSeconds * static_cast<u32>(sysClkRateGet())) {
            // The ended connection's context goes once the task waits (its logout with it); the task stays.
            if (c->waitingForNext()) releaseContextUnderLogin(slot);
        } else if (tasks_[slot]->completed() != 0 || c->getConnectionStop()) {
            // The slot leaves under its login mutex; the engine does not wait for it, as for the
            // idle check, and reaps in a later cycle instead.
            releaseUnderLogin(slot);
        } else {
            c->requestStop();
        }
    }
    unlock(lock_);
}
