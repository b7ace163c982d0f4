#pragma once
// What the engine calls in other subsystems. Start-up installs the real ones; tests install
// recorders. An entry left null is skipped (a system block that does not exist does nothing).
#include "base/types.h"
#include "model/cisp.h"

enum SystemBlock : u8 { FB_SYSTEM = 0, FB_MODBUS = 1, FB_DRE = 2, FB_ARCHIVER = 3, SYSTEM_BLOCK_COUNT = 4 };

// The start, recreate and update steps of one system block, called with its object.
struct SystemBlockSteps {
    void (*start)(void* object) = nullptr;
    void (*recreate)(void* object) = nullptr;
    void (*update)(void* object) = nullptr;
    void* object = nullptr;
};

struct EngineServices {
    // fb_system, fb_modbus, fb_dre, fb_archiver.
    SystemBlockSteps system_blocks[SYSTEM_BLOCK_COUNT];
    // The PROFINET IO and EtherNet/IP device exchanges after every ordinary cycle.
    void (*profinet_execute)(u8 mode) = nullptr;
    void (*ethernetip_execute)(u8 mode) = nullptr;
    // Elapsed system time in 125 ms ticks (the clock of the sample period).
    f64 (*elapsed_ticks)() = nullptr;
    // Restarts the board at once through the watchdog.
    void (*watchdog_reset_now)() = nullptr;
    // Leaving configuration: revisions, the factory password and the configuration image.
    void (*set_configuration_revision)() = nullptr;
    void (*set_security_revision)() = nullptr;
    void (*clear_factory_password)() = nullptr;
    int (*compare_config_file)() = nullptr;  // -1 when the image differs or is missing
    int (*write_config_file)() = nullptr;
    // The database is being rebuilt from defaults (cold start or adjustment).
    bool (*cold_start_active)() = nullptr;
    // Start-up storage check: the parameter has a FRAM runtime slot / may live in EEPROM.
    bool (*in_runtime_nvol_table)(CISP cisp) = nullptr;
    bool (*is_safe_parameter)(CISP cisp) = nullptr;
};

// Installs the services (copied). Call before CreateFBExecutionEngine; a test may call it again
// between runs while the engine is idle.
void engine_set_services(const EngineServices& services);
const EngineServices& engine_services();
