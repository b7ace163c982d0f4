// The data connection of a session and the transfers over it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "board/memory_map.h"
#include "filecopy/replacing_file.h"
#include "ftp/ftp_store.h"
#include "ftp_internal.h"
#include "ios/ios.h"
#include "net/destination.h"

namespace ftp {
namespace {

constexpr u16 kActiveSourcePort = 20;
constexpr u16 kLowestClientPort = 1024;
constexpr int kDataProbes = 4;

// Data sockets close at once, without lingering.
constexpr linger dataConnLinger{0, 0};

void setInt(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

void tuneData(Session& s, int socket, int probes) {
    keepAlive(socket, probes);
    setInt(socket, SOL_SOCKET, SO_SNDBUF, static_cast<int>(s.buffer.size()));
    setInt(socket, SOL_SOCKET, SO_RCVBUF, static_cast<int>(s.buffer.size()));
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &dataConnLinger, sizeof dataConnLinger);
}

bool localAddress(const Session& s, sockaddr_in* out) {
    socklen_t len = sizeof *out;
    return getsockname(s.ctrl, reinterpret_cast<sockaddr*>(out), &len) == 0 && out->sin_family == AF_INET;
}

// A data connection from the control peer, within the accept bound; others are turned away.
int acceptFromPeer(Session& s) {
    const u32 start = tickGet();
    const u32 bound = static_cast<u32>(secondsToTicks(kDataConnectSeconds));
    for (;;) {
        const u32 spent = tickGet() - start;
        if (spent >= bound || server().stop.load()) return -1;
        if (waitSocket(s.wait, s.data, POLLIN, static_cast<int>(bound - spent)) != net::SocketReady::Ready) return -1;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = accept4(s.data, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
        if (from.sin_addr.s_addr == s.peer.sin_addr.s_addr) return c;
        close(c);
    }
}

// Active mode: from port 20 of the control connection's local address where the stack allows it.
int connectToClient(Session& s) {
    sockaddr_in local{};
    // Only ever the client at the other end of the control connection.
    if (s.dataAddress.sin_addr.s_addr != s.peer.sin_addr.s_addr || !localAddress(s, &local)) return -1;
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) return -1;
    setInt(c, SOL_SOCKET, SO_REUSEADDR, 1);
    local.sin_port = htons(kActiveSourcePort);
    if (bind(c, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        local.sin_port = 0;
        bind(c, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    int error = 0;
    if (net::connectTo(c, s.dataAddress) != 0) {
        error = errno;
        if (error == EINPROGRESS &&
            waitSocket(s.wait, c, POLLOUT, secondsToTicks(kDataConnectSeconds)) == net::SocketReady::Ready) {
            socklen_t len = sizeof error;
            if (getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = EIO;
        }
    }
    if (error != 0) {
        close(c);
        return -1;
    }
    return c;
}

const char* typeName(const Session& s) { return (s.flags & kTypeAscii) != 0 ? "ASCII" : "BINARY"; }

enum class Block { Sent, End, SendFailed, ReadFailed };

// One block of a host file straight from the file to the data socket (no copy through the
// session's buffer); End when the file has no more.
Block sendHostBlock(Session& s, int file, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        if (server().stop.load()) return Block::SendFailed;
        const ssize_t n = ::sendfile(s.data, file, nullptr, length - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            s.byteCount.fetch_add(static_cast<u64>(n));
        } else if (n == 0) {
            return sent > 0 ? Block::Sent : Block::End;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (waitSocket(s.wait, s.data, POLLOUT, secondsToTicks(kIdleSeconds)) != net::SocketReady::Ready)
                return Block::SendFailed;
        } else {
            return errno == EIO ? Block::ReadFailed : Block::SendFailed;
        }
    }
    return Block::Sent;
}

// A binary transfer of a file on a host folder, paced as every binary transfer: one tick after
// each block. Answers false when the file cannot be opened so (the I/O system's read serves it).
bool sendHostFile(Session& s, const std::string& realPath) {
    const std::optional<std::string> host = ios::iosHostPath(realPath.c_str());
    const int file = host ? ::open(host->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat st {};
    if (file >= 0 && (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) ::close(file);
    if (file < 0 || !S_ISREG(st.st_mode)) return false;
    Block block = Block::Sent;
    while ((block = sendHostBlock(s, file, s.buffer.size())) == Block::Sent) taskDelay(1);
    ::close(file);
    closeDataConnection(s);
    switch (block) {
        case Block::End: reply(s, 226, "Transfer complete"); break;
        case Block::ReadFailed: reply(s, 551, "Error in input file"); break;
        default: reply(s, 426, "Data connection error"); break;
    }
    return true;
}

// The rest of an upload that is not kept, read and dropped up to its end: a client reads the
// answer only once it has sent everything, and a data connection closed with its bytes unread is
// reset under it, so the client would hear of the reset and not of the answer. The window's
// small buffer clamps the connection's window (about 100 KiB/s here) and the client would give up
// waiting: buffer and clamp are widened first.
void dropRest(Session& s) {
    constexpr int kDropBuffer = 1 << 20;
    setInt(s.data, SOL_SOCKET, SO_RCVBUF, kDropBuffer);
    setInt(s.data, IPPROTO_TCP, TCP_WINDOW_CLAMP, kDropBuffer);
    std::vector<char> rest(kDropBuffer / 4);
    while (dataReceive(s, rest.data(), rest.size()) > 0) {
    }
}

}  // namespace

bool openDataConnection(Session& s) {
    s.touch();
    if (s.data >= 0 && (s.flags & kPassivePending) != 0) {
        const int c = acceptFromPeer(s);
        close(s.data);
        s.data = -1;
        s.flags &= ~kPassivePending;
        if (c < 0) {
            reply(s, 425, "Can't open data connection");
            return false;
        }
        tuneData(s, c, kDataProbes);
        s.data = c;
        if (!reply(s, 150, format("Opening %s mode data connection", typeName(s)))) {
            closeDataConnection(s);
            return false;
        }
        return true;
    }
    if (s.data >= 0) {
        if (reply(s, 125, "Using existing data connection")) return true;
        closeDataConnection(s);
        return false;
    }
    const int c = connectToClient(s);
    if (c < 0) {
        reply(s, 425, "Can't build data connection");
        return false;
    }
    tuneData(s, c, kDataProbes - 1);
    s.data = c;
    if (!reply(s, 150, format("Opening %s mode data connection", typeName(s)))) {
        closeDataConnection(s);
        return false;
    }
    return true;
}

void closeDataConnection(Session& s) {
    if (s.data >= 0) close(s.data);
    s.data = -1;
    s.flags &= ~kPassivePending;
}

bool dataSend(Session& s, const char* bytes, std::size_t length) {
    while (length > 0) {
        if (server().stop.load()) return false;
        const ssize_t n = send(s.data, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            length -= static_cast<std::size_t>(n);
            s.byteCount.fetch_add(static_cast<u64>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (waitSocket(s.wait, s.data, POLLOUT, secondsToTicks(kIdleSeconds)) != net::SocketReady::Ready)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

long dataReceive(Session& s, char* bytes, std::size_t length) {
    for (;;) {
        if (server().stop.load()) return -1;
        const ssize_t n = recv(s.data, bytes, length, MSG_DONTWAIT);
        if (n >= 0) {
            s.byteCount.fetch_add(static_cast<u64>(n));
            return n;
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (waitSocket(s.wait, s.data, POLLIN, secondsToTicks(kIdleSeconds)) != net::SocketReady::Ready) return -1;
    }
}

void passive(Session& s) {
    closeDataConnection(s);
    sockaddr_in local{};
    const int d = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t len = sizeof local;
    if (d < 0 || !localAddress(s, &local) ||
        (local.sin_port = 0, bind(d, reinterpret_cast<sockaddr*>(&local), sizeof local)) != 0 ||
        getsockname(d, reinterpret_cast<sockaddr*>(&local), &len) != 0 || listen(d, 1) != 0) {
        if (d >= 0) close(d);
        reply(s, 425, "Can't open passive connection");
        return;
    }
    s.data = d;
    s.dataAddress = local;
    s.flags |= kPassivePending;
    const u32 a = ntohl(local.sin_addr.s_addr);
    const u16 p = ntohs(local.sin_port);
    reply(s, 227,
          format("Entering Passive Mode (%u,%u,%u,%u,%u,%u)", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                 static_cast<unsigned>(p >> 8), static_cast<unsigned>(p & 0xFF)));
}

void port(Session& s, const std::string& argument) {
    unsigned v[6];
    char end = 0;
    bool ok =
        std::sscanf(argument.c_str(), "%3u,%3u,%3u,%3u,%3u,%3u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) == 6;
    for (const unsigned x : v) ok = ok && x <= 255;
    sockaddr_in to{};
    if (ok) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
        to.sin_port = htons(static_cast<u16>(v[4] << 8 | v[5]));
    }
    // Only the client itself, on a port no system service holds: no third party is ever sent to.
    if (!ok || to.sin_addr.s_addr != s.peer.sin_addr.s_addr || ntohs(to.sin_port) < kLowestClientPort) {
        reply(s, 504, "Parameter not accepted");
        return;
    }
    closeDataConnection(s);
    s.dataAddress = to;
    reply(s, 200, "Port set okay");
}

void sendFile(Session& s, const std::string& realPath) {
    if (!openDataConnection(s)) {
        reply(s, 426, "Data connection error");
        return;
    }
    const bool ascii = (s.flags & kTypeAscii) != 0;
    if (!ascii && sendHostFile(s, realPath)) return;
    const int fd = ios::iosOpen(realPath.c_str(), O_RDONLY);
    if (fd < 0) {
        closeDataConnection(s);
        reply(s, 551, "Error in input file");
        return;
    }
    bool sent = true;
    long n = 0;
    std::string line;
    while (sent && (n = ios::iosRead(fd, s.buffer.data(), s.buffer.size())) > 0) {
        if (!ascii) {
            sent = dataSend(s, s.buffer.data(), static_cast<std::size_t>(n));
            taskDelay(1);
            continue;
        }
        for (long i = 0; sent && i < n; ++i) {
            if (s.buffer[i] != '\n') {
                line.push_back(s.buffer[i]);
                // A file without line ends goes out in pieces of the window's size.
                if (line.size() >= s.buffer.size()) {
                    sent = dataSend(s, line.data(), line.size());
                    line.clear();
                }
                continue;
            }
            line += "\r\n";
            sent = dataSend(s, line.data(), line.size());
            line.clear();
            taskDelay(1);
        }
    }
    if (sent && n == 0 && !line.empty()) sent = dataSend(s, line.data(), line.size());
    ios::iosClose(fd);
    closeDataConnection(s);
    if (!sent) {
        reply(s, 426, "Data connection error");
    } else if (n < 0) {
        reply(s, 551, "Error in input file");
    } else {
        reply(s, 226, "Transfer complete");
    }
}

void receiveFile(Session& s, const std::string& realPath, const std::string& argument) {
    filecopy::ReplacingFile file;
    if (!file.open(realPath)) {
        reply(s, 553, format("Cannot create file \"%s\" or permission problem", argument.c_str()));
        return;
    }
    if (!openDataConnection(s)) {
        file.abandon();
        reply(s, 426, "Data connection error");
        return;
    }
    const StoreResult result = storeUpload(
        file, (s.flags & kTypeAscii) != 0, s.buffer.size(),
        [&s](char* b, std::size_t n) { return dataReceive(s, b, n); }, [](std::size_t n) { return sysStorageTakes(n); },
        [](std::size_t) { taskDelay(0); });
    if (result == StoreResult::DriveFull || result == StoreResult::WriteFailed) dropRest(s);
    closeDataConnection(s);
    switch (result) {
        case StoreResult::Complete: reply(s, 226, "Transfer complete"); break;
        case StoreResult::ReadFailed: reply(s, 426, "Data connection error"); break;
        case StoreResult::WriteFailed: reply(s, 551, "Error in input file"); break;
        case StoreResult::DriveFull: reply(s, 452, "Insufficient storage space"); break;
    }
}

}  // namespace ftp
