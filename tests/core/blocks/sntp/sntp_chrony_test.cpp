// The client and the task against a real SNTP server: chronyd on a free loopback port, serving the
// host's clock without touching it (-x). Differences are measured against the host time read just
// before and after the query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/be.h"
#include "instrument/instrument.h"
#include "nvol/nvol.h"
#include "sntp/sntp_packet.h"
#include "sntp_fixture.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace sntp_test {
namespace {

constexpr const char* kChronyd = "/usr/sbin/chronyd";

f64 host_seconds() { return std::chrono::duration<f64>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Binding with port 0 lets the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning, so that chronyd can bind the port itself.
u16 free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// One raw request with a short wait: true when the server answered as a synchronised server.
bool server_answers(u16 port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SntpPacket request = sntp_make_request(0x1234);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    u8 reply[64];
    SntpTime t{};
    // The reply must echo the request's stamp, so the parser gets the same 0x1234.
    const bool ok =
        poll(&p, 1, 100) == 1 && recv(fd, reply, sizeof reply, 0) >= 48 && sntp_parse_reply(reply, 48, 0x1234, &t);
    close(fd);
    return ok;
}

// Owns one chronyd process along with its configuration, pid file and log in a temporary
// directory. start() may return false with the process running; the destructor still ends it.
class Chrony {
public:
    bool start() {
        port_ = free_udp_port();
        const auto conf = dir_.path() / "chrony.conf";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before chronyd reads it. The local stratum line lets the server answer as synchronised
        // without a time source of its own.
        std::ofstream(conf) << "port " << port_ << "\nbindaddress 127.0.0.1\nlocal stratum 8\nallow 127.0.0.1\n"
                            << "cmdport 0\npidfile " << (dir_.path() / "chronyd.pid").string() << "\n";
        const std::string log = (dir_.path() / "chronyd.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string conf_text = conf.string();
        // With -d the process stays in the foreground, so pid_ is the process to stop later. Its
        // messages go to stderr, which the file action above sends to the log.
        char* argv[] = {const_cast<char*>(kChronyd),
                        const_cast<char*>("-x"),
                        const_cast<char*>("-d"),
                        const_cast<char*>("-f"),
                        const_cast<char*>(conf_text.c_str()),
                        nullptr};
        const int rc = posix_spawn(&pid_, kChronyd, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        // There is no sleep here: a try without an answer spends 100 ms in poll, so 50 tries give
        // the server about five seconds to come up.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (server_answers(port_)) return true;
        }
        return false;
    }
    ~Chrony() {
        // kill with -1 would signal every process this user may signal, so nothing is sent unless
        // a child was started. waitpid then collects the child before dir_ and its files are
        // removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    u16 port() const { return port_; }

private:
    testsupport::TempDir dir_;
    pid_t pid_ = -1;
    u16 port_ = 0;
};

// One server serves the whole suite through the static chrony_. A missing binary skips each test,
// while a binary that does not answer leaves chrony_ empty and fails them.
class SntpChrony : public SntpTest {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(kChronyd)) return;
        chrony_.emplace();
        if (!chrony_->start()) chrony_.reset();
    }
    static void TearDownTestSuite() { chrony_.reset(); }

    void SetUp() override {
        if (!std::filesystem::exists(kChronyd)) GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
        ASSERT_TRUE(chrony_.has_value()) << "chronyd did not start";
        SntpTest::SetUp();
        sntp_client_set_port(chrony_->port());
        start_task(sntpcTimeGet);
        instrument_set_epoch_seconds(0);
    }

    // The system clock at a whole second, then one query; host time around the query.
    void query_with_clock_at(u32 seconds) {
        set_clock(seconds);
        before_ = host_seconds();
        wake_in_task();
        wait();
        after_ = host_seconds();
    }

    static inline std::optional<Chrony> chrony_;
    f64 before_ = 0.0;
    f64 after_ = 0.0;
};

TEST_F(SntpChrony, ClientReadsTheServersTime) {
    SntpTime t{};
    const f64 before = host_seconds();
    ASSERT_EQ(sntpcTimeGet("127.0.0.1", 60, &t), OK);
    const f64 after = host_seconds();
    const f64 server = t.seconds + t.nanoseconds / 1e9;
    // The server reads the same clock as host_seconds, so its time must fall between the two
    // readings, with 10 ms to spare on both sides.
    EXPECT_GE(server, before - 0.01);
    EXPECT_LE(server, after + 0.01);
}

TEST_F(SntpChrony, DifferenceWithinTwoSecondsIsSlewed) {
    struct Case {
        f64 shift;  // system clock relative to the host's, whole seconds after rounding up
    };
    for (const Case c : {Case{-1.0}, Case{1.0}}) {
        recorded().slips.clear();
        // At host time 100.3 a shift of -1 sets the system clock to 100, about 0.3 s behind; a
        // shift of 1 sets it to 102, about 1.7 s ahead. Both stay inside the two-second limit.
        const u32 system = static_cast<u32>(std::ceil(host_seconds()) + c.shift);
        query_with_clock_at(system);
        EXPECT_EQ(SNTPServerFailure(), 0);
        ASSERT_EQ(recorded().slips.size(), 1u) << c.shift;
        const i32 slip = recorded().slips[0];
        EXPECT_GE(slip, static_cast<i32>((before_ - system) * 1000.0) - 1) << c.shift;
        EXPECT_LE(slip, static_cast<i32>((after_ - system) * 1000.0) + 1) << c.shift;
        EXPECT_EQ(instrument_get_epoch_seconds(), 0u) << "no step";
        // A fresh task queries on its first wake-up; the old one would wait for its next query to
        // fall due.
        destroy_sntp_task();
        start_task(sntpcTimeGet);
    }
}

TEST_F(SntpChrony, LargerDifferenceStepsTheClock) {
    const u32 system = static_cast<u32>(host_seconds()) - 3600;
    query_with_clock_at(system);
    EXPECT_EQ(SNTPServerFailure(), 0);
    EXPECT_TRUE(recorded().slips.empty());
    EXPECT_GE(instrument_get_epoch_seconds(), static_cast<u32>(before_));
    // The step may round to the next whole second, hence the extra one.
    EXPECT_LE(instrument_get_epoch_seconds(), static_cast<u32>(after_) + 1);
    EXPECT_FALSE(nvol_is_rtc_write_complete()) << "the clock set is handed to the nvol task";
}

}  // namespace
}  // namespace sntp_test
