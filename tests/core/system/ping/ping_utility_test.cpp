// The ping task on the manual clock with a probe of the test's own: how each probe outcome shows
// in the status, a request made while one runs, and the host text handed to the probe.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "kernel/clock.h"
#include "net/ping.h"
#include "ping/ping_utility.h"
#include "testsupport/kernel_task.h"

namespace {

// Set by the test before a request, read back once the request has finished (the status word
// orders both); only the count of calls is watched while a probe runs.
struct FakeProbe {
    STATUS result = OK;
    int error = 0;
    SEM_ID gate = nullptr;  // when set, the probe waits on it
    std::atomic<int> calls{0};
    std::string host;
    int port = 0;
    void reset() {
        result = OK;
        error = 0;
        gate = nullptr;
        calls.store(0);
        host.clear();
        port = 0;
    }
};
FakeProbe g_probe;

STATUS fakePing(const char* host, int port) {
    ++g_probe.calls;
    g_probe.host = host;
    g_probe.port = port;
    if (g_probe.gate != nullptr) semTake(g_probe.gate, WAIT_FOREVER);
    errnoSet(g_probe.error);
    return g_probe.result;
}

class PingTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        g_probe.reset();
        ping = new pingUtility(502, fakePing);
        task = new OSTask(task_table::kPing, ping);
        task->start();
    }
    void TearDown() override {
        ping->shutdown();
        delete task;
        delete ping;
        kernel::clockShutdown();
    }
    // Waits on the kernel clock until the request has finished.
    u8 finish() {
        EXPECT_TRUE(testsupport::runInTask([&] {
            while (C_inter_ping_status(ping) == PING_STATUS_RUNNING) taskDelay(1);
        }));
        return C_inter_ping_status(ping);
    }
    pingUtility* ping = nullptr;
    OSTask* task = nullptr;
};

TEST_F(PingTaskTest, EachProbeOutcomeShowsInTheStatusUntilTheNextRequest) {
    struct Case {
        STATUS result;
        int error;
        u8 status;
    };
    const Case cases[] = {
        {OK, 0, PING_STATUS_REPLY},
        {ERROR, EINVAL, PING_STATUS_INVALID},
        {ERROR, S_pingLib_NOT_INITIALIZED, PING_STATUS_NOT_INITIALISED},
        {ERROR, S_pingLib_TIMEOUT, PING_STATUS_TIMEOUT},
        {ERROR, ENETUNREACH, PING_STATUS_FAILED},
        {5, 0, PING_STATUS_FAILED},
    };
    EXPECT_EQ(C_inter_ping_status(ping), PING_STATUS_IDLE);
    int calls = 0;
    for (const Case& c : cases) {
        g_probe.result = c.result;
        g_probe.error = c.error;
        C_inter_ping_initiate(ping, "127.0.0.5");
        EXPECT_EQ(finish(), c.status) << "result " << c.result << " errno " << c.error;
        EXPECT_EQ(g_probe.calls.load(), ++calls);
        EXPECT_EQ(g_probe.host, "127.0.0.5");
        EXPECT_EQ(g_probe.port, 502);
    }
}

TEST_F(PingTaskTest, ARequestWhileOneRunsIsIgnoredAndALongHostIsCut) {
    g_probe.gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const std::string longHost(150, 'h');
    C_inter_ping_initiate(ping, longHost.c_str());
    ASSERT_TRUE(testsupport::runInTask([&] {
        while (g_probe.calls.load() == 0) taskDelay(1);
    }));
    C_inter_ping_initiate(ping, "127.0.0.9");
    EXPECT_EQ(C_inter_ping_status(ping), PING_STATUS_RUNNING);
    semGive(g_probe.gate);
    EXPECT_EQ(finish(), PING_STATUS_REPLY);
    EXPECT_EQ(g_probe.calls.load(), 1);
    EXPECT_EQ(g_probe.host, std::string(103, 'h'));
    semDelete(g_probe.gate);
}

// The system's probe on the real clock: loopback answers, an empty host is no argument.
TEST(PingTaskRealProbe, LoopbackRepliesAndAnEmptyHostIsInvalid) {
    kernel::clockStart(kernel::ClockMode::Real);
    pingUtility ping;
    {
        OSTask task(task_table::kPing, &ping);
        task.start();
        const auto finish = [&] {
            EXPECT_TRUE(testsupport::runInTask([&] {
                while (C_inter_ping_status(&ping) == PING_STATUS_RUNNING) taskDelay(1);
            }));
            return C_inter_ping_status(&ping);
        };
        C_inter_ping_initiate(&ping, "127.0.0.1");
        EXPECT_EQ(finish(), PING_STATUS_REPLY);
        C_inter_ping_initiate(&ping, "");
        EXPECT_EQ(finish(), PING_STATUS_INVALID);
        ping.shutdown();
    }
    kernel::clockShutdown();
}

}  // namespace
