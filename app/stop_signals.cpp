#include "stop_signals.h"

#include <pthread.h>
#include <csignal>
#include <initializer_list>

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Its terminal closed: the instrument stops as it does for SIGTERM.
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool blockStopSignals() {
    // A shell without job control starts background commands with SIGINT ignored; the instrument
    // wants it whatever started it (tools/run.sh forwards it).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    const sigset_t set = stopSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int waitForStopSignal() {
    const sigset_t set = stopSignals();
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    return signo;
}

int pendingStopSignal() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, signo) == 1) return signo;
    }
    return 0;
}
