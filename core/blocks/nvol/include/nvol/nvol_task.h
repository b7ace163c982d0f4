#pragma once
// Task "nvol": carries out deferred requests (clock set, process byte), paces the Modbus driver's
// register writes, cleans the EEPROM area on request and re-verifies the mirror's page checksums
// in the background, one page every 40 iterations of 2 system ticks (or fewer, when a writer asks
// for its iteration sooner).
#include "base/types.h"
#include "kernel/kernel.h"
#include "tasks/os_task.h"

constexpr u8 NVOL_VERIFY_EVERY = 40;
constexpr int NVOL_TASK_DELAY_TICKS = 2;

// The end of each iteration wakes every task waiting on it, and it is left given (FIFO, created
// empty), so a waiter that comes just after the end is not lost.
extern SEM_ID nvol_comms_write_sem;
namespace nvol {
// A writer's ticket, taken once its writes are done: the iterations begun so far. An iteration
// begun after it sees those writes and what they asked of the task.
u32 commit_ticket();
// Asks the task for an iteration now rather than at the end of its delay; it runs one next, at once
// if it is waiting, else as soon as the one under way has ended.
void request_iteration();
// Once the task iterates and no commit is under way, carries out the commit itself; otherwise waits
// on the iterations' ends, never longer than timeout_ticks, until an iteration begun after the
// ticket has completed and one has put the memories on the host's disk (an iteration syncs when a
// writer waits, and at least once a second), asking the task for it. True when so (committed to
// disk); true at once when no task runs. False when the time ran out, and at once when a sync begun
// after the ticket was refused by the disk: the writes are not on it.
bool wait_for_commit(u32 ticket, int timeout_ticks);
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
