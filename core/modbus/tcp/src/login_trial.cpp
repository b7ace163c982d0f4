// A newcomer on trial: a master that came while every slot of its range was taken and whose first
// request logs in. It is served its login alone, in the trial's context, and takes the slot of a
// master nobody is logged in on only once that login has succeeded; otherwise it is closed and
// nobody gives way. The console says why each newcomer is refused.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "access/connection.h"
#include "kernel/kernel.h"
#include "mbtcp/connection_manager.h"
#include "mbtcp/mb_connection.h"
#include "slave/net_settings.h"
#include "slot_ranges.h"
#include "usertable/user_table.h"

namespace {

using namespace mbtcp::slots;
constexpr u8 kTrial = CONNECTION_SLOT_TRIAL;
// A master that sent a request within this keeps its slot, logged in or not.
constexpr u32 kPollingSeconds = 1;
// A newcomer's login, its password check included, succeeds within this or ends: a check slowed
// after failures from the same address, or run behind busier tasks on a loaded host, takes seconds.
constexpr u32 kTrialSeconds = 15;
constexpr u8 kStatusAwaited = 2;  // the password check has not ended

u32 ticksOf(u32 seconds) { return seconds * static_cast<u32>(sysClkRateGet()); }

const char* failureOf(u8 status) {
    switch (status) {
        case 0: return "wrong password, or no such user";
        case 3: return "account disabled";
        case 4: return "password expired";
        case 6: return "security data reloaded meanwhile";
        default: return "refused";
    }
}

}  // namespace

void MB_ConnectionManager::sayRefused(const char* peer, const char* why) {
    char line[sizeof lastRefusal_];
    std::snprintf(line, sizeof line,
                  "Modbus: %s refused: every slot for masters on the network is taken, and %s; nobody gave way\n", peer,
                  why);
    bool repeated = false;
    {
        kernel::SpinGuard hold(refusalLock_);
        repeated = std::strcmp(line, lastRefusal_) == 0;
        if (!repeated) std::memcpy(lastRefusal_, line, sizeof line);
    }
    if (!repeated) std::printf("%s", line);
}

bool MB_ConnectionManager::anyAnonymousMaster() const {
    for (u8 s = kFirstOther; s <= kLastOther; ++s) {
        if (connections_[s] != nullptr && connectionGetLoggedInUser(s, USER_SESSION) == 0) return true;
    }
    return false;
}

int MB_ConnectionManager::beginLoginTrial(int socket, const char* peer, u16 peerPort) {
    lock(lock_);
    int slot = -1;
    const char* why = nullptr;
    if (chooseSlot(peer, false) >= 0 || (retireEnded() > 0 && chooseSlot(peer, false) >= 0)) {
        slot = assignLocked(socket, peer, peerPort);  // a slot came free meanwhile
    } else if (connections_[kTrial] != nullptr) {
        why = "another newcomer is logging in";
    } else if (!anyAnonymousMaster()) {
        why = "every master there is logged in";
    } else if (!connectionSlotOccupy(kTrial, peer, false)) {
        why = "its login could not begin";
    } else {
        trialSince_ = tickGet();
        startConnection(kTrial, socket, peer, peerPort, false);
        slot = kTrial;
    }
    if (why != nullptr) close(socket);
    unlock(lock_);
    if (why != nullptr) sayRefused(peer, why);
    return slot;
}

