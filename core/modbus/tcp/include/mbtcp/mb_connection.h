#pragma once
// One Modbus/TCP connection task "MBC%02d": reads one request at a time, checks its MBAP length,
// routes it by unit identifier, hands the frame to its executor and writes the reply back. A task
// of a bridge's slot outlives its connection: it waits for the slot's next one (a new task per
// connection costs a master that connects for each request, the serial bridge, more than the
// request itself). A newcomer on trial is served its login alone, and the manager judges it after
// each request (connection_manager.h).
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "base/types.h"
#include "exchange/exchange.h"
#include "mbtcp/driver.h"
#include "mbtcp/frame.h"
#include "mbtcp/socket_wait.h"
#include "mbtcp/task_end.h"
#include "tasks/os_task.h"

class MB_ConnectionManager;

class MB_Connection : public OSRunnableTask {
public:
    // waitsForNext: once the connection ends, the task waits for resume() instead of ending.
    // executor: runs the instrument's own requests on this task while it is free (null: every
    // request goes through the exchange "DRVX").
    MB_Connection(u8 slot, int socket, const char* peer, u16 peerPort, bool waitsForNext = false,
                  MB_Driver* executor = nullptr);
    ~MB_Connection() override;
    void runTask() override;
    // Asks the task to end: a blocked read returns at once.
    void requestStop();
    // After the task was started and stopped: returns once runTask has been left.
    void waitEnded() { ended_.wait(); }

    bool getConnectionActive() const { return active_.load(); }
    bool getConnectionStop() const { return stopRequested(); }
    u8 getConnectionNumber() const { return slot_; }
    // Kernel ticks since the last request was answered (or the connection was made).
    u32 idleTicks() const { return tickGet() - lastRequest_.load(); }
    // A request has been read and its reply not yet written.
    bool serving() const { return serving_.load(); }
    bool waitsForNext() const { return waitsForNext_; }
    // The connection has ended and the task waits for the slot's next one.
    bool waitingForNext() const { return waiting_.load(); }
    // Hands a waiting task its next connection (the socket is then its own); false when the task
    // is not waiting or is asked to end.
    bool resume(int socket, const char* peer);

    // Before the task starts: the connection is a newcomer on trial, judged by the manager.
    void putOnTrial(MB_ConnectionManager* judge) { judge_ = judge; }
    // On trial: whether it has sent its password.
    bool passwordGiven() const { return passwordGiven_; }
    const char* peer() const { return peer_; }
    // On its own task, from the manager's judgement: the slot the connection, on trial until now,
    // has been moved to with its context.
    void adoptSlot(u8 slot);

private:
    TaskEndSignal ended_;
    bool readRequest(u32* begun, u32* headerAt);
    ssize_t receiveWaiting(u8* into, std::size_t room);
    bool readRest(u8* into, std::size_t need, std::size_t room, std::size_t* got, u32 begun);
    bool writeAll(const u8* from, std::size_t n);
    bool serveOne();
    // Executes the request read and writes its reply; false when the connection ends.
    bool answer(u32 begun, u32 started);
    // On trial: whether the request read is served (a step of the login, or any other once the
    // login took a slot); a request refused ends the connection.
    bool trialServes();
    void setConnectionInActive();

    std::atomic<bool> active_{true};
    const bool waitsForNext_;
    MB_Driver* const executor_;
    std::atomic<bool> waiting_{false};
    std::atomic<u32> lastRequest_;
    std::atomic<bool> serving_{false};
    std::atomic<u8> slot_;
    MB_ConnectionManager* judge_ = nullptr;  // while on trial
    bool passwordGiven_ = false;
    std::atomic<int> socket_;
    char peer_[18] = {};
    MbFrame frame_;
    // The stored values the request being served changed, for their undoing.
    nvol::ChangeLog changes_;
    // Bytes read past the request being served: the start of the next one.
    u8 pending_[MB_HEADER + MB_LENGTH_MAX] = {};
    std::size_t pendingCount_ = 0;
    xcb* own_ = nullptr;
    xcb* driver_ = nullptr;
    xcb* gateway_ = nullptr;
    SEM_ID wake_;  // given by requestStop and resume
    mbtcp::SocketWait wait_;
};
