// The ping task: one probe per request, its outcome kept in the status word until the next.
#include "ping/ping_utility.h"

#include <cerrno>
#include <cstring>

#include "kernel/task_table.h"
#include "net/ping.h"
#include "ping_commands.h"

// Runs network probes in a task of their own so that callers need not wait. initiateRequest stores
// the host, marks the status as running and gives wake_; runTask wakes, probes once and replaces
// the status with the outcome, which callers poll. hostLock_ guards the host text between the two
// sides.
pingUtility* g_pPingTask = nullptr;

namespace {

OSTask* g_pingTask = nullptr;

PingStatus failureStatus(int error) {
    switch (error) {
        case EINVAL: return PING_STATUS_INVALID;
        case S_pingLib_NOT_INITIALIZED: return PING_STATUS_NOT_INITIALISED;
        case S_pingLib_TIMEOUT: return PING_STATUS_TIMEOUT;
        default: return PING_STATUS_FAILED;
    }
}

}  // namespace

pingUtility::pingUtility(int port, Probe probe)
    : wake_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)),
      hostLock_(semMCreate(SEM_Q_PRIORITY)),
      port_(port),
      probe_(probe != nullptr ? probe : ::ping) {}

pingUtility::~pingUtility() {
    semDelete(wake_);
    semDelete(hostLock_);
}

void pingUtility::initiateRequest(const char* host) {
    semTake(hostLock_, WAIT_FOREVER);
    // Test and store happen under hostLock_, so two callers cannot both start a ping. The status
    // is set before wake_ is given; otherwise a fast probe's outcome could be overwritten by
    // RUNNING.
    if (status_.load() != PING_STATUS_RUNNING) {
        status_.store(PING_STATUS_RUNNING);
        const std::size_t n = host != nullptr ? strnlen(host, kHostLength) : 0;
        std::memcpy(host_, host, n);
        host_[n] = '\0';
        semGive(wake_);
    }
    semGive(hostLock_);
}

void pingUtility::runTask() {
    while (!stopRequested()) {
        semTake(wake_, WAIT_FOREVER);
        // shutdown() gives the same semaphore as a request, so waking alone does not mean there is
        // a host to probe.
        if (stopRequested()) break;
        char host[kHostLength + 1];
        semTake(hostLock_, WAIT_FOREVER);
        // The private copy lets the probe run without the lock, so initiateRequest never waits for
        // a slow host.
        std::memcpy(host, host_, sizeof host);
        semGive(hostLock_);
        // Clears any earlier error, so failureStatus judges only what this probe reports.
        errnoSet(0);
        const STATUS result = probe_(host, port_);
        if (result == OK) {
            status_.store(PING_STATUS_REPLY);
        } else {
            status_.store(result == ERROR ? failureStatus(errnoGet()) : PING_STATUS_FAILED);
        }
    }
}

void C_inter_ping_initiate(pingUtility* object, const char* host) {
    if (object != nullptr) object->initiateRequest(host);
}

u8 C_inter_ping_status(pingUtility* object) { return object != nullptr ? object->getStatus() : u8{PING_STATUS_IDLE}; }

void create_ping_task() {
    if (g_pPingTask != nullptr) return;
    g_pPingTask = new pingUtility();
    g_pingTask = new OSTask(task_table::kPing, g_pPingTask);
    g_pingTask->start();
    registerPingShellCommands();
}
