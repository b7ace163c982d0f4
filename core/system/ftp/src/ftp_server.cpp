// Start and stop of the server, its listening task with the idle sweep, and the session table.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "access/security_services.h"
#include "ftp_internal.h"
#include "kernel/task_table.h"

// Kept one above the table's priority; ftpdInit takes the one off again, so the listener runs at
// the table's value unless this variable is changed.
int ftpdTaskPriority = task_table::kFtpdTask.priority + 1;
int ftpdTaskOptions = task_table::kFtpdTask.options;
int ftpdWorkTaskPriority = task_table::kFtpdServ.priority;
int ftpdWorkTaskOptions = task_table::kFtpdServ.options;
int ftpdWorkTaskStackSize = task_table::kFtpdServ.stackSize;
int ftpdWindowSize = 10240;
int ftpsMaxClients = 4;
int ftpdServerPort = 21;
u32 ftpdServerAddress = 0;

// Order matters: ftpdInit takes entry 0 as the directory a new session starts in, and store()
// compares paths with entry 3 to detect a write to USB.
const FtpAlias alias[kFtpAliasCount] = {
    {"/history", "/history", true},
    {"/system", "/system", true},
    {"/startup", "/startup", false},
    {"/usb0", "/usb", true},
};

namespace ftp {

std::atomic<u8> ftpAccessToUSB{0};

namespace {

constexpr int kBacklog = 5;
constexpr int kKeepIdle = 10;
constexpr int kKeepInterval = 5;
constexpr int kControlProbes = 4;
constexpr int kAcceptTries = 60;
constexpr int kWindowMax = 65536;
constexpr int kWindowDefault = 10240;

void setServerInt(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

void sendText(int socket, const std::string& line) {
    // Neither blocks nor raises SIGPIPE: the callers hold listMutex, so a slow or vanished peer
    // may lose the text but cannot stall the listener.
    send(socket, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The sweep at a new connection: a session idle beyond the bound is closed, unless it moved data
// since the last sweep or is executing a command (its mutex is busy); neither holds the listener up.
void sweep() {
    Server& srv = server();
    const u32 now = tickGet();
    for (Session* s = srv.sessions; s != nullptr; s = s->next) {
        // Unsigned subtraction keeps the age right across a wrap of the tick counter: now 5 and
        // last 0xFFFFFFFB give 10 ticks.
        const int idle = static_cast<int>((now - s->lastActivityTick.load()) / static_cast<u32>(sysClkRateGet()));
        if (idle <= kIdleSeconds) continue;
        // Reading the count also resets it, so a transfer is spared only while bytes keep moving
        // between sweeps.
        if (s->byteCount.exchange(0) != 0) continue;
        if (semTake(s->mutex, NO_WAIT) != OK) continue;
        sendText(s->ctrl, format("421 Timeout (%d seconds): closing connection.\r\n", idle));
        // Shut down, not closed, as the descriptor still belongs to the session's task, whose recv
        // then reports the end. s stays valid here because freeSession needs listMutex, which
        // accepted holds.
        shutdown(s->ctrl, SHUT_RDWR);
        s->wait.wake();
        semGive(s->mutex);
        taskDelay(sysClkRateGet() / 10);
    }
}

// Called with listMutex held. Answers null in lockdown, at the client limit, or when memory or a
// semaphore is missing; the session is linked and counted last, so a failure leaves the table
// untouched.
Session* allocateSession() {
    Server& srv = server();
    if (instrument_in_lockdown() || srv.currentClients >= ftpsMaxClients) return nullptr;
    auto* s = new (std::nothrow) Session;
    if (s == nullptr) return nullptr;
    // Sizes outside 2 to 65536 fall back to 10240, as 70000 or 1 would. The lower bound serves
    // readLine, whose limit is the size less one: a limit of 0 would return empty lines without
    // reading.
    const int window = ftpdWindowSize > kWindowMax || ftpdWindowSize < 2 ? kWindowDefault : ftpdWindowSize;
    s->buffer.resize(static_cast<std::size_t>(window));
    s->mutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    if (s->mutex == nullptr || !s->wait.usable()) {
        if (s->mutex != nullptr) semDelete(s->mutex);
        delete s;
        return nullptr;
    }
    s->currentDirectory = srv.defaultDirectory;
    s->next = srv.sessions;
    srv.sessions = s;
    ++srv.sessionCounter;
    ++srv.currentClients;
    return s;
}

void accepted(int c, const sockaddr_in& peer) {
    Server& srv = server();
    setServerInt(c, SOL_SOCKET, SO_KEEPALIVE, 1);
    keepAlive(c, kControlProbes);
    semTake(srv.listMutex, WAIT_FOREVER);
    sweep();
    Session* s = allocateSession();
    if (s == nullptr) {
        sendText(c, "421 Session limit reached, closing control connection\r\n");
        semGive(srv.listMutex);
        close(c);
        return;
    }
    // From here freeSession is what closes c. The fields must be complete before taskSpawn, since
    // the new task may run at once.
    s->ctrl = c;
    s->peer = peer;
    s->dataAddress = peer;
    s->dataAddress.sin_port = htons(20);
    s->touch();
    char name[32];
    std::snprintf(name, sizeof name, task_table::kFtpdServ.name, srv.sessionCounter);
    if (taskSpawn(name, ftpdWorkTaskPriority, ftpdWorkTaskOptions, ftpdWorkTaskStackSize, sessionTask,
                  reinterpret_cast<std::intptr_t>(s)) == ERROR) {
        // freeSession takes listMutex itself and closes c through s->ctrl, so the mutex is given
        // first and there is no close here.
        sendText(c, "421 Service not available, closing control connection\r\n");
        semGive(srv.listMutex);
        freeSession(s);
        return;
    }
    semGive(srv.listMutex);
}

void listenTask(std::intptr_t) {
    Server& srv = server();
    int failures = 0;
    while (!srv.stop.load()) {
        const net::SocketReady r = waitSocket(*srv.listenWait, srv.listenSocket, POLLIN, WAIT_FOREVER);
        if (srv.stop.load()) break;
        if (r == net::SocketReady::Failed) taskDelay(sysClkRateGet());
        if (r != net::SocketReady::Ready) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int c = accept4(srv.listenSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            failures = 0;
            accepted(c, peer);
            continue;
        }
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Other errors are counted in a row, about a second apart, with a line printed at 5, 10,
        // 15 and so on; at 60 the listener gives up. An accepted connection sets the count back to
        // 0.
        if (++failures % 5 == 0) std::printf("waited %2d secs for a socket\n", failures);
        if (failures >= kAcceptTries) {
            srv.active.store(false);
            break;
        }
        taskDelay(sysClkRateGet());
    }
    // Given on both ways out of the loop. ftpdDelete takes it before closing the listening socket;
    // given early, it stays full until then.
    semGive(srv.listenerEnded);
}

void deleteSemaphores() {
    Server& srv = server();
    // The pointers are nulled because ftpdDelete and ftpdCurrentClients read a null listMutex as a
    // server that is not running.
    for (SEM_ID* sem : {&srv.listMutex, &srv.sessionsGone, &srv.listenerEnded}) {
        if (*sem != nullptr) semDelete(*sem);
        *sem = nullptr;
    }
}

int openListenSocket() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    setServerInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(ftpdServerPort));
    a.sin_addr.s_addr = htonl(ftpdServerAddress);
    socklen_t len = sizeof a;
    // getsockname reads back the real port, which differs from the one asked for when
    // ftpdServerPort is 0 and the system picks one.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, kBacklog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::printf("FTP server cannot listen on port %d: %s\n", ftpdServerPort, std::strerror(errno));
        close(s);
        return -1;
    }
    server().boundPort.store(ntohs(a.sin_port));
    std::printf("FTP server listening on port %u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    return s;
}

}  // namespace

Server& server() {
    static Server s;
    return s;
}

int secondsToTicks(int seconds) { return seconds * sysClkRateGet(); }

net::SocketReady waitSocket(net::SocketWait& wait, int socket, short events, int timeoutTicks) {
    // An endless wait needs no slices and no timer: a stop or a delete of the task wakes it.
    if (timeoutTicks == WAIT_FOREVER) return wait.wait(socket, events, WAIT_FOREVER);
    const u32 start = tickGet();
    for (;;) {
        const u32 spent = tickGet() - start;
        if (spent >= static_cast<u32>(timeoutTicks)) return net::SocketReady::TimedOut;
        // Slices last at most a second: with 60 ticks a second and a timeout of 150, about 60, 60
        // and 30. A timeout of 0 returns TimedOut without looking at the socket.
        const int slice = std::min(sysClkRateGet(), static_cast<int>(static_cast<u32>(timeoutTicks) - spent));
        const net::SocketReady r = wait.wait(socket, events, slice);
        if (r != net::SocketReady::TimedOut) return r;
        taskDelay(0);
    }
}

// A silent peer is probed after 10 idle seconds and then every 5; with 4 probes, as accepted
// passes, the connection is dropped after about 30 seconds.
void keepAlive(int socket, int probes) {
    setServerInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    setServerInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdle);
    setServerInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepInterval);
    setServerInt(socket, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

void freeSession(Session* s) {
    Server& srv = server();
    semTake(srv.listMutex, WAIT_FOREVER);
    for (Session** p = &srv.sessions; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    --srv.sessionCounter;
    --srv.currentClients;
    if (s->ctrl >= 0) close(s->ctrl);
    if (s->data >= 0) close(s->data);
    if (s->mutex != nullptr) semDelete(s->mutex);
    delete s;
    // Decided under listMutex, while the list cannot change, but signalled after the mutex is
    // given: ftpdDelete goes on to delete that mutex once it has taken sessionsGone.
    const bool last = srv.stop.load() && srv.sessions == nullptr;
    semGive(srv.listMutex);
    if (last) semGive(srv.sessionsGone);
}

}  // namespace ftp

// A call while the server runs only changes the login routine. A null login selects the default
// one, and a start that fails removes its socket and semaphores and answers -1.
int ftpdInit(FtpLoginRoutine login, int stackSize) {
    ftp::Server& srv = ftp::server();
    srv.login = login != nullptr ? login : ftp_authentication_callback_method;
    if (srv.active.load()) return 0;
    srv.stop.store(false);
    srv.currentClients = 0;
    srv.sessionCounter = 0;
    srv.sessions = nullptr;
    srv.listenWait = std::make_unique<net::SocketWait>();
    srv.listMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    srv.sessionsGone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    srv.listenerEnded = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    srv.listenSocket = srv.listMutex != nullptr && srv.sessionsGone != nullptr && srv.listenerEnded != nullptr
                           ? ftp::openListenSocket()
                           : -1;
    if (srv.listenSocket >= 0) {
        srv.defaultDirectory = alias[0].alias;
        srv.active.store(true);
        srv.listenTask = taskSpawn(task_table::kFtpdTask.name, ftpdTaskPriority - 1, ftpdTaskOptions,
                                   stackSize != 0 ? stackSize : ftpdWorkTaskStackSize, ftp::listenTask, 0);
        if (srv.listenTask != ERROR) return 0;
        srv.active.store(false);
        close(srv.listenSocket);
        srv.listenSocket = -1;
    }
    srv.boundPort.store(0);
    ftp::deleteSemaphores();
    return -1;
}

// Blocks until the server has ended: stop and the wakes go out under listMutex, then the sessions
// and the listener are awaited, and after that the socket and semaphores they use are released.
int ftpdDelete() {
    ftp::Server& srv = ftp::server();
    if (srv.listMutex == nullptr) return 0;
    semTake(srv.listMutex, WAIT_FOREVER);
    srv.stop.store(true);
    srv.listenWait->wake();
    const bool sessions = srv.sessions != nullptr;
    for (ftp::Session* s = srv.sessions; s != nullptr; s = s->next) {
        shutdown(s->ctrl, SHUT_RDWR);
        s->wait.wake();
    }
    semGive(srv.listMutex);
    // freeSession gives this semaphore only when it leaves the list empty during a stop; with an
    // empty list here, no task may be left to give it.
    if (sessions) semTake(srv.sessionsGone, WAIT_FOREVER);
    semTake(srv.listenerEnded, WAIT_FOREVER);
    close(srv.listenSocket);
    srv.listenSocket = -1;
    srv.boundPort.store(0);
    ftp::deleteSemaphores();
    srv.active.store(false);
    return 0;
}

u8 ftpdUSBStatus() { return ftp::ftpAccessToUSB.load(); }
u16 ftpdBoundPort() { return ftp::server().boundPort.load(); }

int ftpdCurrentClients() {
    ftp::Server& srv = ftp::server();
    if (srv.listMutex == nullptr) return 0;
    semTake(srv.listMutex, WAIT_FOREVER);
    const int n = srv.currentClients;
    semGive(srv.listMutex);
    return n;
}
