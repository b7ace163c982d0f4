/*
 * Answers questions about the operating mode and holds the flags and the semaphore that parameter
 * access shares. Configuration and standby are derived from instrument_mode on each call, while
 * error standby and the upgrade lock are atomic flags set here and independent of it.
 */
#include <atomic>

#include "model/instances.h"
#include "param/rules.h"
#include "param/seams.h"

namespace {
std::atomic<u8> g_error_standby{0};
std::atomic<u8> g_upgrade_lock{0};
constexpr u8 kUiClass = 0xC0;
constexpr u32 kEipPage = 20;
}  // namespace

SEM_ID g_ParameterDBSem = nullptr;

bool create_ParameterDBSem() {
    // Repeated calls keep the existing semaphore. Creation has to succeed before the first take or
    // give, as neither checks the handle.
    if (g_ParameterDBSem == nullptr) g_ParameterDBSem = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    return g_ParameterDBSem != nullptr;
}

void get_ParameterDBSem() { semTake(g_ParameterDBSem, WAIT_FOREVER); }
void release_ParameterDBSem() { semGive(g_ParameterDBSem); }

bool inConfigMode() { return instrument_mode() >= 2; }
bool inInstModeConfig() { return inConfigMode(); }
bool inStandbyMode() { return instrument_mode() == 1; }
bool inErrorStandbyMode() { return g_error_standby.load() != 0; }
void setErrorStandbyMode() { g_error_standby.store(1); }
void clrErrorStandbyMode() { g_error_standby.store(0); }

bool inUIConfig() {
    const u8* ram = exe_get_RAM_data(make_block_key(kUiClass, 0));
    const ClassInfo* info = class_info(kUiClass);
    // The size test comes first so that ram[1] is read only when the block has that byte.
    return ram != nullptr && info->ram_bytes > 1 && ram[1] >= 3;
}

void lock_all_parameters_for_device_upgrade(u8 flag) { g_upgrade_lock.store(flag); }
u8 get_parameter_lock_status() { return g_upgrade_lock.load(); }

bool ui_is_eip_page() { return velk_ui_page() == kEipPage; }
bool ui_is_modbus_master_page() { return false; }
bool operator_ethernet_ip_available() { return false; }
bool operator_modbus_master_available() { return false; }
