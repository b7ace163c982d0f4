/*
 * Runs a check in a forked child with its own network namespace, whose only interface at first is
 * a loopback that is down, and returns the child's exit status.
 */
#include "testsupport/net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {
namespace {

bool loopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP;
    const bool up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

}  // namespace

int inFreshNetworkNamespace(int (*check)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !loopbackUp()) ::_exit(kNoNamespace);
        ::_exit(check());
    }
    int status = 0;
    // A failed fork or a child ended by a signal counts as 1; check's own result arrives as its
    // low 8 bits.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

}  // namespace testsupport
