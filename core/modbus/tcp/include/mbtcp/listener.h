#pragma once
// Task "MBL": accepts Modbus/TCP connections and hands each socket to the connection manager; one
// it has no room for waits, unserved, for its first request (newcomers.h).
// A failed bind or listen is retried with growing pauses rather than giving the slave up; the
// console says where it listens, or once why it cannot.
#include <atomic>

#include "base/types.h"
#include "mbtcp/connection_manager.h"
#include "mbtcp/newcomers.h"
#include "mbtcp/socket_wait.h"
#include "mbtcp/task_end.h"
#include "tasks/os_task.h"

class MB_Listener : public OSRunnableTask {
public:
    MB_Listener(MB_ConnectionManager* manager, const MbListenConfig& config);
    ~MB_Listener() override;
    void runTask() override;
    void requestStop();
    // After the task was started and stopped: returns once runTask has been left.
    void waitEnded() { ended_.wait(); }
    u16 boundPort() const { return bound_.load(); }

private:
    TaskEndSignal ended_;
    bool openSocket();

    MB_ConnectionManager* manager_;
    mbtcp::Newcomers newcomers_{manager_};  // only the listener task touches them
    MbListenConfig config_;
    std::atomic<int> socket_{-1};
    std::atomic<u16> bound_{0};
    bool failureShown_ = false;  // only the listener task touches it
    mbtcp::SocketWait wait_;
};