MB_ConnectionManager::TrialVerdict MB_ConnectionManager::judgeTrial(MB_Connection& c, bool beforeOther, u8 exception) {
    const u32 end = trialSince_ + ticksOf(kTrialSeconds);
    // The check runs in a task of its own: a request that is none of the login's waits for it.
    while (beforeOther && c.passwordGiven() && connectionGetSecurityStatus(kTrial, 0) == kStatusAwaited &&
           !c.getConnectionStop() && static_cast<i32>(tickGet() - end) < 0) {
        taskDelay(1);
    }
    if (c.getConnectionStop()) return TrialVerdict::Refused;  // its time is up, and said
    if (exception == 0 && connectionGetLoggedInUser(kTrial, USER_SESSION) != 0)
        return admitTrial(c) ? TrialVerdict::Admitted : TrialVerdict::Refused;
    const u8 status = connectionGetSecurityStatus(kTrial, 0);
    if (!beforeOther && exception == 0 && status == kStatusAwaited) return TrialVerdict::Pending;
    char why[96];
    if (exception != 0) {
        std::snprintf(why, sizeof why, "its login was answered with exception %u", exception);
    } else if (status != kStatusAwaited) {
        std::snprintf(why, sizeof why, "its login failed (%s)", failureOf(status));
    } else if (c.passwordGiven()) {
        std::snprintf(why, sizeof why, "its password was not checked within %u s", kTrialSeconds);
    } else {
        std::snprintf(why, sizeof why, "it sent another request before its password");
    }
    sayRefused(c.peer(), why);
    return beforeOther ? TrialVerdict::Refused : TrialVerdict::Failed;
}

bool MB_ConnectionManager::admitTrial(MB_Connection& c) {
    const u16 id = connectionGetLoggedInUser(kTrial, USER_SESSION);
    std::string user = getUserName(id);
    if (user.empty()) user = "user " + std::to_string(id);
    char who[64];
    std::snprintf(who, sizeof who, "%s, logged in as %s", c.peer(), user.c_str());
    lock(lock_);
    int slot = chooseSlot(c.peer(), false);
    if (slot < 0 && retireEnded() > 0) slot = chooseSlot(c.peer(), false);
    if (slot < 0 && freeIdleAnonymousSlot(who) >= 0) slot = chooseSlot(c.peer(), false);
    const bool moved = slot >= 0 && connectionSlotMove(kTrial, static_cast<u8>(slot));
    if (moved) {
        net_set_slave_peer(static_cast<u8>(slot), c.peer());
        connections_[slot] = std::move(connections_[kTrial]);
        tasks_[slot] = std::move(tasks_[kTrial]);
        c.adoptSlot(static_cast<u8>(slot));
    }
    unlock(lock_);
    if (!moved) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "it logged in as %s, but every master there is logged in or had a request within the last %u s",
                      user.c_str(), kPollingSeconds);
        sayRefused(c.peer(), why);
    }
    return moved;
}

int MB_ConnectionManager::freeIdleAnonymousSlot(const char* who) {
    const u32 rate = static_cast<u32>(sysClkRateGet());
    int idlest = -1;
    u32 longest = 0;
    for (u8 s = kFirstOther; s <= kLastOther; ++s) {
        const MB_Connection* c = connections_[s].get();
        if (c == nullptr || c->serving() || connectionGetLoggedInUser(s, USER_SESSION) != 0) continue;
        if (const u32 idle = c->idleTicks(); idlest < 0 || idle > longest) {
            longest = idle;
            idlest = s;
        }
    }
    // A master polling now keeps its slot: a newcomer taking it would only be pushed out in turn.
    if (idlest < 0 || longest < ticksOf(kPollingSeconds)) return -1;
    // The slot leaves under its login mutex, as when it is reaped.
    if (takeLoginSemaphore(static_cast<u8>(idlest), NO_WAIT) != 0) return -1;
    char was[18];
    net_get_slave_peer(static_cast<u8>(idlest), was, sizeof was);
    const u32 tenths = longest * 10 / rate;
    std::printf("Modbus: connection %d from %s, nobody logged in, had no request for %u.%u s; its slot goes to %s\n",
                idlest, was, tenths / 10, tenths % 10, who);
    release(static_cast<u8>(idlest));
    giveLoginSemaphore(static_cast<u8>(idlest));
    return idlest;
}

void MB_ConnectionManager::boundTrial() {
    MB_Connection* c = connections_[kTrial].get();
    if (c == nullptr || c->getConnectionStop() ||
        static_cast<i32>(tickGet() - (trialSince_ + ticksOf(kTrialSeconds))) < 0)
        return;
    c->requestStop();
    char why[48];
    std::snprintf(why, sizeof why, "it did not log in within %u s", kTrialSeconds);
    sayRefused(c->peer(), why);
}
