// The start-up sequence. Its order is a contract between the subsystems: parameters are loaded
// before anything reads them, the serial menus come before the network services, a waiting upgrade
// is installed before any block runs, and the block engine starts last.
#include <cstdio>

#include "startup/app_start.h"
#include "startup/startup_steps.h"

namespace {

void report(bool ok, const char* what) {
    if (!ok) std::printf("qv_main: %s failed\n", what);
}

}  // namespace

StartupOutcome run_startup_sequence(const StartupSteps& s) {
    report(s.create_engine_started_sem(), "engine-started semaphore");
    s.attach_network();
    s.print_nv_ram();
    s.copy_mac_address();
    // Only a warning: the upgrade check further on is how such an instrument gets mended.
    if (s.nvol_storage_invalid()) {
        std::printf("*** INVALID NVOL PARAMETER STORAGE     ***\n");
        std::printf("*** INSTRUMENT PREVENTED FROM STARTING ***\n");
    }
    report(s.install_watchdog(), "application watchdog");
    s.fram_initialise();
    report(s.start_io_task(), "I/O task");
    s.create_power_fail_task();
    s.hook_storm_protection();
    s.post_complete();
    s.set_io_operating_mode();
    s.list_fitted_modules();
    report(s.start_database(), "parameter database");
    s.serial_tools_menu();
    s.serial_port_init();
    s.user_serial_menu();
    s.verify_checksums();
    s.create_exchanges();
    s.start_ftp_server();
    s.endian_initialise();
    s.auto_install();
    if (s.upgrade_waiting()) return StartupOutcome::UpgradeWaiting;
    report(s.create_queues_blocks_tasks(), "queues, system blocks and tasks");
    s.start_history_services();
    s.install_history_drive();
    s.load_user_security();
    c_in_diagnostics_mode.store(s.diagnostics_key_present() ? 1 : 0);
    report(s.start_engine(), "engine task");
    if (mac_address_valid() && !s.certificate_present()) s.generate_certificate(g_macAddress);
    std::printf("INIT COMPLETE\n");
    std::fflush(stdout);
    if (s.start_dnssd != nullptr) s.start_dnssd();
    return StartupOutcome::Complete;
}
