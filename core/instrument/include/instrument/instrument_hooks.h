#pragma once
// What the instrument block asks of the board, the I/O system and the store start-up, which are
// built elsewhere. Their owners install the table at start-up; until then each hook answers its
// documented default.
#include "base/types.h"

struct InstrumentHooks {
    // The I/O system's module type (QioModuleType) in slot 0..15. Default: 0 (nothing fitted).
    u8 (*slot_module_type)(u8 slot) = nullptr;
    // Slots of the backplane. Default: 16.
    u8 (*max_modules)() = nullptr;
    // Board version. Default: 1.
    u8 (*board_version)() = nullptr;
    // Boot ROM version text (at most 5 characters). Default: "V1.00".
    const char* (*bootrom_version)() = nullptr;
    // True while the store adjusts the database to a new layout. Default: false.
    bool (*adjusting_database)() = nullptr;
    // Erases the PC tool's graphical wiring layout. Default: nothing.
    void (*erase_graphical_wiring)() = nullptr;

    // ---- The cycle step's services ----
    // USB port: a device is inserted / the port reports over-current. Default: false.
    bool (*usb_inserted)() = nullptr;
    bool (*usb_overcurrent)() = nullptr;
    // Status LED 0..9 to 0 off, 1 on, 2 flashing. Default: nothing.
    void (*set_led)(u8 led, u8 state) = nullptr;
    // Restarts the board through the watchdog (does not return on the board). Default: nothing.
    void (*reset_now)() = nullptr;
    // The Modbus slave's factory access / the start-up diagnostics key. Default: false.
    bool (*factory_comms_authorised)() = nullptr;
    bool (*diagnostics_mode)() = nullptr;
    // The upgrade task: start the copy from the instrument's upgrade settings; its copy status
    // (0 idle, 1 copying, 2 copied and restarting, 3 failed). Without both there is no upgrade
    // task: "Initiate" answers failed and locks nothing.
    void (*upgrade_initiate)() = nullptr;
    u8 (*upgrade_copy_status)() = nullptr;
    // The module in slot 0..15: process word, firmware version major and minor. Default: 0.
    u16 (*module_process_word)(u8 slot) = nullptr;
    u8 (*module_major_version)(u8 slot) = nullptr;
    u8 (*module_minor_version)(u8 slot) = nullptr;
    // Input and output adjustment of the I/O points (module 0..15, channel 0..7 / output 0..1).
    // Defaults: not adjusted, value 0.0 with status 9 (no data), nothing.
    u8 (*input_adjusted)(u8 module, u8 channel) = nullptr;
    void (*input_pv)(u8 module, u8 channel, f32* value, u8* status) = nullptr;
    u8 (*output_adjusted)(u8 module, u8 output) = nullptr;
    void (*set_output_measured)(u8 module, u8 output, f32 value) = nullptr;
    // The adjustment procedures (module 0..15, channel 0..7 / output 0..1): the input and output
    // adjust modes, the input's reference value, and whether an output is a volts output.
    // Defaults: nothing; every output volts.
    void (*set_input_adjust_mode)(u8 module, u8 channel, u8 mode, u8 connection) = nullptr;
    void (*set_input_adjust_target)(u8 module, u8 channel, f32 value) = nullptr;
    void (*set_output_adjust_mode)(u8 module, u8 output, u8 mode, u8 connection) = nullptr;
    u8 (*output_is_volts)(u8 module, u8 output) = nullptr;
    // AI8 user calibration requests for point 0..7 of slot 0..15, the slot's expected module type
    // and its process word. Defaults: nothing.
    void (*cal_start)(u8 slot, u8 point, u32 type) = nullptr;
    void (*cal_set_range)(u8 slot, u8 point, u8 range) = nullptr;
    void (*cal_restart_measurement)(u8 slot, u8 point) = nullptr;
    void (*cal_set_point)(u8 slot, u8 point, f32 value) = nullptr;
    void (*cal_complete)(u8 slot, u8 point) = nullptr;
    void (*cal_abort)(u8 slot, u8 point) = nullptr;
    void (*set_expected_type)(u8 slot, u8 type, u8 cycle) = nullptr;
    void (*set_process_word)(u8 slot, u16 word) = nullptr;
    // Point instances of an I/O module class (0x8E..0x9D) by the module expected in its slot.
    // Default: the class's maximum instances.
    u8 (*io_module_instances)(u8 class_id) = nullptr;
};

// Replaces the whole table (a default-constructed table restores every default).
void instrument_set_hooks(const InstrumentHooks& hooks);
const InstrumentHooks& instrument_hooks();
