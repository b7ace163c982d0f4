/*
 * Collects a requested number of bytes from a descriptor whose reads may deliver them in several
 * pieces.
 */
#include <unistd.h>

#include <cerrno>

#include "filecopy/file_copy.h"
#include "kernel/clock.h"

int qm_fioRead(int fd, char* buffer, int count) {
    int got = 0;
    kernel::BlockingRegion blocked;
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, static_cast<std::size_t>(count - got));
        // An interrupted read is simply repeated; got keeps its count.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    return got;
}
