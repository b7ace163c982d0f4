#pragma once
// The server's shared state and the pieces the session task, the data connection and the
// listening task use of each other.
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "ftp/ftpd.h"
#include "kernel/kernel.h"
#include "net/socket_wait.h"

namespace ftp {

constexpr u32 kTypeBinary = 0x1;
constexpr u32 kTypeAscii = 0x2;
constexpr u32 kLoggedIn = 0x1000;
constexpr u32 kPassivePending = 0x10000;

// Bounds of the waits on a peer: an accept or connect of the data connection, and a transfer
// that makes no progress.
constexpr int kDataConnectSeconds = 60;
constexpr int kIdleSeconds = 200;

struct Session {
    Session* next = nullptr;
    u32 flags = kTypeBinary;
    std::atomic<u64> byteCount{0};
    int ctrl = -1;
    bool ctrlFailed = false;  // a reply could not be sent: nothing more is
    int data = -1;
    sockaddr_in peer{};
    sockaddr_in dataAddress{};
    std::vector<char> buffer;
    std::atomic<u32> lastActivityTick{0};
    std::string currentDirectory;
    std::string user;
    std::string renameFrom;
    SEM_ID mutex = nullptr;
    net::SocketWait wait;  // every wait on the session's sockets; woken by a stop

    void touch() {
        byteCount.store(0);
        lastActivityTick.store(tickGet());
    }
};

// The server's one state.
struct Server {
    SEM_ID listMutex = nullptr;
    SEM_ID sessionsGone = nullptr;
    SEM_ID listenerEnded = nullptr;
    Session* sessions = nullptr;
    int listenSocket = -1;
    TASK_ID listenTask = ERROR;
    std::atomic<bool> active{false};
    std::atomic<bool> stop{false};
    std::atomic<u16> boundPort{0};
    int sessionCounter = 0;
    int currentClients = 0;  // ftpsCurrentClients, under listMutex
    FtpLoginRoutine login = nullptr;
    std::string defaultDirectory;
    std::unique_ptr<net::SocketWait> listenWait;  // made with each start, on the clock of the moment
};
Server& server();
extern std::atomic<u8> ftpAccessToUSB;

int secondsToTicks(int seconds);
// Waits for events on the socket at most timeoutTicks, in slices of a second with a kernel call
// between them, where a deletion of the task (the instrument stopping) takes effect. WAIT_FOREVER
// waits in one piece, which a stop (SocketWait::wake) or a deletion of the task ends (Woken).
net::SocketReady waitSocket(net::SocketWait& wait, int socket, short events, int timeoutTicks);
// Sets keep-alive on a socket: idle and interval seconds, probe count.
void keepAlive(int socket, int probes);

// The session task's body: greeting, command loop, and the session freed at its end.
void sessionTask(std::intptr_t session);
// Frees a session: off the list, counters down, sockets closed; gives sessions-gone when the last
// one ends during a stop.
void freeSession(Session* s);

// Sends one reply line ("%d%c" code and ' ' or '-', the text, CR LF). False when it could not be
// sent; the session then sends nothing more.
bool reply(Session& s, int code, bool continued, const std::string& text);
bool reply(Session& s, int code, const std::string& text);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The data connection of a transfer or listing (passive accept or active connect) with its 150 or
// 125 reply; false (after its own 425 reply) when there is none.
bool openDataConnection(Session& s);
void closeDataConnection(Session& s);
// Writes all bytes to the data connection, waiting while the peer reads; false when it fails, the
// peer made no progress for kIdleSeconds, or the server stops.
bool dataSend(Session& s, const char* bytes, std::size_t length);
// Up to length bytes from the data connection: the count, 0 at its end, -1 on failure, no
// progress within kIdleSeconds, or a stop.
long dataReceive(Session& s, char* bytes, std::size_t length);
// PASV: a listening data socket on the control connection's local address.
void passive(Session& s);
// PORT: the data address, checked against the control peer.
void port(Session& s, const std::string& argument);

// RETR and STOR over an open file or temporary file (with their final replies).
void sendFile(Session& s, const std::string& realPath);
void receiveFile(Session& s, const std::string& realPath, const std::string& argument);

}  // namespace ftp
