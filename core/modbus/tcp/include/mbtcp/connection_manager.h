#pragma once
// The eleven connection slots of the Modbus/TCP slave: assigns each accepted socket a slot by its
// peer, starts its connection task "MBC%02d", and once per engine cycle logs out idle users and
// reaps connections that have ended. The task of an ended bridge connection waits a while for the
// next bridge connection, which takes it over with a fresh context.
//
// Slots 0-4 take the instrument's own bridges (the web sessions' connections, the serial line's,
// the Modbus master's to its own host; known by their sockets, own_bridges.h), 5 the preferred
// master while free, 7-10 everybody else, any other program on 127.0.0.1 too; 6 is never a TCP
// connection. A peer with no free slot in its range is closed, unless it logs in (newcomers.h): it
// is then served its login on trial, in a context of its own, and takes the slot of a master
// nobody is logged in on only once its login has succeeded.
#include <array>
#include <memory>
#include <vector>

#include "access/connection.h"
#include "base/types.h"
#include "exchange/exchange.h"
#include "kernel/spin_lock.h"
#include "tasks/os_task.h"

class MB_Connection;
class MB_Driver;
class MB_Listener;
class MB_DataCache;

struct MbListenConfig {
    u32 address = 0;  // IPv4, host order; 0 = any
    u16 port = 502;   // 0 = any free port (tests)
    // Where the port is chosen, named when it cannot be opened ("board.toml [ports] modbus").
    const char* portSetting = nullptr;
};

class MB_ConnectionManager {
public:
    // executor: the driver each connection runs its requests on (null: through "DRVX" only).
    MB_ConnectionManager(MB_DataCache* cache, const MbListenConfig& listen, MB_Driver* executor = nullptr);
    ~MB_ConnectionManager();
    MB_ConnectionManager(const MB_ConnectionManager&) = delete;
    MB_ConnectionManager& operator=(const MB_ConnectionManager&) = delete;

    void startAcceptingConnections();
    // The port the listener is bound to, 0 until it is.
    u16 boundPort() const;
    // Takes ownership of the socket: gives it a slot and a task, or closes it. Answers the slot,
    // or -1 when refused. A peer whose range is full gets the slot of a connection that has ended
    // and not yet been reaped, without waiting for that connection's task to finish; otherwise it
    // is refused.
    int makeNewConnection(int socket, const char* peer, u16 peerPort);
    // Takes the socket of a master whose first request logs in, while every slot of its range is
    // taken: it is served its login alone, in the trial's context (one newcomer at a time), and
    // judged after each request (judgeTrial). Answers the slot when one had come free meanwhile,
    // the trial's, or -1 when refused (the console says why).
    int beginLoginTrial(int socket, const char* peer, u16 peerPort);
    enum class TrialVerdict : u8 {
        Pending,   // its login goes on
        Admitted,  // logged in, and moved to a slot with its context
        Failed,    // its login failed: its reply goes out, then it ends
        Refused,   // it ends without a reply
    };
    // Asked by the connection on trial, on its own task, once its request has been executed and
    // before the reply goes out; or, with beforeOther, before a request that is no step of its
    // login, which is served only once the login took the newcomer to a slot (the password check
    // under way is waited for). Logged in, it gets the slot of the connection nobody is logged in
    // on that has been longest without a request, once that has been a second (masters that never
    // log in cannot keep one that does out, and one polling keeps its slot). Bridge slots, and
    // logged-in masters' slots, are never given up. Every end says why on the console.
    // exception: the reply's exception code, 0 for none.
    TrialVerdict judgeTrial(MB_Connection& connection, bool beforeOther, u8 exception);
    // The console's line for a newcomer refused (the same line is not said twice in a row).
    void sayRefused(const char* peer, const char* why);
    // Whether makeNewConnection would give the peer a slot now.
    bool hasRoomFor(const char* peer, u16 peerPort);
    // Idle logout and reaping; called by the engine once per cycle. Skips the cycle while a
    // connection is being created.
    void manageInactiveConnections();
    // Asked by other tasks while the listener fills slots and the engine reaps them. A task that
    // waits for its slot's next connection keeps the slot busy until the ended one's context is gone.
    bool slotBusy(u8 slot) const;

    static MB_ConnectionManager* c_pConnectionmanager;

private:
    int chooseSlot(const char* peer, bool ownBridge) const;
    // makeNewConnection under the lock.
    int assignLocked(int socket, const char* peer, u16 peerPort);
    // Gives the connection the free slot and starts its task.
    void startConnection(u8 slot, int socket, const char* peer, u16 peerPort, bool ownBridge);
    // Frees the slot of the connection nobody is logged in on that is longest without a request,
    // once that has been a second; its slot or -1. who: the newcomer, as the console names it.
    int freeIdleAnonymousSlot(const char* who);
    // Moves the trial's connection, logged in, to a slot; false when none can be given.
    bool admitTrial(MB_Connection& connection);
    bool anyAnonymousMaster() const;
    // Ends a trial that has not logged in within its time.
    void boundTrial();
    // Hands a bridge's socket to a bridge slot's task that waits for its next connection; the
    // slot, or -1 when none waits.
    int resumeWaiting(int socket, const char* peer);
    // Frees the slots of connections that have ended, as the engine's reaping does, without
    // waiting for a task that has not finished yet; how many.
    int retireEnded();
    // Frees an ended connection's slot (its context under the login mutex) and asks its task to
    // stop; task and connection are destroyed once it has finished. False when the login mutex is
    // busy or too many wait for that already.
    bool retireUnderLogin(u8 slot);
    // Destroys the retired connections whose tasks have finished.
    void sweepRetired();
    // release() under the slot's login mutex while the slot holds a context; false when busy.
    bool releaseUnderLogin(u8 slot);
    // Frees the slot's context, if it holds one, under its login mutex (the task stays); false
    // when the mutex is busy and the context is still held.
    static bool releaseContextUnderLogin(u8 slot);
    void idleLogout(u8 slot);
    static void stopAndWaitFinished(OSTask& task, MB_Connection& connection);
    // Stops the slot's task, frees its connection and the slot.
    void release(u8 slot);

    MB_DataCache* cache_;
    MB_Driver* executor_;
    xcb* lock_ = nullptr;
    // The eleven slots and the trial's; null until taken.
    std::array<std::unique_ptr<MB_Connection>, CONNECTION_SLOT_TRIAL + 1> connections_;
    std::array<std::unique_ptr<OSTask>, CONNECTION_SLOT_TRIAL + 1> tasks_{};
    u32 trialSince_ = 0;  // tick the trial began
    kernel::SpinLock refusalLock_;
    char lastRefusal_[256] = {};  // the console's last line for a refused newcomer
    struct Retired {
        std::unique_ptr<OSTask> task;  // destroyed first: it may still run the connection
        std::unique_ptr<MB_Connection> connection;
    };
    std::vector<Retired> retired_;
    std::unique_ptr<MB_Listener> listener_;
    std::unique_ptr<OSTask> listenerTask_;
};
