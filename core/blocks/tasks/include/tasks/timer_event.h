#pragma once
// An event descriptor signalled by a kernel watchdog timer, so that a task waiting in poll() outside
// the kernel (for a socket) still wakes on the kernel's clock. On destruction the timer is cancelled
// under the interrupt lock, so its routine is not running - and cannot re-arm - when the descriptor
// closes.
#include <cstdint>

#include "kernel/kernel.h"

namespace tasks {

class TimerEvent {
public:
    TimerEvent();
    ~TimerEvent();
    TimerEvent(const TimerEvent&) = delete;
    TimerEvent& operator=(const TimerEvent&) = delete;

    bool ready() const { return event_ >= 0 && timer_ != nullptr; }
    // The descriptor to poll for POLLIN.
    int fd() const { return event_; }
    // Signals the event after ticks; with repeat, again every repeat() ticks (read at each signal).
    bool start(int ticks, int (*repeat)() = nullptr);
    // Signals the event now; from any thread.
    void signal();
    // Consumes the signals given so far.
    void drain();

private:
    static void fire(std::intptr_t self);

    int event_;
    WDOG_ID timer_;
    int (*repeat_)() = nullptr;
};

}  // namespace tasks
