#pragma once
// Task "nvol": carries out deferred requests (clock set, process byte), paces the Modbus driver's
// register writes, cleans the EEPROM area on request and re-verifies the mirror's page checksums
// in the background, one page every 40 iterations of 2 system ticks.
#include "base/types.h"
#include "kernel/kernel.h"
#include "tasks/os_task.h"

constexpr u8 NVOL_VERIFY_EVERY = 40;
constexpr int NVOL_TASK_DELAY_TICKS = 2;

// The end of each iteration wakes every task waiting on it, and it is left given (FIFO, created
// empty), so a waiter that comes just after the end is not lost.
extern SEM_ID nvol_comms_write_sem;
namespace nvol {
// Iterations completed so far (counted just before each give): a writer that notes the count
// after its writes knows that the iteration ending at count + 2 began after them.
u32 completed_iterations();
// Waits on the iterations' ends, never longer than timeout_ticks, until cycles iterations have
// completed since the count noted; true when they have. True at once when no task runs.
bool wait_for_iterations(u32 noted, u32 cycles, int timeout_ticks);
}  // namespace nvol

class nvol_task : public OSRunnableTask {
public:
    // Zeroes the checksum table and the iteration counter, builds the runtime table and creates
    // nvol_comms_write_sem. The task waits for engine_started before its first iteration.
    explicit nvol_task(SEM_ID engine_started);
    ~nvol_task() override;

    // One iteration without its delay.
    void next_transaction();
    void runTask() override;

private:
    SEM_ID engine_started_;
    u8 iterations_ = 0;
};

extern nvol_task* pnvol_task;

// Creates the body and starts task "nvol" (priority 105, options 0, stack 0x1388). False when the
// task could not be spawned.
bool create_nvol_task(SEM_ID engine_started);
// Stops and frees the task (process end and tests).
void destroy_nvol_task();
