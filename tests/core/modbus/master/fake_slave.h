#pragma once
// A Modbus/TCP slave for the master's tests, on a loopback address of its own: a host thread that
// accepts connections, records every request and answers what the test's responder returns (an
// empty answer: silence).
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/types.h"
#include "tasks/os_task.h"

namespace mctest {

using Frame = std::vector<u8>;
using Responder = std::function<Frame(const Frame& request)>;

// A reply frame to request with the given function byte and body.
Frame answer(const Frame& request, u8 function, const Frame& body);
// A normal answer: registers (functions 3/4) or the echo (writes).
Frame registers(const Frame& request, const std::vector<u16>& values);
Frame exception(const Frame& request, u8 code);

class FakeSlave {
public:
    explicit FakeSlave(const char* address = "127.0.0.3");
    ~FakeSlave();
    u16 port() const { return port_; }
    // Once it returns, no answer of the previous responder is still being made.
    void respond(Responder r);
    std::size_t requests() const { return count_.load(); }
    Frame request(std::size_t i);
    std::size_t connections() const { return accepted_.load(); }
    // The master's port of the connection accepted last.
    u16 lastPeerPort() const { return lastPeerPort_.load(); }
    // Waits (settling the manual clock) until n requests have arrived; false after a bound.
    bool waitForRequests(std::size_t n);

private:
    void serve();
    int listen_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<u16> lastPeerPort_{0};
    std::mutex lock_;
    std::mutex answering_;  // held while a responder runs, so respond() can wait for it
    Responder responder_;
    std::vector<Frame> seen_;
    std::vector<int> clients_;
    std::thread thread_;
};

// Waits (settling the manual clock) until done() holds; false after a bound.
bool eventually(const std::function<bool()>& done);
// Waits, the manual clock stepped a tick at a time, until a device's task has ended; false after a
// bound. A task in a socket wait ends outside the clock's view: it must end before its device goes.
bool taskEnded(OSTask& task);

}  // namespace mctest
