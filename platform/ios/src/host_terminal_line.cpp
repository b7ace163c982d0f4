// A serial device's far end on a host terminal: line settings go to termios (a pseudo-terminal
// takes them and ignores the baud), and a reader thread hands what arrives to the device. The
// console line is one too, over the process's standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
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
    bool endIsFinal = false;  // the end of input is for good (standard input), not a hang-up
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
        const short events = s->endIsFinal ? POLLIN | POLLHUP | POLLERR | POLLNVAL : POLLIN;
        if ((fds[0].revents & events) != 0) {
            const ssize_t got = ::read(s->fd, buffer, sizeof buffer);
            if (got > 0) {
                s->receive(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (s->endIsFinal && (got == 0 || (errno != EINTR && errno != EAGAIN))) {
                s->receive(nullptr, 0);
                return;
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLIN)) != 0) timeout = kHangupPollMs;
    }
}

class HostTerminalLine : public SerialLine {
public:
    HostTerminalLine(int fd, int keepOpen, std::string link, bool endIsFinal = false)
        : state_(std::make_shared<ReaderState>()), keepOpen_(keepOpen), link_(std::move(link)) {
        state_->fd = fd;
        state_->endIsFinal = endIsFinal;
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

protected:
    std::mutex writeLock_;

private:
    std::shared_ptr<ReaderState> state_;
    int keepOpen_;
    std::string link_;
    std::thread reader_;
};

// The terminal on standard input as the process found it (only when it is one).
std::mutex g_terminalLock;
bool g_terminalSaved = false;
termios g_savedTerminal{};

void restoreTerminal() {
    std::lock_guard<std::mutex> guard(g_terminalLock);
    if (g_terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
}

// Reads a duplicate of standard input (closed with the line), writes standard output after what
// stdio holds; the terminal, if any, edits and echoes lines itself.
class StandardIoLine : public HostTerminalLine {
public:
    explicit StandardIoLine(int fd) : HostTerminalLine(fd, -1, std::string(), true) {
        std::lock_guard<std::mutex> guard(g_terminalLock);
        if (g_terminalSaved || tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
        g_terminalSaved = true;
        static const int registered = std::atexit(restoreTerminal);
        (void)registered;
    }
    ~StandardIoLine() override { restoreTerminal(); }

    void stop() override {
        restoreTerminal();
        HostTerminalLine::stop();
    }
    void transmit(const char* bytes, std::size_t length) override {
        std::lock_guard<std::mutex> guard(writeLock_);
        std::fflush(stdout);
        while (length > 0) {
            const ssize_t put = ::write(STDOUT_FILENO, bytes, length);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return;
            bytes += put;
            length -= static_cast<std::size_t>(put);
        }
    }
    // Out of line mode a terminal passes single keys at once, echoing them only when asked.
    void configure(const SerialSettings& settings) override {
        std::lock_guard<std::mutex> guard(g_terminalLock);
        if (!g_terminalSaved) return;
        termios t = g_savedTerminal;
        if ((settings.options & kOptLine) == 0) {
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
            if ((settings.options & kOptEcho) == 0) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    bool cooked() const override { return true; }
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

std::shared_ptr<SerialLine> openStandardIoLine() {
    const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_shared<StandardIoLine>(fd);
}

}  // namespace ios
