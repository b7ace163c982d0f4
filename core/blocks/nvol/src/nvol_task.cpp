// Task "nvol".
#include "nvol/nvol_task.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "board/memory_map.h"
#include "nvmem/nv_map.h"
#include "nvol/change_log.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "nvol_context.h"

SEM_ID nvol_comms_write_sem = nullptr;

namespace {
std::atomic<u32> g_begun_iterations{0};
std::atomic<u32> g_completed_iterations{0};
// Given by a writer that waits for its commit: the task's delay ends at once.
std::atomic<SEM_ID> g_iteration_wanted{nullptr};
// Held for each commit, whether the task or a writer runs it.
std::atomic<SEM_ID> g_commit_lock{nullptr};
// The task has begun its iterations (the engine has started): a writer may commit before then only
// by waiting for the task.
std::atomic<bool> g_iterating{false};
// A writer waits for its answer: the next iteration to begin puts the memories on the host's disk.
std::atomic<bool> g_sync_wanted{false};
// The number (as counted by g_begun_iterations) of the last iteration that synced, and when; and
// of the last whose sync the host's disk refused.
std::atomic<u32> g_synced_iteration{0};
std::atomic<u32> g_last_sync_tick{0};
std::atomic<u32> g_refused_iteration{0};

bool later(u32 count, u32 ticket) { return static_cast<i32>(count - ticket) > 0; }

// The part of an iteration a writer waits for: deferred requests carried out, then every waiter woken.
void commit_step() {
    // The wish is taken before the number: a writer whose wish this takes took its ticket before
    // it, so this iteration counts for it. Taken after, a wish made between the two would be
    // used up by an iteration that does not count for its writer, who would wait for the next
    // sync nobody asks for.
    const bool wanted = g_sync_wanted.exchange(false);
    const u32 number = g_begun_iterations.fetch_add(1) + 1;
    nvol_rtc_write_pending();
    nvol_process_byte_write_pending();
    // One sync serves every writer waiting; without any, what was written (recording) still
    // reaches the disk once a second, so a host power loss costs at most the last second.
    const u32 now = tickGet();
    if (wanted || now - g_last_sync_tick.load() >= static_cast<u32>(sysClkRateGet())) {
        g_last_sync_tick.store(now);
        // Only a sync that put the writes on the disk commits them.
        if (nvol::memories_sync()) {
            g_synced_iteration.store(number);
        } else {
            g_refused_iteration.store(number);
        }
    }
    g_completed_iterations.fetch_add(1);
    semFlush(nvol_comms_write_sem);
    semGive(nvol_comms_write_sem);
}

// A writer whose commit finds none under way carries it out itself: the task would run the same
// step, at the cost of waking it and being woken back.
bool commit_here() {
    SEM_ID lock = g_commit_lock.load();
    if (!g_iterating.load() || lock == nullptr || semTake(lock, NO_WAIT) != OK) return false;
    commit_step();
    semGive(lock);
    return true;
}
}  // namespace

u32 nvol::commit_ticket() { return g_begun_iterations.load(); }

void nvol::request_iteration() {
    if (SEM_ID wanted = g_iteration_wanted.load(); wanted != nullptr) semGive(wanted);
}

bool nvol::wait_for_commit(u32 ticket, int timeout_ticks) {
    SEM_ID sem = nvol_comms_write_sem;
    if (sem == nullptr) return true;
    // The writes are answered once an iteration begun after them has completed and one begun after
    // them has synced: an iteration that begins once the wish is seen does both.
    g_sync_wanted.store(true);
    // Signed: the iteration under way when the ticket was taken may not have completed yet.
    const auto committed = [ticket] {
        return later(g_completed_iterations.load(), ticket) && later(g_synced_iteration.load(), ticket);
    };
    // A sync begun after the writes that the disk refused: they are not on it, and the writer hears
    // so at once rather than at the end of its time.
    const auto refused = [ticket] { return later(g_refused_iteration.load(), ticket); };
    if (committed()) return true;
    if (commit_here()) return committed();
    // Asked even when one has begun since the ticket: it may have passed its sync before the wish.
    request_iteration();
    const u32 start = tickGet();
    while (!committed()) {
        if (refused()) return false;
        // An iteration that ended without covering this writer woke it: it may run the next one
        // itself (with the writers waiting beside it) rather than wait for the task.
        if (commit_here()) {
            if (committed()) return true;
            if (refused()) return false;
        }
        const u32 spent = tickGet() - start;
        if (spent >= static_cast<u32>(timeout_ticks)) return false;
        // Woken by the end of an iteration (a stale give only means one more look); a semaphore
        // deleted under the wait means the task has gone.
        if (semTake(sem, timeout_ticks - static_cast<int>(spent)) != OK && errnoGet() != S_objLib_OBJ_TIMEOUT) break;
    }
    return committed();
}

