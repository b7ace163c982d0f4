#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool openMissingStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free descriptor: this one, as those below it are open.
        if (::open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
}
