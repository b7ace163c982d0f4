// The start-up task. Steps run strictly in the instrument's order; a step whose subsystem is not
// part of this build yet is simply absent from the sequence.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "app_watchdog/app_watchdog.h"
#include "board/identity.h"
#include "board/leds.h"
#include "board/memory_map.h"
#include "dbstart/db_startup.h"
#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "engine/io_hooks.h"
#include "exchange/exchange.h"
#include "kernel/task_table.h"
#include "lists/endian.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"
#include "param/passwords.h"
#include "queues/queue_set.h"
#include "service_wiring.h"
#include "sntp/sntp_task.h"
#include "startup/app_start.h"
#include "systime/system_ticks.h"
#include "usertable/security_startup.h"

u8 g_macAddress[6];

namespace {

std::atomic<bool> g_complete{false};

// Until the I/O module system exists, its task's duties towards the clock and the engine are done
// here: the system time and its SNTP client start and a 125 ms driver wakes the engine.
bool startIoCycle() {
    initialise_system_ticks();
    if (!create_sntp_task()) return false;
    g_system_time_init.store(0);
    set_maintain_system_ticks(maintain_system_ticks);
    return engine_host_driver_start() != ERROR;
}

void qvMainEntry(std::intptr_t) {
    qv_main_startup();
    for (;;) taskDelay(60);
}

}  // namespace

int qv_main_startup() {
    int failed = 0;
    auto step = [&failed](int number, bool ok, const char* what) {
        if (ok) return;
        std::printf("qv_main: step %d failed: %s\n", number, what);
        if (failed == 0) failed = number;
    };

    install_services();
    g_FBEngineStartedSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    step(1, g_FBEngineStartedSem != nullptr, "engine-started semaphore");

    // The window's place in the battery-backed SRAM, not where the host happened to map it.
    std::printf("Start NV ram start %lx size %ld\n", static_cast<unsigned long>(SRAM_BOOT_LINE_SIZE),
                static_cast<long>(nvRamGetSize()));
    std::memcpy(g_macAddress, sysQuillmereGetMACAddress(), sizeof g_macAddress);

    if (invalid_nvol_parameter_storage()) {
        std::printf("*** INVALID NVOL PARAMETER STORAGE     ***\n");
        std::printf("*** INSTRUMENT PREVENTED FROM STARTING ***\n");
    }
    step(6, installApplicationWatchdog() == 0, "application watchdog");
    fram_initialise();
    step(8, startIoCycle(), "I/O cycle");
    sysQuillmerePostMessage(POST_COMPLETE, 1, "POST COMPLETE");

    step(14, nvol_allocate_memory(), "non-volatile page checksums");
    step(14, create_nvol_task(g_FBEngineStartedSem), "task nvol");
    nvol_database_startup_operations();
    initialise_RAM_passwords();

    nvol_generate_checksums();
    nvol_verify_all_checksums();
    initialise_x();
    endianInitialise();
    step(24, create_queues() == 0, "broadcast queues");

    initialise_security();
    step(29, CreateFBExecutionEngine() != ERROR, "engine task");
    std::printf("INIT COMPLETE\n");
    std::fflush(stdout);
    g_complete.store(true);
    return failed;
}

bool qv_main_complete() { return g_complete.load(); }

TASK_ID usrAppInit() { return taskSpawn(task_table::kMain, qvMainEntry, 0); }