bool nvol::committed_or_undone(u32 ticket, int timeout_ticks, ChangeLog& log) {
    if (wait_for_commit(ticket, timeout_ticks)) return true;
    // No sync runs while the commit lock is held: what is answered now stays true.
    SEM_ID lock = g_commit_lock.load();
    const bool held = lock != nullptr && semTake(lock, WAIT_FOREVER) == OK;
    const bool committed = later(g_completed_iterations.load(), ticket) && later(g_synced_iteration.load(), ticket);
    if (!committed) log.undo();
    if (held) semGive(lock);
    return committed;
}

nvol_task* pnvol_task = nullptr;

namespace {

constexpr u32 kCleanPageBytes = 64;

std::unique_ptr<OSTask> g_task;

// Fills the whole EEPROM area with 0xFF; the next start then finds no database and cold-starts.
void clean_eeprom() {
    const u16 no_revision = 0;
    nvol_store_db_rev_in_fram(&no_revision);
    g_clear_fram_db_rev.store(0);
    std::printf("Cleaning eeprom\n");
    u8 blank[kCleanPageBytes];
    for (u8& b : blank) b = 0xFF;
    ParamDbLock lock;
    for (u32 offset = 0; offset < kEepromSize; offset += kCleanPageBytes) {
        if (nvol::devices().eeprom_page_write(offset, blank, kCleanPageBytes) != 0) nvol_invalid_pa.store(1);
    }
}

}  // namespace

nvol_task::nvol_task(SEM_ID engine_started) : engine_started_(engine_started) {
    nvol::context().nvol_csum.fill(0);
    nvol_populate_runtime_nvol_table();
    if (nvol_comms_write_sem != nullptr) semDelete(nvol_comms_write_sem);
    nvol_comms_write_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (SEM_ID old = g_iteration_wanted.exchange(semBCreate(SEM_Q_FIFO, SEM_EMPTY)); old != nullptr) semDelete(old);
    if (SEM_ID old = g_commit_lock.exchange(semMCreate(SEM_Q_FIFO)); old != nullptr) semDelete(old);
    g_iterating.store(false);
    // A new task (a board powered on again) has no iteration under way, whatever the last one was
    // doing when the power went.
    g_completed_iterations.store(g_begun_iterations.load());
}

nvol_task::~nvol_task() {
    if (nvol_comms_write_sem != nullptr) semDelete(nvol_comms_write_sem);
    nvol_comms_write_sem = nullptr;
    if (SEM_ID old = g_iteration_wanted.exchange(nullptr); old != nullptr) semDelete(old);
    g_iterating.store(false);
    if (SEM_ID old = g_commit_lock.exchange(nullptr); old != nullptr) semDelete(old);
}

void nvol_task::next_transaction() {
    SEM_ID lock = g_commit_lock.load();
    if (lock != nullptr && semTake(lock, WAIT_FOREVER) == OK) {
        commit_step();
        semGive(lock);
    }
    if (g_clear_fram_db_rev.load() != 0) clean_eeprom();
    if (nvol_csums_generated.load() != 0 && ++iterations_ >= NVOL_VERIFY_EVERY) {
        nvol_verify_checksums();
        iterations_ = 0;
    }
}

void nvol_task::runTask() {
    if (semTake(engine_started_, WAIT_FOREVER) != OK) return;
    SEM_ID wanted = g_iteration_wanted.load();
    g_iterating.store(true);
    while (!stopRequested()) {
        next_transaction();
        // The delay, cut short by a writer waiting for its commit.
        if (wanted == nullptr || (semTake(wanted, NVOL_TASK_DELAY_TICKS) != OK && errnoGet() != S_objLib_OBJ_TIMEOUT))
            taskDelay(NVOL_TASK_DELAY_TICKS);
    }
}

bool create_nvol_task(SEM_ID engine_started) {
    destroy_nvol_task();
    pnvol_task = new nvol_task(engine_started);
    g_task = std::make_unique<OSTask>(task_table::kNvol, pnvol_task);
    g_task->start();
    return g_task->get_taskid() != ERROR;
}

void destroy_nvol_task() {
    if (pnvol_task != nullptr) pnvol_task->stop();
    g_task.reset();
    delete pnvol_task;
    pnvol_task = nullptr;
}
