#pragma once
// A scripted SMTP server on a free loopback port for the mail client's tests: it greets, answers
// each command line with what the script says (nothing: it stays silent), takes the mail text after
// DATA up to its "." line, and records every byte the client sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedSmtp {
public:
    // The chunks to send for a command line, each written on its own.
    using Script = std::function<std::vector<std::string>(const std::string& line)>;

    ScriptedSmtp(std::vector<std::string> greeting, Script script)
        : greeting_(std::move(greeting)), script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t len = sizeof at;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        ::listen(listener_, 4);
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
