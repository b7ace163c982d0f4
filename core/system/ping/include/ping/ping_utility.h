#pragma once
// The ping task: tests whether a host answers, away from the block engine. A caller hands it a
// host and polls the status word; the task probes once per request.
#include <atomic>

#include "kernel/kernel.h"
#include "tasks/os_task.h"

enum PingStatus : u8 {
    PING_STATUS_IDLE = 0,
    PING_STATUS_RUNNING = 1,
    PING_STATUS_REPLY = 2,
    PING_STATUS_FAILED = 3,
    PING_STATUS_INVALID = 4,          // error number 22
    PING_STATUS_NOT_INITIALISED = 5,  // the ping facility had no socket
    PING_STATUS_TIMEOUT = 6,
};

class pingUtility : public OSRunnableTask {
public:
    static constexpr u8 kHostLength = 103;
    // The probe: the network stack's ping, aimed at the port (the Modbus service, 502) where
    // no echo request can be sent.
    using Probe = STATUS (*)(const char* host, int port);

    explicit pingUtility(int port = 502, Probe probe = nullptr);
    ~pingUtility() override;

    void runTask() override;
    // While a ping runs the request is ignored; a longer host is cut to 103 characters.
    void initiateRequest(const char* host);
    u8 getStatus() const { return status_.load(); }
    // Stops the task: its wait for a request ends, so it sees the stop flag at once.
    void shutdown() {
        stop();
        semGive(wake_);
    }

private:
    std::atomic<u8> status_{PING_STATUS_IDLE};
    char host_[kHostLength + 1] = {};
    SEM_ID wake_;
    SEM_ID hostLock_;
    int port_;
    Probe probe_;
};

void C_inter_ping_initiate(pingUtility* object, const char* host);
u8 C_inter_ping_status(pingUtility* object);

// The system's ping task, made and started once by start-up (task "ping"); nullptr before.
extern pingUtility* g_pPingTask;
void create_ping_task();
