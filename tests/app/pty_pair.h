#pragma once
// Two pseudo-terminals joined by socat, for the instrument's RS-485 port (board.toml [ports] serial)
// and a peer on the other end.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "testsupport/temp_dir.h"

namespace apptest {

// Two pseudo-terminals joined by socat, linked as "line" (the instrument's) and "peer". Both ends
// stay open here as well, so that socat does not end when a peer closes its end between runs.
class PtyPair {
public:
    PtyPair() {
        socat_ = std::make_unique<ChildProcess>(
            "/usr/bin/socat",
            std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + (tmp_.path() / "line").string(),
                                     "pty,raw,echo=0,link=" + (tmp_.path() / "peer").string()});
        ready_ = !socat_->readUntil("starting data transfer loop").empty();
        if (!ready_) return;
        line_ = std::filesystem::canonical(tmp_.path() / "line").string();
        peer_ = std::filesystem::canonical(tmp_.path() / "peer").string();
        holdLine_ = ::open(line_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        holdPeer_ = ::open(peer_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~PtyPair() {
        if (holdLine_ >= 0) ::close(holdLine_);
        if (holdPeer_ >= 0) ::close(holdPeer_);
        socat_->signal(SIGTERM);
        socat_->wait();
    }
    bool ready() const { return ready_; }
    const std::string& line() const { return line_; }
    const std::string& peer() const { return peer_; }
    // Writes text on the peer's end and waits until the instrument's line has taken it off its
    // end: both input queues empty, twice over, since socat holds a chunk between its read and
    // its write.
    bool sendAndAwaitTaken(const std::string& text) const {
        if (::write(holdPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        const auto waiting = [](int fd) {
            int n = 0;
            return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
        };
        int quiet = 0;
        for (int check = 0; check < 2000 && quiet < 2; ++check) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            quiet = waiting(holdPeer_) == 0 && waiting(holdLine_) == 0 ? quiet + 1 : 0;
        }
        return quiet == 2;
    }

private:
    testsupport::TempDir tmp_;
    std::unique_ptr<ChildProcess> socat_;
    bool ready_ = false;
    std::string line_, peer_;
    int holdLine_ = -1, holdPeer_ = -1;
};

}  // namespace apptest
