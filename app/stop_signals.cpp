#include "stop_signals.h"

#include <pthread.h>
#include <csignal>

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool blockStopSignals() {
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
