// The host table and the timed connect: names resolve through the table only, a connect reaches a
// loopback listener, and a refused or forbidden destination fails with its error.
#include "net/host_lib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "kernel/clock.h"
#include "testsupport/kernel_task.h"

namespace {

// Exercises a process-wide name table and a connect with a time limit, both through their C-style
// calls. The table outlives a test, so teardown empties it before stopping the clock that setup
// started. The clock is manual and no test here advances it, so the five-second limit does not run
// out by itself and each connect must end by its own outcome. Connects run inside a kernel task,
// and their results come back through captured locals.
class HostLib : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override {
        net::resetHostTable();
        kernel::clockShutdown();
    }
    static sockaddr_in loopback(u_short port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
};

TEST_F(HostLib, NamesResolveThroughTheTableOnly) {
    // Addresses come back as an int in network byte order, hence the htonl; -1 means not found.
    EXPECT_EQ(hostGetByName("localhost"), static_cast<int>(htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(hostGetByName("mail.example"), -1);
    EXPECT_EQ(hostAdd("mail.example", "127.0.0.2"), 0);
    EXPECT_EQ(hostGetByName("mail.example"), static_cast<int>(inet_addr("127.0.0.2")));
    EXPECT_EQ(hostGetByName("MAIL.example"), -1);
    // Three parts are refused, although inet_addr would read this text as 127.0.0.0.
    EXPECT_EQ(hostAdd("bad", "127.0.0"), -1);
    EXPECT_EQ(hostAdd("", "127.0.0.1"), -1);
    EXPECT_EQ(hostDelete("mail.example"), 0);
    EXPECT_EQ(hostDelete("mail.example"), -1);
    EXPECT_EQ(hostGetByName("mail.example"), -1);
}

TEST_F(HostLib, ConnectReachesAListenerAndReportsRefusals) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the host pick a free port; getsockname writes it back into `at`, which the
    // refusal case below reuses.
    sockaddr_in at = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const timeval fiveSeconds{5, 0};
    // Starts as neither 0 nor -1, so a call that never ran cannot pass for a result.
    int result = 1;
    int error = 0;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(testsupport::runInTask(
        [&] { result = connectWithTimeout(s, reinterpret_cast<sockaddr*>(&at), sizeof at, &fiveSeconds); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);  // left blocking
    close(s);
    close(listener);  // the port is free now: a connect to it is refused

    struct Case {
        sockaddr_in to;
        int error;
    } const cases[] = {{at, ECONNREFUSED},
                       {[] {
                            sockaddr_in a{};
                            a.sin_family = AF_INET;
                            a.sin_addr.s_addr = inet_addr("192.0.2.1");
                            a.sin_port = htons(25);
                            return a;
                        }(),
                        ENETUNREACH}};
    for (const Case& c : cases) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_TRUE(testsupport::runInTask([&] {
            result = connectWithTimeout(s, reinterpret_cast<const sockaddr*>(&c.to), sizeof c.to, &fiveSeconds);
            // errno belongs to the calling thread, so it is copied inside the task, straight after
            // the call.
            error = errno;
        }));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.error);
        close(s);
    }
}

}  // namespace
