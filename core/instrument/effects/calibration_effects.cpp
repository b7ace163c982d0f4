// The AI8 calibration commands and the process words sent to the modules of slots 1 to 4.
#include <cstdio>

#include "effects.h"
#include "instrument/instrument_hooks.h"
#include "instrument/io_fitting.h"

namespace instrument_effects {
namespace {

constexpr u8 kCalibrationSlots = 4;
constexpr u8 kPoints = 8;
constexpr u32 kUserCalibration = 0;
constexpr u8 kFastModuleType = 43;  // AI8_FMA
constexpr u8 kFastModuleCycle = 1;
enum CalCommand : u8 {
    kNone = 0,
    kStart = 1,
    kSetRange = 2,
    kStartMeasurement = 3,
    kSetCalPoint = 4,
    kConfirm = 5,
    kAbort = 6,
    kSetFastModules = 7,
};

template <typename Fn>
void for_each_point(Fn fn) {
    for (u8 p = 0; p < kPoints; ++p) fn(p);
}

// Carries out the command on one slot. Hooks are tested for null before use, so a command without
// its hook sends nothing to the module, though it may still print.
void run_command(u8 slot, u8 command, const qv_instrument_ram_t& ram) {
    const InstrumentHooks& h = instrument_hooks();
    switch (command) {
        case kStart:
            if (h.cal_start != nullptr) for_each_point([&](u8 p) { h.cal_start(slot, p, kUserCalibration); });
            break;
        case kSetRange:
            std::printf("    Range = %d\n", ram.cal_range);
            if (h.cal_set_range != nullptr) for_each_point([&](u8 p) { h.cal_set_range(slot, p, ram.cal_range); });
            break;
        case kStartMeasurement:
            if (h.cal_restart_measurement != nullptr) for_each_point([&](u8 p) { h.cal_restart_measurement(slot, p); });
            break;
        case kSetCalPoint:
            for_each_point([&](u8 p) {
                // The points of all slots lie in one array, eight to a slot: slot 2, point 3 is
                // element 2 * 8 + 3 = 19 and prints as ch4.
                const f32 value = ram.cal_point[slot * kPoints + p];
                std::printf("    Cal point ch%d = %f\n", p + 1, static_cast<double>(value));
                // Tested inside the loop so that the values are printed even without the hook.
                if (h.cal_set_point != nullptr) h.cal_set_point(slot, p, value);
            });
            break;
        case kConfirm:
            if (h.cal_complete != nullptr) for_each_point([&](u8 p) { h.cal_complete(slot, p); });
            break;
        case kAbort:
            if (h.cal_abort != nullptr) for_each_point([&](u8 p) { h.cal_abort(slot, p); });
            break;
        case kSetFastModules:
            if (h.set_expected_type != nullptr) h.set_expected_type(slot, kFastModuleType, kFastModuleCycle);
            break;
        default: break;  // "None" and unknown commands only print their line
    }
}

}  // namespace

// A slot takes part when selected and an AI8 module is fitted there now: the selection was only
// offered for an AI8, and another module may have been fitted since.
u8 calibration_command(qv_instrument_ram_t& ram) {
    // One refused slot does not stop the others, so EFFECT_REFUSED can still mean that the command
    // ran on some slots. If slots 1 and 3 are selected and only slot 1 holds an AI8, slot 1 gets
    // the command and the answer is a refusal.
    u8 answer = kDone;
    for (u8 slot = 0; slot < kCalibrationSlots; ++slot) {
        if (ram.cal_mod[slot] != 1) continue;
        const u8 fitted = ram.module_fitted[slot];
        // Relies on the numbers from IO_AI8_TC to IO_AI8_FMA belonging to AI8 types alone; another
        // type numbered between them would be accepted.
        if (fitted < IO_AI8_TC || fitted > IO_AI8_FMA) {
            answer = EFFECT_REFUSED;
            continue;
        }
        std::printf("Mod %d Cmd = %d\n", slot + 1, ram.cal_command);
        run_command(slot, ram.cal_command, ram);
    }
    std::fflush(stdout);
    return answer;
}

u8 write_process_word(u8 slot, const qv_instrument_ram_t& ram) {
    // The slot is checked before it indexes the array. A slot past 3 or a missing hook sends
    // nothing and still answers kDone.
    if (slot < kCalibrationSlots && instrument_hooks().set_process_word != nullptr)
        instrument_hooks().set_process_word(slot, static_cast<u16>(ram.write_process_word[slot].get()));
    return kDone;
}

}  // namespace instrument_effects
