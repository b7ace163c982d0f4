#pragma once
// A scripted SMTP server on a free loopback port for the mail client's tests: it greets, answers
// each command line with what the script says (nothing: it stays silent), takes the mail text after
// DATA up to its "." line, and records every byte the client sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/loopback_listener.h"

namespace testsupport {

class ScriptedSmtp {
public:
    // The chunks to send for a command line, each written on its own.
    using Script = std::function<std::vector<std::string>(const std::string& line)>;

    ScriptedSmtp(std::vector<std::string> greeting, Script script)
        : greeting_(std::move(greeting)), script_(std::move(script)) {
        std::uint16_t port = 0;
        listener_ = listenOnLoopback(&port, 4);
        port_ = port;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedSmtp() { finish(); }
    ScriptedSmtp(const ScriptedSmtp&) = delete;
    ScriptedSmtp& operator=(const ScriptedSmtp&) = delete;

    unsigned short port() const { return port_; }
    // Waits until the client has closed the connection; every byte it sent.
    const std::string& received() {
        finish();
        return received_;
    }

private:
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    void send(int s, const std::vector<std::string>& chunks) {
        for (const std::string& chunk : chunks) {
            [[maybe_unused]] const ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
    }
    void serve() {
        const int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        send(s, greeting_);
        std::string line;
        bool inData = false;
        char c;
        while (::recv(s, &c, 1, 0) == 1) {
            received_.push_back(c);
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!inData || line == ".") {
                const std::vector<std::string> reply = script_(line);
                inData = !inData && !reply.empty() && reply.front().rfind("354", 0) == 0;
                send(s, reply);
            }
            line.clear();
        }
        ::close(s);
    }

    std::vector<std::string> greeting_;
    Script script_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::string received_;
    std::thread thread_;
};

}  // namespace testsupport
