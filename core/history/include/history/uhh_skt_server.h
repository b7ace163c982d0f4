#pragma once
// The local history server: task "UHHS" accepts TCP connections on 127.0.0.1 and gives each of up
// to four a task ("UHH0".."UHH3") that passes requests to uhhMsg and writes the responses back;
// task "UHHR" asks the navigator manager now and then to refresh the histories nobody reads.
// Start-up makes both through the global target of the protocol with the stored settings.
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "history/uhh_msg.h"
#include "kernel/kernel.h"
#include "tasks/os_task.h"

namespace net {
class SocketWait;
}

namespace history {

class UhhSocketInbox;

inline constexpr u16 kUhhServerPort = 50010;
inline constexpr u32 kUhhMaxRequestPayload = 512;  // a 256-character directory, the longest any command takes

// Given when a task body's runTask is left: a body that waits outside the kernel (on a socket) may
// still be leaving that wait when its task is deleted, so its owner waits for this before freeing it.
class UhhTaskEnd {
public:
    UhhTaskEnd() : sem_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {}
    ~UhhTaskEnd() {
        if (sem_ != nullptr) semDelete(sem_);
    }
    UhhTaskEnd(const UhhTaskEnd&) = delete;
    UhhTaskEnd& operator=(const UhhTaskEnd&) = delete;
    void give() { semGive(sem_); }
    void wait() { semTake(sem_, WAIT_FOREVER); }

private:
    SEM_ID sem_;
};

// Serves one connection until the peer closes it, an error, a malformed frame or a minute without
// a request; then destroys the connection's navigators.
class UhhStreamConn : public OSRunnableTask {
public:
    static constexpr int kIdleSeconds = 60;

    UhhStreamConn(int inSocket, int outSocket);
    ~UhhStreamConn() override;
    void runTask() override;
    void wake();
    void waitEnded() { ended_.wait(); }
    // Kernel ticks since the last reply went out (or the connection was made).
    u32 idleTicks() const { return tickGet() - lastReply_.load(); }

private:
    bool readExact(u8* to, std::size_t n);
    bool requestWaiting() const;
    bool reply(std::size_t n);
    bool writeAll(const u8* from, std::size_t n);
    bool wait(int socket, short events);
    void serve();

    UhhTaskEnd ended_;
    int in_;
    int out_;
    bool failed_ = false;
    std::atomic<u32> lastReply_;
    std::vector<u8> request_;
    // The replies held while the requests sent with them are served, then the one being made.
    std::vector<u8> response_;
    std::size_t held_ = 0;
    std::unique_ptr<UhhSocketInbox> inbox_;
    std::unique_ptr<net::SocketWait> wait_;
};

class UhhSktServer : public OSRunnableTask {
public:
    static constexpr int kSlots = 4;
    static constexpr int kOtherPeers = 2;  // slots a peer other than 127.0.0.1 may hold
    // With every slot held, a newcomer gets the slot of the connection idle longest, once that has
    // had no request for this long: idle clients do not shut out the web's requests.
    static constexpr int kYieldSeconds = 5;
    // Yields given a connection's task to mark itself finished once its body has ended.
    static constexpr int kFinishYields = 1000;

    UhhSktServer(u8 connPriority, u16 connStack);
    ~UhhSktServer() override;
    void runTask() override;
    void newConnection(int socket, const char* peer);
    void deactivateConnection(int slot);
    void killConnections();
    void wake();
    void waitEnded() { ended_.wait(); }

private:
    struct UHH_SKTCONNECTION {
        bool inUse = false;
        int socket = -1;
        std::unique_ptr<UhhStreamConn> conn;
        std::unique_ptr<OSTask> task;
        std::string peer = "127.0.0.1";
    };

    void serve();
    // The slot of the connection that has gone longest without a request, kYieldSeconds at least;
    // -1 when none. A request that came meanwhile is cut short: its client sees the connection end.
    int idlest() const;
    // Ends the slot's connection, waits for its task and releases the slot.
    void endConnection(int slot);

    UhhTaskEnd ended_;
    u8 connPriority_;
    u16 connStack_;
    std::atomic<int> listen_{-1};
    std::array<UHH_SKTCONNECTION, kSlots> slots_;
    std::unique_ptr<net::SocketWait> wait_;
};

class UhhRefresher : public OSRunnableTask {
public:
    explicit UhhRefresher(i32 period);
    void runTask() override;

private:
    int ticks_;
};

// Start-up settings, then the two tasks through the protocol; false after printing the status.
void uhhInitialise(u8 serverPriority, u16 serverStack, u8 connPriority, u16 connStack, u8 refresherPriority,
                   u16 refresherStack, i32 refreshPeriod);
bool uhhCreateSocketServer();
bool uhhCreateRefresher();
// History can be served: the server is bound and the recording task has flushed once.
bool UhhSktServer_ready();

// The port the server binds (board.toml [ports] history); 0 lets the host choose (tests).
void uhhSetServerPort(u16 port);
u16 uhhServerPort();
// The port bound, 0 before.
u16 uhhBoundPort();

// Global commands 18 and 19: create the server or the refresher and start its task once.
UhhStatus uhhStartServer(u8 priority, u8 connPriority, u16 stack, u16 connStack);
UhhStatus uhhStartRefresher(u8 priority, u16 stack, i32 period);
// Ends the server with its connections and the refresher.
void uhhStopTasks();
// Ends them and destroys the navigator manager: an orderly stop, and tests between cases.
void uhhReset();

}  // namespace history
