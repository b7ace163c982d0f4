/*
 * Runs the FTP server on a simulated board and talks to it through plain loopback sockets. A
 * client sends command lines and cuts the replies out of a receive buffer. While it waits on the
 * manual clock, each empty poll advances kernel time by one tick, so a test that waits for a reply
 * also moves the server along. The fixture prepares board, history folder and user table before
 * the server starts, then stops the server before taking them away. Clients need the port found in
 * SetUp, so they can only be made after it.
 */
#include "ftp_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "access/login_throttle.h"
#include "access/security_services.h"
#include "ftp/ftpd.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "testsupport/kernel_task.h"
#include "usertable/user_table.h"

namespace ftptest {
namespace {

constexpr int kPollMs = 5;
constexpr int kManualRounds = 20000;  // ticks a reply may take on the manual clock
// With 5 ms polls this gives up after about 20 s without data. The manual bound counts 20000
// ticks, which can also cost up to 100 s of host time.
constexpr int kRealRounds = 4000;     // polls a reply may take on the real clock

// Answers a connected descriptor that the caller must close, or -1 with nothing left open. A
// source address is bound before connecting, with port 0 so the system picks one; the destination
// is always 127.0.0.1.
int connectTo(int port, const char* source = nullptr) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Longer texts are cut to the field and still terminated. The disabled flag is cleared explicitly,
// so the account works whatever the defaults put there.
void setUser(UserSecurityTable& t, u16 u, const char* name, const char* remote, bool full) {
    std::snprintf(t.users[u].name, sizeof t.users[u].name, "%s", name);
    std::snprintf(t.users[u].remote_password, sizeof t.users[u].remote_password, "%s", remote);
    t.users[u].remote_enabled = 1;
    t.users[u].permissions[ENUM_AccountDisabled] = 0;
    t.users[u].permissions[ENUM_FullConfiguration] = full ? 1 : 0;
}

}  // namespace

// A failed connection leaves fd_ at -1. poll() ignores negative descriptors, so waiting for a
// reply then runs out the whole bound and gives ""; check connected() first.
Client::Client(int port, bool manual, const char* source) : fd_(connectTo(port, source)), manual_(manual) {}
Client::~Client() {
    if (fd_ >= 0) close(fd_);
}

// Waits a little for bytes; on the manual clock one tick passes per round.
bool Client::pump() {
    pollfd p{fd_, POLLIN, 0};
    // Also true when the peer has hung up or the socket failed; the recv that follows tells these
    // from data.
    if (poll(&p, 1, kPollMs) > 0) return true;
    if (manual_) kernel::clockAdvanceSysTicks(1);
    return false;
}

std::string Client::line() {
    // Only empty polls count as rounds, so a long reply that keeps arriving cannot use up the
    // limit.
    for (int round = 0; round < (manual_ ? kManualRounds : kRealRounds);) {
        const std::size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string l = pending_.substr(0, end);
            // Bytes after the CR LF stay in pending_ for the next call, since one recv may bring
            // several replies.
            pending_.erase(0, end + 2);
            return l;
        }
        if (!pump()) {
            ++round;
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return "";
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return "";
}

std::string Client::reply() {
    std::string first = line();
    // A '-' after the three-digit code opens a multi-line reply. "214-..." runs until a line that
    // starts with "214 ".
    if (first.size() < 4 || first[3] != '-') return first;
    const std::string end = first.substr(0, 3) + " ";
    std::string all = first;
    for (std::string l = line(); !l.empty(); l = line()) {
        all += "\n" + l;
        // The help text's own lines end in LF alone: the closing line is the last of them.
        const std::size_t last = l.rfind('\n');
        // One line() result can hold several LF-separated lines. For "a\nb\n214 End" the
        // comparison starts after the last LF and finds "214 ".
        if (l.compare(last == std::string::npos ? 0 : last + 1, 4, end) == 0) break;
    }
    return all;
}

// MSG_NOSIGNAL keeps a connection closed by the server from killing the test process with SIGPIPE.
// The send result is ignored; the loss shows up as an empty reply.
void Client::send(const std::string& text) {
    const std::string l = text + "\r\n";
    ::send(fd_, l.data(), l.size(), MSG_NOSIGNAL);
}

std::string Client::command(const std::string& text) {
    send(text);
    return reply();
}

std::string Client::login(const std::string& user, const std::string& password) {
    const std::string r = command("USER " + user);
    // PASS follows only a 331. Any other answer to USER is returned as the login's result.
    return r.compare(0, 3, "331") == 0 ? command("PASS " + password) : r;
}

int Client::passiveData() {
    const std::string r = command("PASV");
    unsigned v[6];
    const std::size_t open = r.find('(');
    if (open == std::string::npos ||
        std::sscanf(r.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    // The last two numbers are the port's high and low bytes: 156 and 64 give 156 * 256 + 64 =
    // 40000. The address in the reply is not used.
    return connectTo(static_cast<int>(v[4] * 256 + v[5]));
}

// Takes over the data descriptor and closes it in every case. If the peer never closes, the bytes
// received before the limit are returned.
std::string Client::readAll(int data) {
    std::string all;
    for (int round = 0; round < (manual_ ? kManualRounds : kRealRounds);) {
        pollfd p{data, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) {
            if (manual_) kernel::clockAdvanceSysTicks(1);
            ++round;
            continue;
        }
        char buffer[65536];
        const ssize_t n = recv(data, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    close(data);
    return all;
}

void FtpServerTest::SetUp() {
    if (!manual_) kernel::clockStart(kernel::ClockMode::Real);
    testboard::Options options;
    options.startClock = manual_;
    board_ = std::make_unique<testboard::TestBoard>(dir_.str(), options);
    ASSERT_TRUE(board_->ok()) << board_->error();
    // The throttle's state outlives a single test, so failed logins of an earlier one must not
    // count here.
    login_throttle::reset();
    ASSERT_EQ(ios::iosMountHistoryFolder(dir_.str()), 0);
    UserSecurityTable& t = security_table();
    setDefaultSecurity(&t);
    t.user_count = 8;
    setUser(t, 1, "alice", "pa", true);
    setUser(t, 2, "bob", "pb", false);
    setUser(t, 5, "open", "", true);
    ftpdServerAddress = INADDR_LOOPBACK;
    // Port 0 lets the system choose a free port, which ftpdBoundPort() reports once the server is
    // up.
    ftpdServerPort = 0;
    ASSERT_EQ(ftpdInit(nullptr, 0), 0);
    port_ = ftpdBoundPort();
    ASSERT_NE(port_, 0);
}

void FtpServerTest::TearDown() {
    if (manual_) {
        // The server is stopped from a kernel task on either clock, and before the user table and
        // the board are released.
        EXPECT_TRUE(board_->runInTask([] { ftpdDelete(); }, 600 * 1024));
    } else {
        const TASK_ID t = testsupport::spawnTask([] { ftpdDelete(); }, "tFtpStop");
        while (!taskIsGone(t)) usleep(1000);
    }
    security_ports::set_user_table(nullptr);
    board_.reset();
    if (!manual_) kernel::clockShutdown();
}

std::string FtpServerTest::hostPath(const std::string& device, const std::string& name) const {
    // operator/ drops everything to its left when the right side is an absolute path, so an
    // absolute name is used as it is, whatever the device.
    return (dir_.path() / device / name).string();
}

void FtpServerTest::writeFile(const std::string& device, const std::string& name, const std::string& bytes) const {
    std::ofstream(hostPath(device, name), std::ios::binary) << bytes;
}

std::string FtpServerTest::readFile(const std::string& device, const std::string& name) const {
    std::ifstream in(hostPath(device, name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace ftptest
