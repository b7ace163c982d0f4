#pragma once
// The I/O task "IOTASK": woken by the scheduler's commands in slot 64 (mid-cycle) and slot 0 (end
// of cycle), it runs the drivers' half-cycle callbacks, exchanges the shared data areas and starts
// the block engine whenever the engine's last cycle has finished. The other slots' commands
// re-assert this controller's claim on the I/O bus (slot 127 also tests the bus).
#include <cstdint>

// Sets the task up (io_task::setUp) and spawns IOTASK running ioTask; called by the start-up
// after the application watchdog has taken slots 1 and 65. 0, or -1 when it could not be started.
int initIoMessageScheduler();

// The task body, in the steps its loop is made of (tests drive them inline).
namespace io_task {
// Ticks per fast task, the semaphores, the slot commands and the engine hooks. False when a
// semaphore could not be created.
bool setUp();
// Waits for slot 64, builds the I/O system (QioQ5100Module::initialise), waits for slot 0, then
// loads system time from the clock chip and lets the database start-up go on.
void startupStep();
// A signal already given when the task looks means it is a half cycle late (slow overrun); the
// task then waits for the next one.
void half62();
void half125();
}  // namespace io_task
// The task body: startupStep, then half62 and half125 for ever.
void ioTask(std::intptr_t);
