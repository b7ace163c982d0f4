// The interrupt executor's own host wake-ups on the real clock, counted from the host's record of
// the thread's voluntary switches (never timed): a task that times out ends its wait itself.
#include "kernel_fixture.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using kerneltest::spawn;

// The executor's voluntary switches so far (each is one wait it woke from), -1 when not found.
long executorWaits() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    long switches = -1;
    while (dirent* entry = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "executor") continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
        }
    }
    closedir(tasks);
    return switches;
}

class ExecutorWakes : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Real);
        // The executor names its thread once it runs.
        for (int waited = 0; waited < 60000 && executorWaits() < 0; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void TearDown() override { kernel::clockShutdown(); }

    // Runs `body` in a task and waits (in real time, generously) until it has returned.
    static void runTask(const std::function<void()>& body) {
        std::atomic<bool> done{false};
        spawn("timed", [&] {
            body();
            done = true;
        });
        for (int waited = 0; waited < 60000 && !done; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done);
    }
};

// Every way of waiting with a time-out, each timing out many times in a row with nothing else due:
// the executor stays asleep through all of them.
TEST_F(ExecutorWakes, TimeOutsEndWithoutTheExecutor) {
    ASSERT_EQ(OK, sysClkRateSet(1000));
    constexpr int kWaits = 100;
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    MSG_Q_ID queue = msgQCreate(4, 4, MSG_Q_FIFO);
    struct Case {
        const char* name;
        std::function<int()> wait;  // answers what the call answered
    };
    const Case cases[] = {
        {"taskDelay", [] { return taskDelay(1); }},
        {"semTake", [sem] { return semTake(sem, 1); }},
        {"msgQReceive",
         [queue] {
             char buffer[4];
             return msgQReceive(queue, buffer, sizeof buffer, 1);
         }},
    };
    for (const Case& c : cases) {
        const long before = executorWaits();
        ASSERT_GE(before, 0);
        int timedOut = 0;
        runTask([&] {
            for (int i = 0; i < kWaits; ++i) timedOut += c.wait() == ERROR ? 1 : 0;
        });
        EXPECT_EQ(c.name == std::string("taskDelay") ? 0 : kWaits, timedOut) << c.name;
        EXPECT_LT(executorWaits() - before, kWaits / 4) << c.name;
    }
    msgQDelete(queue);
    semDelete(sem);
}

}  // namespace
