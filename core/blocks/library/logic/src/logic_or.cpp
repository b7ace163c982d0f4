// The wiring's automatic OR block: its output is the OR of its eight wire-driven inputs.
#include "blockgen/logic_or.h"
#include "model/data_types.h"

namespace {
constexpr u16 kInputRule = 0;
constexpr u16 kOutputRule = 1;
}  // namespace

void logic_or_execute(u8, u8* ram, u8*, u8*, u8) {
    auto* data = reinterpret_cast<logic_or_ram_t*>(ram);
    u8 out = 0;
    for (const u8 input : data->input) out = static_cast<u8>(out | input);
    data->output = out;
}

void logic_or_cold_start(u8, u8*, u8*, u8) {}

// Only a wire (write source 4) may drive the inputs or the output.
u8 logic_or_AvailAlt(u16 rule, u8*, u8*, u8 source, u8) {
    if (rule != kInputRule && rule != kOutputRule) return 0;
    return source == WS_WIRE ? 1 : 0;
}

u8 logic_or_Effects(u16, u8*, u8*, u8, u8) { return 1; }
