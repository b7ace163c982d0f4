/*
 * Pairs a non-blocking eventfd with a watchdog timer: each expiry adds one to the descriptor's
 * counter, which keeps it readable until drain() empties it, and a repeating timer re-arms itself
 * from its own routine.
 */
#include "tasks/timer_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tasks {

TimerEvent::TimerEvent() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), timer_(wdCreate()) {}

TimerEvent::~TimerEvent() {
    if (timer_ != nullptr) {
        const int key = intLock();
        wdCancel(timer_);
        intUnlock(key);
        wdDelete(timer_);
    }
    if (event_ >= 0) close(event_);
}

bool TimerEvent::start(int ticks, int (*repeat)()) {
    repeat_ = repeat;
    return wdStart(timer_, ticks, fire, reinterpret_cast<std::intptr_t>(this)) == OK;
}

void TimerEvent::fire(std::intptr_t self) {
    auto* e = reinterpret_cast<TimerEvent*>(self);
    e->signal();
    if (e->repeat_ != nullptr) wdStart(e->timer_, e->repeat_(), fire, self);
}

void TimerEvent::signal() {
    if (event_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(event_, &one, sizeof one);
}

void TimerEvent::drain() {
    std::uint64_t count = 0;
    // One read takes the whole counter and zeroes it, so three signals need one drain; with none
    // pending it returns at once.
    [[maybe_unused]] const ssize_t n = read(event_, &count, sizeof count);
}

}  // namespace tasks
