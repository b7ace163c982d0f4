// A serial device's far end on a host terminal: line settings go to termios (a pseudo-terminal
// takes them and ignores the baud), and a reader thread hands what arrives to the device.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ios/serial_dev.h"

namespace ios {
namespace {

constexpr int kHangupPollMs = 200;  // a terminal whose other side has gone is looked at again after this

speed_t speedOf(std::uint32_t baud) {
    switch (baud) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        default: return B0;
    }
}

void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

// What the reader thread shares with the line; it outlives the line while the thread runs.
struct ReaderState {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    SerialLine::Receive receive;
    ~ReaderState() {
        if (fd >= 0) ::close(fd);
        for (const int w : wake) {
            if (w >= 0) ::close(w);
        }
    }
};

void readLoop(const std::shared_ptr<ReaderState>& s) {
    char buffer[512];
    int timeout = -1;
    while (!s->stop.load()) {
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        // While the other side is away the terminal reports a hang-up at once: only the stop is waited on.
        const int n = ::poll(timeout < 0 ? fds : fds + 1, timeout < 0 ? 2 : 1, timeout);
        if (s->stop.load()) break;
        timeout = -1;
        if (n < 0) {
            if (errno != EINTR) timeout = kHangupPollMs;
            continue;
        }
        if (n == 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = ::read(s->fd, buffer, sizeof buffer);
            if (got > 0) {
                s->receive(buffer, static_cast<std::size_t>(got));
                continue;
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLIN)) != 0) timeout = kHangupPollMs;
    }
}

class HostTerminalLine : public SerialLine {
public:
    HostTerminalLine(int fd, int keepOpen, std::string link)
        : state_(std::make_shared<ReaderState>()), keepOpen_(keepOpen), link_(std::move(link)) {
        state_->fd = fd;
    }
    ~HostTerminalLine() override {
        stop();
        if (keepOpen_ >= 0) ::close(keepOpen_);
        if (!link_.empty()) ::unlink(link_.c_str());
    }

    void start(Receive receive) override {
        if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
        state_->receive = std::move(receive);
        reader_ = std::thread(readLoop, state_);
    }
    void stop() override {
        if (state_->stop.exchange(true)) return;
        if (state_->wake[1] >= 0) {
            const char c = 0;
            (void)!::write(state_->wake[1], &c, 1);
        }
        if (!reader_.joinable()) return;
        // The last reference may be dropped inside a delivery, on the reader itself.
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();
        } else {
            reader_.join();
        }
    }
    // A line nobody reads fills the terminal: what does not fit is lost, as on a wire.
    void transmit(const char* bytes, std::size_t length) override {
        std::lock_guard<std::mutex> guard(writeLock_);
        while (length > 0) {
            const ssize_t put = ::write(state_->fd, bytes, length);
            if (put <= 0) return;
            bytes += put;
            length -= static_cast<std::size_t>(put);
        }
    }
    void configure(const SerialSettings& settings) override {
        termios t{};
        if (tcgetattr(state_->fd, &t) != 0) return;
        const speed_t speed = speedOf(settings.baud);
        if (speed != B0) cfsetspeed(&t, speed);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
        t.c_cflag |= (settings.hwOptions & kSerialEightBits) != 0 ? CS8 : CS7;
        if ((settings.hwOptions & kSerialTwoStopBits) != 0) t.c_cflag |= CSTOPB;
        if ((settings.hwOptions & kSerialParityEnable) != 0) t.c_cflag |= PARENB;
        if ((settings.hwOptions & kSerialParityOdd) != 0) t.c_cflag |= PARODD;
        tcsetattr(state_->fd, TCSANOW, &t);
    }

private:
    std::shared_ptr<ReaderState> state_;
    int keepOpen_;
    std::string link_;
    std::thread reader_;
    std::mutex writeLock_;
};

}  // namespace

std::shared_ptr<SerialLine> openHostTerminalLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (!isatty(fd)) {
        ::close(fd);
        errno = ENOTTY;
        return nullptr;
    }
    makeRaw(fd);
    return std::make_shared<HostTerminalLine>(fd, -1, std::string());
}

std::shared_ptr<SerialLine> openPseudoTerminalLine(const std::string& link, std::string* farEnd) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char name[PATH_MAX] = {};
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Held open so that the pseudo-terminal does not hang up between the programs that open its far end.
    const int far = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (far < 0) {
        ::close(fd);
        return nullptr;
    }
    makeRaw(far);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) != 0) {
            ::close(far);
            ::close(fd);
            return nullptr;
        }
    }
    if (farEnd != nullptr) *farEnd = name;
    return std::make_shared<HostTerminalLine>(fd, far, link);
}

}  // namespace ios
