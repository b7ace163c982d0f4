#include "master/telnet_console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "access/login_throttle.h"
#include "access/security_services.h"
#include "kernel/spin_lock.h"
#include "kernel/task_table.h"
#include "login/check_login.h"
#include "net/socket_wait.h"
#include "shell/console_out.h"
#include "shell/shell.h"
#include "usertable/user_table.h"

namespace {

constexpr int kLoginSeconds = 60;
constexpr int kLoginAttempts = 3;
constexpr int kTelnetBufferBytes = 1024;
// Connections logged in at the same time, each by a task of its own; one more is closed at once.
constexpr std::size_t kLoginsAtOnce = 4;

std::atomic<u16> g_port{23};
std::atomic<bool> g_spawned{false};
std::atomic<bool> g_stop{false};
std::atomic<net::SocketWait*> g_acceptWait{nullptr};

// The logged-in connection; its session task closes it. Guarded by the console lock so that a
// replaced connection is never closed and its number reused while another task shuts it down.
int g_current = -1;
// A spin lock, not a semaphore: it must outlive a kernel restart (tests start one per case), and
// its holders only swap descriptors.
kernel::SpinLock g_consoleLock;
class ConsoleLock {
public:
    ConsoleLock() { g_consoleLock.lock(); }
    ~ConsoleLock() { g_consoleLock.unlock(); }
    ConsoleLock(const ConsoleLock&) = delete;
    ConsoleLock& operator=(const ConsoleLock&) = delete;
};

// The connections being logged in and their tasks' waits, so that a stop ends them. Guarded by the
// console lock; a login task clears its entry before its wait goes.
struct Pending {
    int fd = -1;
    net::SocketWait* wait = nullptr;
};
std::array<Pending, kLoginsAtOnce> g_pending;

void setTelnetOption(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

void sendText(int fd, const char* text) { ::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }

// Reads one answer within what is left of the login time; false when the time is up or the client
// went away.
bool answer(int fd, net::SocketWait& wait, u32 start, std::string* line) {
    const u32 limit = static_cast<u32>(kLoginSeconds * sysClkRateGet());
    const u32 spent = tickGet() - start;
    if (spent >= limit) return false;
    return shell::readLine(fd, wait, static_cast<int>(limit - spent), line) == shell::LineRead::Line;
}

bool accepted(const std::string& name, const std::string& password, u16* user) {
    *user = getUserIndex(name.c_str());
    // An empty password never opens the console: a new instrument stays shut until the Engineer
    // has one.
    if (*user == 0 || password.empty() || userGetPermission(*user, ENUM_FullConfiguration) == 0) return false;
    return checkLogin(*user, password.c_str(), 0) == LOGIN_OK;
}

enum class Verdict { Accepted, Refused, Stopped };

// The check after the peer's failures were waited for, in this connection's login task alone; a
// stop ends the wait. Too many attempts of the peer under way are refused unchecked.
Verdict slowedCheck(net::SocketWait& wait, const char* peer, const std::string& name, const std::string& password,
                    u16* user) {
    const login_throttle::Turn turn = login_throttle::admit(peer);
    if (!turn.admitted) return Verdict::Refused;
    if (turn.wait_ticks > 0 && wait.wait(-1, 0, static_cast<int>(turn.wait_ticks)) != net::SocketReady::TimedOut) {
        login_throttle::finish(peer, false);
        return Verdict::Stopped;
    }
    const bool ok = !g_stop.load() && accepted(name, password, user);
    login_throttle::finish(peer, ok);
    return ok ? Verdict::Accepted : Verdict::Refused;
}

// The user the client logged in as, 0 when it gets no shell.
u16 login(int fd, net::SocketWait& wait, const char* peer) {
    const u32 start = tickGet();
    std::string name;
    std::string password;
    for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
        sendText(fd, "User: ");
        if (!answer(fd, wait, start, &name)) return 0;
        sendText(fd, "Password: ");
        const bool answered = answer(fd, wait, start, &password);
        u16 user = 0;
        const Verdict verdict = answered ? slowedCheck(wait, peer, name, password, &user) : Verdict::Stopped;
        explicit_bzero(password.data(), password.size());
        password.clear();
        if (verdict == Verdict::Stopped) return 0;
        if (verdict == Verdict::Accepted) return user;
        sendText(fd, "Login incorrect\r\n");
    }
    return 0;
}

struct Session {
    int fd;
    u16 user;
    u32 peer;
};

void recordIf(void (*record)(u16), u16 user) {
    if (userGetManagement(ENUM_RecordLogins) != 0) record(user);
}

void sessionEntry(std::intptr_t arg) {
    const Session s = *reinterpret_cast<Session*>(arg);
    delete reinterpret_cast<Session*>(arg);
    shell::runSession(s.fd, true, s.peer);
    {
        ConsoleLock hold;
        if (g_current == s.fd) {
            ioGlobalStdSet(1, -1);
            ioGlobalStdSet(2, -1);
            g_current = -1;
        }
        ::close(s.fd);
    }
    recordIf(recordLogout, s.user);
}

// Makes fd the console connection: the previous one is shut (its session ends and closes it).
void takeOver(int fd, u16 user, u32 peer) {
    {
        ConsoleLock hold;
        if (g_current >= 0) ::shutdown(g_current, SHUT_RDWR);
        g_current = fd;
        ioGlobalStdSet(1, fd);
        ioGlobalStdSet(2, fd);
    }
    recordIf(recordLogin, user);
    auto* session = new Session{fd, user, peer};
    if (taskSpawn(task_table::kShellRemote, sessionEntry, reinterpret_cast<std::intptr_t>(session)) == ERROR) {
        delete session;
        ConsoleLock hold;
        ioGlobalStdSet(1, -1);
        ioGlobalStdSet(2, -1);
        g_current = -1;
        ::close(fd);
    }
}

struct LoginJob {
    int fd;
    sockaddr_in peer;
    std::size_t slot;
};

// One connection's login task: the shell for the user it logs in as, else the connection closed.
void loginEntry(std::intptr_t arg) {
    const LoginJob job = *reinterpret_cast<LoginJob*>(arg);
    delete reinterpret_cast<LoginJob*>(arg);
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &job.peer.sin_addr, peer, sizeof peer);
    net::SocketWait wait;
    {
        ConsoleLock hold;
        g_pending[job.slot].wait = &wait;
    }
    const u16 user = g_stop.load() ? 0 : login(job.fd, wait, peer);
    {
        ConsoleLock hold;
        g_pending[job.slot] = Pending{};
    }
    if (user == 0 || g_stop.load()) {
        ::close(job.fd);
        return;
    }
    takeOver(job.fd, user, ntohl(job.peer.sin_addr.s_addr));
}

