#include "shell/console_out.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>

namespace {

std::atomic<int> g_copyFd{-1};
// Keeps the two outputs of one write together when tasks print at once. A spin lock: the console
// is written from tasks and from plain threads alike, and no host wait may be used here.
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;

class WriteLock {
public:
    WriteLock() {
        while (g_writing.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~WriteLock() { g_writing.clear(std::memory_order_release); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
};

void copyTo(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) {
            int expected = fd;
            g_copyFd.compare_exchange_strong(expected, -1);
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

ssize_t streamWrite(void*, const char* data, std::size_t length) {
    shell::consoleWrite(data, length);
    return static_cast<ssize_t>(length);
}

}  // namespace

void ioGlobalStdSet(int stdFd, int newFd) {
    // Under the write lock: once this returns, no write still sends to the connection it replaced.
    WriteLock hold;
    if (stdFd == 1 || stdFd == 2) g_copyFd.store(newFd);
}

int ioGlobalStdGet(int stdFd) { return stdFd == 1 || stdFd == 2 ? g_copyFd.load() : -1; }

namespace shell {

void consoleWrite(const char* data, std::size_t length) {
    WriteLock hold;
    std::fwrite(data, 1, length, stdout);
    std::fflush(stdout);
    const int fd = g_copyFd.load();
    if (fd >= 0) copyTo(fd, data, length);
}

int consolePrintf(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) consoleWrite(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    return n;
}

FILE* consoleStream() {
    static FILE* const stream = [] {
        FILE* f = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, streamWrite, nullptr, nullptr});
        if (f != nullptr) setvbuf(f, nullptr, _IOLBF, 1024);
        return f;
    }();
    return stream;
}

}  // namespace shell
