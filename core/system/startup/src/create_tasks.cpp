// The tasks start-up makes beside the system blocks, for the whole run.
#include "blockgen/qv_instrument.h"
#include "instrument/instrument_records.h"
#include "kernel/task_table.h"
#include "ping/ping_utility.h"
#include "startup/app_start.h"
#include "tasks/os_task.h"
#include "upgrade/upgrade_task.h"

namespace {

OSTask* g_upgradeOSTask = nullptr;

// Asked in the engine task, by the instrument block's request.
UpgradeSettings instrumentUpgradeSettings() {
    const qv_instrument_ram_t* r = instrument_ram();
    if (r == nullptr) return {};
    return {r->upgrade, r->server_ip, r->account_username, r->account_password, r->source_path};
}

}  // namespace

// The ping task (the Modbus Master block's Ping) and the upgrade copy task.
void create_tasks() {
    create_ping_task();
    if (g_pUpgradeTask != nullptr) return;
    g_pUpgradeTask = new UpgradeTask(instrumentUpgradeSettings);
    g_upgradeOSTask = new OSTask(task_table::kUpgradeCopy, g_pUpgradeTask);
    g_upgradeOSTask->start();
}
