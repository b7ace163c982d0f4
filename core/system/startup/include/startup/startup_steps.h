#pragma once
// The services the start-up sequence calls, one entry per step, in the sequence's order. The
// instrument runs default_startup_steps(); tests run the same sequence over recorders. A service
// built later fills in its entry in default_steps.cpp; the order lives only in run_startup_sequence.
#include "base/types.h"

struct StartupSteps {
    bool (*create_engine_started_sem)();            // 1: false when it could not be created
    void (*attach_network)();                       // 2: attach the Ethernet driver, interface down
    void (*print_nv_ram)();                         // 3
    void (*copy_mac_address)();                     // 4: g_macAddress, g_macAddress_ul
    bool (*nvol_storage_invalid)();                 // 5: a writable parameter without storage (warns)
    bool (*install_watchdog)();                     // 6
    void (*fram_initialise)();                      // 7
    bool (*start_io_task)();                        // 8
    void (*create_power_fail_task)();               // 9
    void (*hook_storm_protection)();                // 10
    void (*post_complete)();                        // 11
    void (*set_io_operating_mode)();                // 12
    void (*list_fitted_modules)();                  // 13
    bool (*start_database)();                       // 14: checksum table, task nvol, load or cold start
    void (*serial_tools_menu)();                    // 15
    void (*serial_port_init)();                     // 16
    void (*user_serial_menu)();                     // 17
    void (*verify_checksums)();                     // 18
    void (*create_exchanges)();                     // 19
    void (*start_ftp_server)();                     // 20
    void (*endian_initialise)();                    // 21
    void (*auto_install)();                         // 22: restarts the board when it installs
    bool (*upgrade_waiting)();                      // 23: true while the upgrade task installs a package
    bool (*create_queues_blocks_tasks)();           // 24
    void (*start_history_services)();               // 25
    void (*install_history_drive)();                // 26
    void (*load_user_security)();                   // 27
    bool (*diagnostics_key_present)();              // 28
    bool (*start_engine)();                         // 29
    bool (*certificate_present)();                  // 30: /startup/certs/server.pem exists
    void (*generate_certificate)(const u8 mac[6]);  // 30
    void (*start_dnssd)();                          // after "INIT COMPLETE": when the board asks (may be null)
};

enum class StartupOutcome {
    Complete,        // "INIT COMPLETE" printed
    UpgradeWaiting,  // an upgrade is being installed; the board restarts when it is done
};

// The instrument's services, including the named placeholders of services not built yet.
const StartupSteps& default_startup_steps();

// Runs the start-up in the instrument's fixed order and tells how it ended. A service that fails
// prints its own message and the sequence goes on, except where the outcome says otherwise.
StartupOutcome run_startup_sequence(const StartupSteps& steps);
