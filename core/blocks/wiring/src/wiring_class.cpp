// Entry points of the Wiring class, whose parameters are the wire ends of the table.
#include "blockgen/Wiring.h"
#include "model/data_types.h"
#include "wiring/wiring.h"

namespace {
constexpr u16 kWireEndRule = 0;
}

// The table is emptied by the engine's cold start of the wiring, not per instance.
void Wiring_cold_start(u8, u8*, u8*, u8) {}

u8 Wiring_Effects(u16, u8*, u8*, u8, u8) { return 1; }

// Wire ends are open only to the configuration tool's writes while it loads the table.
u8 Wiring_AvailAlt(u16 rule, u8*, u8*, u8 source, u8) {
    if (rule != kWireEndRule || !exe_Wiring_In_Load_Mode()) return 0;
    return (source == WS_COMMS || source == WS_UI_5) ? 1 : 0;
}
