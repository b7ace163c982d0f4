// The refresher task, the start-up settings and the creation of the history server's tasks.
#include <cstdio>
#include <memory>

#include "base/be.h"
#include "history/dre_task.h"
#include "history/uhh_skt_server.h"
#include "systime/time_conversion.h"

namespace history {
namespace {

// Kept by uhhInitialise until uhhCreateSocketServer and uhhCreateRefresher put them into their
// requests; zero before that. The uhhStart functions take their values as arguments instead.
struct Settings {
    u8 serverPriority = 0, connPriority = 0, refresherPriority = 0;
    u16 serverStack = 0, connStack = 0, refresherStack = 0;
    i32 refreshPeriod = 0;
};
Settings g_settings;

// Each body with the task that runs it; made once, ended only by uhhStopTasks.
template <class Body>
struct Running {
    // The task holds a bare pointer to the body. Members are destroyed in reverse order, so
    // declaring the body first makes the task go before what it runs.
    std::unique_ptr<Body> body;
    std::unique_ptr<OSTask> task;
};
Running<UhhSktServer> g_server;
Running<UhhRefresher> g_refresher;

// Makes the body, then the task that runs it. If a task already exists the answer is Ok and the
// new priority, stack and make are ignored.
template <class Body, class Make>
UhhStatus start(Running<Body>* r, const char* name, u8 priority, u16 stack, Make make) {
    if (r->task) return UhhStatus::Ok;
    r->body = make();
    r->task = std::make_unique<OSTask>(name, priority, 0, stack, r->body.get());
    r->task->start();
    // The start failed: both are dropped, so r->task is null again and a later call can retry.
    if (r->task->get_taskid() == ERROR) {
        r->task.reset();
        r->body.reset();
        return UhhStatus::NoMemory;
    }
    return UhhStatus::Ok;
}

// The refresher waits only in the kernel, where deleting its task ends it.
void stop(Running<UhhRefresher>* r) {
    r->task.reset();
    r->body.reset();
}

// The server waits on its socket: it is asked to end and waited for before it is freed.
void stop(Running<UhhSktServer>* r) {
    // Without a task there is no body either, and the calls below would go through a null pointer.
    if (!r->task) return;
    // The stop request comes before the wake, so that the woken task finds it set. Without the
    // wake the task could sit out its current socket wait first.
    r->body->stop();
    r->body->wake();
    r->body->waitEnded();
    r->task.reset();
    r->body.reset();
}

// Sends a command with n parameter bytes through uhhMsg and returns the status byte of the reply.
// The parameters must fit in the request header from UHH_REQ_PARAM on; n is not checked.
UhhStatus send(u8 command, const u8* params, std::size_t n) {
    u8 req[UHH_REQ_HEADER] = {};
    u8 res[UHH_RES_HEADER] = {};
    req[UHH_REQ_COM] = UHH_COM_NATIVE;
    req[UHH_REQ_TARGET] = UHH_TARGET_GLOBAL;
    req[UHH_REQ_CMD] = command;
    for (std::size_t i = 0; i < n; ++i) req[UHH_REQ_PARAM + i] = params[i];
    uhhMsg(req, res, sizeof res);
    return static_cast<UhhStatus>(res[UHH_RES_STATUS]);
}

}  // namespace

// Turns seconds into ticks, counting a period of zero or less as one second: at 60 ticks per
// second, 5 gives 300 and 0 gives 60.
UhhRefresher::UhhRefresher(i32 period) : ticks_(static_cast<int>(get_ticks_per_second()) * (period > 0 ? period : 1)) {}

void UhhRefresher::runTask() {
    u8 req[UHH_REQ_HEADER] = {};
    u8 res[UHH_RES_HEADER];
    req[UHH_REQ_COM] = UHH_COM_NATIVE;
    req[UHH_REQ_TARGET] = UHH_TARGET_MANAGER;
    req[UHH_REQ_CMD] = 20;
    while (!stopRequested()) {
        uhhMsg(req, res, sizeof res);  // 4 while no manager exists: nothing to refresh
        // Delays after the request, so the first refresh goes out at once and the time a request
        // takes adds to the period.
        taskDelay(ticks_);
    }
}

void uhhInitialise(u8 serverPriority, u16 serverStack, u8 connPriority, u16 connStack, u8 refresherPriority,
                   u16 refresherStack, i32 refreshPeriod) {
    // Follows the member order of Settings, priorities before stacks, not the interleaved
    // parameter order.
    g_settings = {serverPriority, connPriority,   refresherPriority, serverStack,
                  connStack,      refresherStack, refreshPeriod};
}

bool uhhCreateSocketServer() {
    // Parameter layout: the two priorities in bytes 0 and 1, the server stack in 2 and 3, the
    // connection stack in 4 and 5, both big-endian.
    u8 p[6] = {g_settings.serverPriority, g_settings.connPriority};
    store_be<u16>(p + 2, g_settings.serverStack);
    store_be<u16>(p + 4, g_settings.connStack);
    const UhhStatus st = send(18, p, sizeof p);
    if (st != UhhStatus::Ok) std::printf("uhhCreateSocketServer Err = %d\n", static_cast<int>(st));
    return st == UhhStatus::Ok;
}

bool uhhCreateRefresher() {
    // Priority in byte 0, stack in 1 and 2, period in 3 to 6.
    u8 p[7] = {g_settings.refresherPriority};
    store_be<u16>(p + 1, g_settings.refresherStack);
    store_be<i32>(p + 3, g_settings.refreshPeriod);
    const UhhStatus st = send(19, p, sizeof p);
    if (st != UhhStatus::Ok) std::printf("uhhCreateRefresher Err = %d\n", static_cast<int>(st));
    return st == UhhStatus::Ok;
}

// Needs both a bound port and a completed first flush.
bool UhhSktServer_ready() { return uhhBoundPort() != 0 && g_DREFirstFlushComplete.load() != 0; }

UhhStatus uhhStartServer(u8 priority, u8 connPriority, u16 stack, u16 connStack) {
    // start calls the lambda before it returns, so capturing by reference is enough, and no server
    // is built when one already runs.
    return start(&g_server, "UHHS", priority, stack,
                 [&] { return std::make_unique<UhhSktServer>(connPriority, connStack); });
}

UhhStatus uhhStartRefresher(u8 priority, u16 stack, i32 period) {
    return start(&g_refresher, "UHHR", priority, stack, [&] { return std::make_unique<UhhRefresher>(period); });
}

// Leaves both pairs empty, so the tasks can be started again.
void uhhStopTasks() {
    stop(&g_refresher);
    stop(&g_server);
}

}  // namespace history
