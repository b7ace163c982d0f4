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
};

// Replaces the whole table (a default-constructed table restores every default).
void instrument_set_hooks(const InstrumentHooks& hooks);
const InstrumentHooks& instrument_hooks();
