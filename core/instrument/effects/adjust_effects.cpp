// The input and output adjustment procedures: each command written moves the procedure on and
// hands the points to the I/O modules, which capture, store or remove their trim.
#include <algorithm>
#include <iterator>

#include "effects.h"
#include "instrument/instrument_hooks.h"

namespace instrument_effects {
namespace {

constexpr u8 kChannels = 8;
constexpr u8 kOutputs = 2;
constexpr u8 kModules = 16;

// Procedure states.
constexpr u8 kIdle = 2;
constexpr u8 kApplied = 3;
constexpr u8 kStarted = 4;
constexpr u8 kLowConfirmed = 5;
constexpr u8 kRemoval = 6;
constexpr u8 kRefreshCycles = 5;

// Input adjust modes of the I/O points.
constexpr u8 kInSelect = 1;
constexpr u8 kInStart = 2;
constexpr u8 kInConfirmLow = 3;
constexpr u8 kInConfirmHigh = 4;
constexpr u8 kInAbort = 5;
constexpr u8 kInRemove = 6;

// Output adjust modes.
constexpr u8 kOutStart = 1;
constexpr u8 kOutConfirmLow = 2;
constexpr u8 kOutConfirmHigh = 3;
constexpr u8 kOutRemove = 4;
constexpr u8 kOutAbort = 5;

// "Output" values and the presets the user is asked to measure.
constexpr u8 kOutput2V = 0;
constexpr u8 kOutput4mA = 1;
constexpr u8 kOutput10V = 2;
constexpr u8 kOutput20mA = 3;

// A view of the input points: channels 1-4 of every module, or channels 1-8 of modules 1-8 or 9-16.
struct View {
    u8 first_module, modules, channels;
};
constexpr View kViews[3] = {{0, 16, 4}, {0, 8, 8}, {8, 8, 8}};

template <typename Fn>
void for_each_point(const View& v, Fn fn) {
    for (u8 m = v.first_module; m < v.first_module + v.modules; ++m) {
        for (u8 c = 0; c < v.channels; ++c) fn(m, c, static_cast<std::size_t>(m * kChannels + c));
    }
}

void set_input_mode(u8 module, u8 channel, u8 mode, u8 connection) {
    if (instrument_hooks().set_input_adjust_mode != nullptr)
        instrument_hooks().set_input_adjust_mode(module, channel, mode, connection);
}

void set_output_mode(u8 module, u8 output, u8 mode, u8 connection) {
    if (instrument_hooks().set_output_adjust_mode != nullptr)
        instrument_hooks().set_output_adjust_mode(module, output, mode, connection);
}

bool output_is_volts(u8 module, u8 output) {
    return instrument_hooks().output_is_volts == nullptr || instrument_hooks().output_is_volts(module, output) != 0;
}

// Mode calls for the selected points of the view, in module then channel order.
void selected_points_to_mode(const qv_instrument_ram_t& ram, const View& v, u8 mode, u8 connection) {
    for_each_point(v, [&](u8 m, u8 c, std::size_t i) {
        if (ram.ip_selected[i] != 0) set_input_mode(m, c, mode, connection);
    });
}

void targets_to_view(const View& v, f32 value) {
    if (instrument_hooks().set_input_adjust_target == nullptr) return;
    for_each_point(v, [&](u8 m, u8 c, std::size_t) { instrument_hooks().set_input_adjust_target(m, c, value); });
}

void clear_selection(qv_instrument_ram_t& ram, const View& v) {
    for_each_point(v, [&](u8, u8, std::size_t i) { ram.ip_selected[i] = 0; });
}

// Ends the input procedure: targets cleared, flags refreshed for a few cycles, idle.
void end_input_procedure(qv_instrument_ram_t& ram, const View& v) {
    clear_selection(ram, v);
    ram.ip_low_target = 0.0f;
    ram.ip_high_target = 0.0f;
    ram.ip_adj_refresh = kRefreshCycles;
    ram.ip_adj_state = kIdle;
}

// The module drives the low (2 V / 4 mA) or the high (10 V / 20 mA) output of the chosen point,
// which the user then measures; the preset is shown as the measured value to start from.
void drive_output_preset(qv_instrument_ram_t& ram, bool high, u8 mode, u8 state, u8 connection) {
    const bool volts = output_is_volts(ram.op_adj_module, ram.op_adj_channel);
    if (high) {
        ram.op_output = volts ? kOutput10V : kOutput20mA;
        ram.op_measured_output = volts ? 10.0f : 20.0f;
    } else {
        ram.op_output = volts ? kOutput2V : kOutput4mA;
        ram.op_measured_output = volts ? 2.0f : 4.0f;
    }
    set_output_mode(ram.op_adj_module, ram.op_adj_channel, mode, connection);
    ram.op_adj_state = state;
}

// Ends the output procedure on the point chosen at its start: the module gets the last mode, the
// procedure's commands and the measured value are cleared, and every output is deselected.
void finish_output_procedure(qv_instrument_ram_t& ram, u8 mode, u8 connection) {
    set_output_mode(ram.op_adj_module, ram.op_adj_channel, mode, connection);
    ram.op_apply_adjust = 0;
    ram.op_remove_adjust = 0;
    ram.op_measured_output = 0.0f;
    ram.op_confirm_low = 0;
    std::fill(std::begin(ram.op_selected), std::end(ram.op_selected), u8{0});
    ram.op_adj_refresh = kRefreshCycles;
    ram.op_adj_state = kIdle;
}

}  // namespace

bool op_adjust_find_selected_point(qv_instrument_ram_t& ram) {
    for (u8 i = 0; i < kModules * kOutputs; ++i) {
        if (ram.op_selected[i] == 0) continue;
        ram.op_adj_module = static_cast<u8>(i / kOutputs);
        ram.op_adj_channel = static_cast<u8>(i % kOutputs);
        return true;
    }
    return false;
}

u8 input_adjust_command(InputCommand command, u8 index, qv_instrument_ram_t& ram, u8 connection) {
    const View& v = kViews[index < 3 ? index : 0];
    switch (command) {
        case InputCommand::Select:
            if (index < kModules * kChannels && ram.ip_selected[index] != 0)
                set_input_mode(static_cast<u8>(index / kChannels), static_cast<u8>(index % kChannels), kInSelect,
                               connection);
            break;
        case InputCommand::Apply:
            if (ram.ip_apply_adjust != 0) ram.ip_adj_state = kApplied;
            ram.ip_abort = 0;
            break;
        case InputCommand::Remove:
            if (ram.ip_remove_adjust != 0) ram.ip_adj_state = kRemoval;
            ram.ip_abort = 0;
            ram.ip_remove_ip_adjust = 0;
            break;
        case InputCommand::Start:
            if (ram.ip_start_adjust != 0) {
                ram.ip_low_target = 0.0f;
                targets_to_view(v, ram.ip_low_target);
                selected_points_to_mode(ram, v, kInStart, connection);
                ram.ip_adj_state = kStarted;
            }
            ram.ip_remove_ip_adjust = 0;
            ram.ip_remove_adjust = 0;
            break;
        case InputCommand::LowTarget: targets_to_view(v, ram.ip_low_target); break;
        case InputCommand::HighTarget: targets_to_view(v, ram.ip_high_target); break;
        case InputCommand::ConfirmLow:
            if (ram.ip_confirm_low == 0) break;
            selected_points_to_mode(ram, v, kInConfirmLow, connection);
            ram.ip_confirm_high = 0;
            ram.ip_adj_state = kLowConfirmed;
            break;
        case InputCommand::ConfirmHigh:
            if (ram.ip_confirm_high == 0) break;
            selected_points_to_mode(ram, v, kInConfirmHigh, connection);
            ram.ip_confirm_low = 0;
            ram.ip_apply_adjust = 0;
            ram.ip_start_adjust = 0;
            end_input_procedure(ram, v);
            break;
        case InputCommand::RemoveAdjustment:
            if (ram.ip_remove_ip_adjust != 0) {
                selected_points_to_mode(ram, v, kInRemove, connection);
                ram.ip_remove_adjust = 0;
                ram.ip_abort = 0;
                end_input_procedure(ram, v);
            }
            ram.ip_start_adjust = 0;
            ram.ip_apply_adjust = 0;
            break;
        case InputCommand::Abort:
            if (ram.ip_abort == 0) break;
            selected_points_to_mode(ram, v, kInAbort, connection);
            ram.ip_confirm_low = 0;
            ram.ip_apply_adjust = 0;
            ram.ip_start_adjust = 0;
            ram.ip_remove_adjust = 0;
            ram.ip_remove_ip_adjust = 0;
            end_input_procedure(ram, v);
            break;
    }
    return kDone;
}

u8 output_adjust_command(OutputCommand command, qv_instrument_ram_t& ram, u8 connection) {
    switch (command) {
        case OutputCommand::Apply:
            if (ram.op_apply_adjust != 0) {
                ram.op_adj_state = kApplied;
                ram.op_abort = 0;
            }
            break;
        case OutputCommand::Remove:
            if (ram.op_remove_adjust != 0) ram.op_adj_state = kRemoval;
            ram.op_abort = 0;
            ram.op_remove_op_adjust = 0;
            break;
        case OutputCommand::Start: {
            ram.op_remove_adjust = 0;
            ram.op_remove_op_adjust = 0;
            if (ram.op_start_adjust == 0) break;
            // Nothing selected: the point held from an earlier procedure is never driven.
            if (!op_adjust_find_selected_point(ram)) {
                ram.op_start_adjust = 0;
                return EFFECT_REFUSED;
            }
            drive_output_preset(ram, false, kOutStart, kStarted, connection);
            break;
        }
        case OutputCommand::ConfirmLow:
            if (ram.op_confirm_low == 0) break;
            drive_output_preset(ram, true, kOutConfirmLow, kLowConfirmed, connection);
            ram.op_confirm_high = 0;
            ram.op_start_adjust = 0;
            break;
        case OutputCommand::ConfirmHigh:
            if (ram.op_confirm_high != 0) finish_output_procedure(ram, kOutConfirmHigh, connection);
            break;
        case OutputCommand::RemoveAdjustment: {
            u8 answer = kDone;
            if (ram.op_remove_op_adjust != 0) {
                // As for the start: a removal needs a selected point.
                if (op_adjust_find_selected_point(ram)) {
                    finish_output_procedure(ram, kOutRemove, connection);
                } else {
                    ram.op_remove_op_adjust = 0;
                    answer = EFFECT_REFUSED;
                }
            }
            ram.op_start_adjust = 0;
            ram.op_apply_adjust = 0;
            ram.op_measured_output = 0.0f;
            ram.op_confirm_low = 0;
            ram.op_confirm_high = 0;
            return answer;
        }
        case OutputCommand::Abort:
            if (ram.op_abort == 0) break;
            finish_output_procedure(ram, kOutAbort, connection);
            ram.op_confirm_high = 0;
            ram.op_start_adjust = 0;
            ram.op_remove_op_adjust = 0;
            break;
    }
    return kDone;
}

}  // namespace instrument_effects
