#pragma once
// What the engine calls in other subsystems: one table that start-up hands in, each entry given the
// table's context back (a system block's steps get that block's object). Tests hand in recorders.
// An entry left null is skipped (a system block that does not exist does nothing).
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
    void* context = nullptr;
    // fb_system, fb_modbus, fb_dre, fb_archiver.
    SystemBlockSteps system_blocks[SYSTEM_BLOCK_COUNT];
    // The PROFINET IO and EtherNet/IP device exchanges after every ordinary cycle.
    void (*profinet_execute)(void* context, u8 mode) = nullptr;
    void (*ethernetip_execute)(void* context, u8 mode) = nullptr;
    // Elapsed system time in 125 ms ticks (the clock of the sample period).
    f64 (*elapsed_ticks)(void* context) = nullptr;
    // Advances system time by the ticks the I/O task counted since the engine's last wake-up.
    void (*maintain_system_ticks)(void* context, u32 ticks) = nullptr;
    // Restarts the board at once through the watchdog.
    void (*watchdog_reset_now)(void* context) = nullptr;
    // Leaving configuration: revisions, the factory password and the configuration image.
    void (*set_configuration_revision)(void* context) = nullptr;
    void (*set_security_revision)(void* context) = nullptr;
    void (*clear_factory_password)(void* context) = nullptr;
    int (*compare_config_file)(void* context) = nullptr;  // -1 when the image differs or is missing
    int (*write_config_file)(void* context) = nullptr;
    // The database is being rebuilt from defaults (cold start or adjustment).
    bool (*cold_start_active)(void* context) = nullptr;
    // Start-up storage check: the parameter has a FRAM runtime slot / may live in EEPROM.
    bool (*in_runtime_nvol_table)(void* context, CISP cisp) = nullptr;
    bool (*is_safe_parameter)(void* context, CISP cisp) = nullptr;
};

// Kept by pointer: the table must outlive its use; nullptr leaves every entry unset. Hand it in
// before CreateFBExecutionEngine; a test may hand in another between runs while the engine is idle.
void engine_set_services(const EngineServices* services);
// The table handed in, or one with every entry unset.
const EngineServices& engine_services();
