// Task "nvol".
#include "nvol/nvol_task.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "nvmem/nv_map.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "nvol_context.h"

SEM_ID nvol_comms_write_sem = nullptr;

namespace {
std::atomic<u32> g_completed_iterations{0};
}

u32 nvol::completed_iterations() { return g_completed_iterations.load(); }

bool nvol::wait_for_iterations(u32 noted, u32 cycles, int timeout_ticks) {
    SEM_ID sem = nvol_comms_write_sem;
    if (sem == nullptr) return true;
    const u32 start = tickGet();
    while (completed_iterations() - noted < cycles) {
        const u32 spent = tickGet() - start;
        if (spent >= static_cast<u32>(timeout_ticks)) return false;
        // Woken by the end of an iteration (a stale give only means one more look); a semaphore
        // deleted under the wait means the task has gone.
        if (semTake(sem, timeout_ticks - static_cast<int>(spent)) != OK && errnoGet() != S_objLib_OBJ_TIMEOUT) break;
    }
    return completed_iterations() - noted >= cycles;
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
    nvol::context().csum.fill(0);
    nvol_populate_runtime_nvol_table();
    if (nvol_comms_write_sem != nullptr) semDelete(nvol_comms_write_sem);
    nvol_comms_write_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
}

nvol_task::~nvol_task() {
    if (nvol_comms_write_sem != nullptr) semDelete(nvol_comms_write_sem);
    nvol_comms_write_sem = nullptr;
}

void nvol_task::next_transaction() {
    nvol_rtc_write_pending();
    nvol_process_byte_write_pending();
    g_completed_iterations.fetch_add(1);
    semFlush(nvol_comms_write_sem);
    semGive(nvol_comms_write_sem);
    if (g_clear_fram_db_rev.load() != 0) clean_eeprom();
    if (nvol_csums_generated.load() != 0 && ++iterations_ >= NVOL_VERIFY_EVERY) {
        nvol_verify_checksums();
        iterations_ = 0;
    }
}

void nvol_task::runTask() {
    if (semTake(engine_started_, WAIT_FOREVER) != OK) return;
    while (!stopRequested()) {
        next_transaction();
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
