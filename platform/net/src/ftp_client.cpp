/*
 * An FTP client for passive binary transfers. ftpXfer logs in, opens the data connection and
 * starts the transfer; the caller then moves the bytes with ftpDataRead or ftpDataWrite, closes
 * the data socket and fetches the final reply with ftpReplyGet. Socket calls do not block by
 * themselves but wait for readiness, each wait limited by the shared time-out. A separate pair of
 * functions keeps the current user and password under a lock.
 */
#include "net/ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "net/socket_wait.h"
#include "tcp_connect.h"

namespace {

constexpr std::size_t kIdentityMax = 100;

std::atomic<int> g_timeoutSeconds{30};
std::mutex g_identityLock;  // only copies under it, never a wait
char g_user[kIdentityMax + 1] = "";
char g_password[kIdentityMax + 1] = "";

int timeoutTicks() { return g_timeoutSeconds.load() * sysClkRateGet(); }

// A line break inside an argument would end the command early and start another one; null counts
// as having none.
bool hasLineBreak(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

bool parseHost(const char* host, sockaddr_in* out) { return net::parseHostPort(host, FTP_DEFAULT_PORT, out); }

int connectTo(const sockaddr_in& to) { return net::tcpConnect(to, timeoutTicks(), nullptr); }

bool sendAll(int s, const char* bytes, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = send(s, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The time-out applies to each wait, not to the whole transfer, so slow but steady
            // progress does not fail.
            if (net::waitForSocket(s, POLLOUT, timeoutTicks()) != net::SocketReady::Ready) return false;
        } else {
            return false;
        }
    }
    return true;
}

// One reply line without its CR LF; false at the end of the connection, an error or a time-out.
bool readLine(int s, std::string* line) {
    line->clear();
    for (;;) {
        char c = 0;
        // One byte at a time, so nothing after the line is consumed and the next reply stays in
        // the socket.
        const ssize_t n = recv(s, &c, 1, MSG_DONTWAIT);
        if (n == 1) {
            if (c == '\n') return true;
            // Characters past 1024 are dropped but still read, so that the next call begins at the
            // start of a line.
            if (c != '\r' && line->size() < 1024) line->push_back(c);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (net::waitForSocket(s, POLLIN, timeoutTicks()) != net::SocketReady::Ready) return false;
        } else {
            return false;
        }
    }
}

bool isCode(const std::string& line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// One whole reply: its code and the text of its first line.
int readReply(int s, std::string* text) {
    std::string line;
    if (!readLine(s, &line) || !isCode(line)) return -1;
    const int code = std::atoi(line.substr(0, 3).c_str());
    if (text != nullptr) *text = line.size() > 4 ? line.substr(4) : "";
    if (line.size() > 3 && line[3] == '-') {
        // A continuation ends with a line that starts with the same code and a blank.
        const std::string end = line.substr(0, 3) + " ";
        // After "230-Hello" this reads on until a line begins with "230 "; a line such as
        // "230-more" does not end the reply.
        do {
            if (!readLine(s, &line)) return -1;
        } while (line.compare(0, 4, end) != 0);
    }
    return code;
}

// Sends one line and waits for its reply. A failure gives -1, and -1 / 100 is 0, so callers that
// test the class of the code need no separate check.
int command(int s, const std::string& line, std::string* text = nullptr) {
    const std::string bytes = line + "\r\n";
    if (hasLineBreak(line.c_str()) || !sendAll(s, bytes.data(), bytes.size())) return -1;
    return readReply(s, text);
}

// The data address of a 227 reply "... (h1,h2,h3,h4,p1,p2)": its port on the control peer.
bool passiveAddress(int ctrl, const std::string& text, sockaddr_in* out) {
    const std::size_t open = text.find('(');
    unsigned v[6];
    if (open == std::string::npos ||
        std::sscanf(text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (const unsigned x : v)
        if (x > 255) return false;
    socklen_t length = sizeof *out;
    // The host comes from the control connection; the four address numbers in the reply are
    // checked for range but not used.
    if (getpeername(ctrl, reinterpret_cast<sockaddr*>(out), &length) != 0 || out->sin_family != AF_INET) return false;
    // The port is p1 * 256 + p2, so 19 and 137 give 4864 + 137 = 5001.
    out->sin_port = htons(static_cast<u_short>(v[4] << 8 | v[5]));
    return true;
}

// The greeting has to be read first, or every later reply would be taken for the one before it.
// PASS and ACCT are sent only when the server asks for more with a 3xx code; a 2xx after USER ends
// the login at once.
bool login(int s, const char* user, const char* passwd, const char* acct) {
    if (readReply(s, nullptr) / 100 != 2) return false;
    int code = command(s, std::string("USER ") + (user != nullptr ? user : ""));
    if (code / 100 == 3) code = command(s, std::string("PASS ") + (passwd != nullptr ? passwd : ""));
    if (code / 100 == 3) code = command(s, std::string("ACCT ") + (acct != nullptr ? acct : ""));
    return code / 100 == 2;
}

}  // namespace

// On success the caller owns both sockets and has to close them. On failure they are closed here,
// and *ctrlSock and *dataSock are not touched.
int ftpXfer(const char* host, const char* user, const char* passwd, const char* acct, const char* cmd,
            const char* dirname, const char* filename, int* ctrlSock, int* dataSock) {
    sockaddr_in server{};
    if (ctrlSock == nullptr || dataSock == nullptr || cmd == nullptr || !parseHost(host, &server)) return -1;
    // Checked before connecting, so a bad argument costs no connection.
    for (const char* text : {user, passwd, acct, cmd, dirname, filename})
        if (hasLineBreak(text)) return -1;
    char request[1100];
    // cmd is a format that takes the file name: "RETR %s" with "a.bin" gives "RETR a.bin". A
    // result as long as the buffer means it was cut, and a cut command is not sent.
    if (std::snprintf(request, sizeof request, cmd, filename != nullptr ? filename : "") >=
        static_cast<int>(sizeof request))
        return -1;
    const int ctrl = connectTo(server);
    if (ctrl < 0) return -1;
    std::string text;
    sockaddr_in data{};
    const bool ready =
        login(ctrl, user, passwd, acct) &&
        (dirname == nullptr || dirname[0] == '\0' || command(ctrl, std::string("CWD ") + dirname) / 100 == 2) &&
        command(ctrl, "TYPE I") / 100 == 2 && command(ctrl, "PASV", &text) == 227 && passiveAddress(ctrl, text, &data);
    // Connected before the transfer command, because a passive server listens for the data
    // connection. The chain above stops at the first step that fails.
    const int d = ready ? connectTo(data) : -1;
    if (d < 0) {
        close(ctrl);
        return -1;
    }
    // A 1xx reply says that the transfer is starting; with any other answer no data is expected.
    if (command(ctrl, request) / 100 != 1) {
        close(d);
        close(ctrl);
        return -1;
    }
    *ctrlSock = ctrl;
    *dataSock = d;
    return 0;
}

int ftpCommand(int ctrlSock, const char* fmt, ...) {
    char line[1100];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // vsnprintf returns the length it needed, so this refuses a cut line as well as a format
    // error.
    if (n < 0 || n >= static_cast<int>(sizeof line)) return -1;
    return command(ctrlSock, line);
}

int ftpReplyGet(int ctrlSock, bool expecteom) {
    for (;;) {
        const int code = readReply(ctrlSock, nullptr);
        // With expecteom, 1xx replies are passed over until the final one. The negative test is
        // needed to leave the loop when the connection fails.
        if (code < 0 || !expecteom || code / 100 != 1) return code;
    }
}

long ftpDataRead(int dataSock, char* buffer, std::size_t length) {
    for (;;) {
        const ssize_t n = recv(dataSock, buffer, length, MSG_DONTWAIT);
        // A result of 0 is the end of the data and goes back to the caller as such.
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (net::waitForSocket(dataSock, POLLIN, timeoutTicks()) != net::SocketReady::Ready) return -1;
    }
}

// Returns the full length or -1; after a failure part of the data may already be sent.
long ftpDataWrite(int dataSock, const char* buffer, std::size_t length) {
    return sendAll(dataSock, buffer, length) ? static_cast<long>(length) : -1;
}

int remCurIdSet(const char* user, const char* passwd) {
    if (user == nullptr || passwd == nullptr || std::strlen(user) > kIdentityMax || std::strlen(passwd) > kIdentityMax)
        return -1;
    // Both copies are made under one lock, so a reader never gets the user of one call with the
    // password of another.
    std::lock_guard<std::mutex> lock(g_identityLock);
    std::snprintf(g_user, sizeof g_user, "%s", user);
    std::snprintf(g_password, sizeof g_password, "%s", passwd);
    return 0;
}

int remCurIdGet(char* user, char* passwd) {
    std::lock_guard<std::mutex> lock(g_identityLock);
    // A null pointer skips that half; otherwise the buffer needs room for 101 bytes, terminator
    // included.
    if (user != nullptr) std::snprintf(user, kIdentityMax + 1, "%s", g_user);
    if (passwd != nullptr) std::snprintf(passwd, kIdentityMax + 1, "%s", g_password);
    return 0;
}

namespace net {
// Zero and negative values become one second, so that a wait always has some time.
void ftpClientSetTimeout(int seconds) { g_timeoutSeconds.store(seconds > 0 ? seconds : 1); }
}  // namespace net
