// The start-up task "qv_main": the sequence over the instrument's services, then sleep for ever.
#include <atomic>
#include <cstdio>

#include "console/console_menus.h"
#include "kernel/task_table.h"
#include "shell/shell.h"
#include "startup/app_start.h"
#include "startup/service_wiring.h"
#include "startup/startup_steps.h"

namespace {

constexpr int kSleepTicks = 60;
constexpr int kUpgradeCheckStep = 23;

std::atomic<bool> g_complete{false};
std::atomic<bool> g_ended{false};

void qvMainEntry(std::intptr_t) { qv_main(); }

}  // namespace

int qv_main_startup() {
    install_services();
    const StartupOutcome outcome = run_startup_sequence(default_startup_steps());
    std::fflush(stdout);
    g_complete.store(outcome == StartupOutcome::Complete);
    g_ended.store(true);
    switch (outcome) {
        case StartupOutcome::Complete: return 0;
        case StartupOutcome::UpgradeWaiting: return kUpgradeCheckStep;
    }
    return 0;
}

void qv_main() {
    // The local console's shell answers once the instrument is up.
    if (qv_main_startup() == 0 && qv_main_complete()) shell::startLocalShell();
    for (;;) taskDelay(kSleepTicks);
}

bool qv_main_complete() { return g_complete.load(); }
bool qv_main_ended() { return g_ended.load(); }
bool qv_main_in_user_menu() { return userSerialMenuRunning(); }

TASK_ID usrAppInit() { return taskSpawn(task_table::kMain, qvMainEntry, 0); }
