#pragma once
// The kit's event loop in a kernel task on the manual clock, and a loopback client that advances
// the clock while it waits for bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "kernel/kernel.h"

namespace webtest {

class Loop {
public:
    // Runs socketSelect/socketProcess until stopped; the listeners are opened by the caller.
    Loop();
    ~Loop();

private:
    std::atomic<bool> stop_{false};
    TASK_ID task_ = ERROR;
};

// A loopback socket connected to the port (-1 when refused); its reads give up after 10 s.
int connectLoopback(int port);

// Whether the server's table holds `count` connections within 10 s of real time, the clock standing.
bool serverHolds(int count);

// The kit on the manual clock: a test's SetUp calls this SetUp first, opens its listeners and
// starts the loop; the loop, the kit and the clock end after the test.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    int port_ = 0;
    std::unique_ptr<Loop> loop_;
};

class Client {
public:
    explicit Client(int port);
    ~Client();
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    // Everything until the server closes or `until` appears; at most `ticks` ticks pass.
    std::string read(const std::string& until = "", int ticks = 2000);
    // The same with the clock standing: at most `ms` of real time, so a loaded machine cannot make
    // a tick pass that the test counts on.
    std::string readStanding(const std::string& until, int ms = 10000);
    // True once the server has closed the connection, watching for at most `ticks` ticks.
    bool closedWithin(int ticks);
    // The same with the clock standing, for at most `ms` of real time.
    bool closedStanding(int ms = 2000);

private:
    std::string readFor(const std::string& until, int steps, bool advanceClock);
    bool closedFor(int steps, bool advanceClock);
    int fd_ = -1;
    std::string pending_;
};

}  // namespace webtest