// Hands the connection to a login task of its own, so that the listening task never waits for a
// client; closes it when as many are being logged in already.
void startLogin(int fd, const sockaddr_in& peer) {
    std::size_t slot = kLoginsAtOnce;
    {
        ConsoleLock hold;
        for (std::size_t i = 0; i < kLoginsAtOnce && slot == kLoginsAtOnce; ++i) {
            if (g_pending[i].fd < 0) slot = i;
        }
        if (slot < kLoginsAtOnce) g_pending[slot].fd = fd;
    }
    if (slot == kLoginsAtOnce) {
        ::close(fd);
        return;
    }
    auto* job = new LoginJob{fd, peer, slot};
    if (taskSpawn(task_table::kConsoleLogin, loginEntry, reinterpret_cast<std::intptr_t>(job)) == ERROR) {
        delete job;
        ConsoleLock hold;
        g_pending[slot] = Pending{};
        ::close(fd);
    }
}

int listenOn(u16 port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    setTelnetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void consoleEntry(std::intptr_t) { telnetConsoleTask(); }

}  // namespace

void setTelnetConsolePort(u16 port) { g_port.store(port); }

void setTelnetConsole() {
    if (g_spawned.exchange(true)) return;
    g_stop.store(false);
    if (taskSpawn(task_table::kTelnetConsole, consoleEntry, 0) == ERROR) g_spawned.store(false);
}

void telnetConsoleTask() {
    const int listener = listenOn(g_port.load());
    if (listener < 0) {
        shell::consolePrintf("telnetConsoleTask - cannot listen on port %u\r\n", g_port.load());
        g_spawned.store(false);
        return;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    shell::consolePrintf("Telnet console listening on port %u\n", static_cast<unsigned>(ntohs(bound.sin_port)));
    net::SocketWait wait;
    g_acceptWait.store(&wait);
    while (!g_stop.load()) {
        if (wait.wait(listener, POLLIN, WAIT_FOREVER) != net::SocketReady::Ready) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) continue;
        setTelnetOption(client, SOL_SOCKET, SO_KEEPALIVE, 1);
        setTelnetOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
        setTelnetOption(client, SOL_SOCKET, SO_SNDBUF, kTelnetBufferBytes);
        setTelnetOption(client, SOL_SOCKET, SO_RCVBUF, kTelnetBufferBytes);
        startLogin(client, peer);
    }
    g_acceptWait.store(nullptr);
    ::close(listener);
    g_spawned.store(false);
}

void telnetConsoleStop() {
    g_stop.store(true);
    if (net::SocketWait* w = g_acceptWait.load()) w->wake();
    ConsoleLock hold;
    if (g_current >= 0) ::shutdown(g_current, SHUT_RDWR);
    for (const Pending& p : g_pending) {
        if (p.fd >= 0) ::shutdown(p.fd, SHUT_RDWR);
        if (p.wait != nullptr) p.wait->wake();
    }
}
