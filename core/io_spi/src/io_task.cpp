#include "io_spi/io_task.h"

#include <atomic>
#include <cstdint>

#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/spi_sender.h"
#include "engine/io_hooks.h"
#include "io_spi/qio_module.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "qio_state.h"
#include "systime/system_ticks.h"

namespace {

constexpr unsigned kSlots = 128;
constexpr unsigned kMidCycleSlot = 64;
constexpr unsigned kEndCycleSlot = 0;
constexpr unsigned kBusTestSlot = 127;
constexpr u16 kTicksPerFastTask = 32;

SEM_ID firstSignalSem = nullptr;   // slot 64: run callback62_5mS
SEM_ID secondSignalSem = nullptr;  // slot 0: run callback125mS

// The board's 125 ms cycles the task has accounted for, of those the scheduler counts as they pass
// slot 0. A task late past a signal skips that cycle's callback, and a stall of the host lets whole
// cycles pass with no command run, but not their time: the engine is handed every cycle that passed.
u32 g_cyclesAccounted = 0;

u32 cyclesPassed() {
    const MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    return scheduler != nullptr ? scheduler->cyclesPassed() : 0;
}

void claimBus() {
    if (QioQ5100Module::controlsIOBus() == 0) return;
    SysQuillmereRedundantSetA_IO();
    sysQuillmereSpiBackplanePresentCheck();
}

void grabIO(unsigned long) { claimBus(); }

void grabAndTestIO(unsigned long) {
    if (QioQ5100Module::controlsIOBus() == 0) return;
    SysQuillmereRedundantSetA_IO();
    if (sysQuillmereSpiTestBus() == 0) QioQ5100Module::setSystemFailed();
    sysQuillmereSpiBackplanePresentCheck();
}

void signalIOTask(unsigned long sem) {
    claimBus();
    semGive(reinterpret_cast<SEM_ID>(sem));
}

// The cycles that passed since the last callback125mS beyond the one it counts itself.
void accountSkippedCycles() {
    const u32 passed = cyclesPassed();
    if (passed == g_cyclesAccounted) return;  // no scheduler counts them (a test's own signal)
    const u32 skipped = passed - g_cyclesAccounted - 1;
    g_cyclesAccounted = passed;
    if (skipped == 0) return;
    qio::state().cycleAccumulated125mSTicks.fetch_add(skipped);
    qio::state().halvesMissed.fetch_add(2 * skipped);
}

QioBoolean engineComplete(u8 cycle) { return checkExecEngineComplete(cycle) ? QIO_TRUE : QIO_FALSE; }

void waitSignal(SEM_ID sem) {
    if (semTake(sem, NO_WAIT) == OK) {
        QioQ5100Module::setSlowOverrun();
        qio::state().halvesMissed.fetch_add(1);
    }
    semTake(sem, WAIT_FOREVER);
}

}  // namespace

namespace io_task {

bool setUp() {
    QioQ5100Module::setTicksPerFastTask(kTicksPerFastTask);
    firstSignalSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    secondSignalSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (firstSignalSem == nullptr || secondSignalSem == nullptr) return false;
    if (MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler) {
        // Slots 1 and 65 already carry the application watchdog's pat: the first command wins.
        for (unsigned slot = 0; slot < kSlots; ++slot) {
            if (slot == kEndCycleSlot) {
                scheduler->scheduleCommand(slot, signalIOTask, reinterpret_cast<unsigned long>(secondSignalSem));
            } else if (slot == kMidCycleSlot) {
                scheduler->scheduleCommand(slot, signalIOTask, reinterpret_cast<unsigned long>(firstSignalSem));
            } else if (slot == kBusTestSlot) {
                scheduler->scheduleCommand(slot, grabAndTestIO, 0);
            } else {
                scheduler->scheduleCommand(slot, grabIO, 0);
            }
        }
    }
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, engineComplete);
    QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, runExecEngine);
    return true;
}

void startupStep() {
    semTake(firstSignalSem, NO_WAIT);
    semTake(firstSignalSem, WAIT_FOREVER);
    semTake(secondSignalSem, NO_WAIT);
    QioQ5100Module::initialise();
    semTake(secondSignalSem, WAIT_FOREVER);
    // Waits up to a second for the clock chip's turnover; the board's cycles count from the load,
    // and the first of them ends a whole cycle after it: were the cycle left where the turnover met
    // it, the first exchange would add a whole tick for a part of one, and the clock would run up
    // to a tick ahead of the chip for good. Slot 1, run next, carries the application watchdog's pat.
    initialise_system_ticks();
    if (MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler) {
        const int key = intLock();
        scheduler->setNextSlot(kEndCycleSlot + 1);
        intUnlock(key);
    }
    semTake(firstSignalSem, NO_WAIT);
    semTake(secondSignalSem, NO_WAIT);
    g_cyclesAccounted = cyclesPassed();
    QioQ5100Module::resetTickCount();
    g_system_time_init.store(0);
}

void half62() {
    waitSignal(firstSignalSem);
    QioQ5100Module::callback62_5mS();
}

void half125() {
    waitSignal(secondSignalSem);
    accountSkippedCycles();
    // The fast cycle never runs, so its tick position must not have moved.
    if (QioQ5100Module::getTickCount() != 0) {
        QioQ5100Module::setTickCountProblem();
        QioQ5100Module::resetTickCount();
    }
    QioQ5100Module::callback125mS();
}

}  // namespace io_task

void ioTask(std::intptr_t) {
    io_task::startupStep();
    for (;;) {
        io_task::half62();
        io_task::half125();
    }
}

int initIoMessageScheduler() {
    if (!io_task::setUp()) return -1;
    return taskSpawn(task_table::kIoTask, ioTask, 0) == ERROR ? -1 : 0;
}
