#pragma once
// A Modbus/TCP slave on a loopback port that answers the web's two requests: function 107 with
// its echo (or an exception, or a reply cut after its header) and function 104 with one register.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

class FakeSlave {
public:
    FakeSlave();
    ~FakeSlave();
    int port() const { return port_; }
    // The status register function 104 answers (the login's check result).
    std::atomic<int> status{1};
    // 0: echo writes; 1..255: answer writes with that exception; -1: send the header only.
    std::atomic<int> writeAnswer{0};
    // When not 0, writeAnswer applies only to writes to this parameter address; others are echoed.
    std::atomic<unsigned> answerOnly{0};
    // Every request frame received, in order.
    std::vector<std::string> requests();
    // Waits (at most 10 s) until a received frame satisfies the predicate.
    bool awaitRequest(const std::function<bool(const std::string&)>& wanted);

private:
    void serve(int fd);
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> clients_;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    std::condition_variable received_;
};

}  // namespace webtest
