// The steriliser's cycle: start, the states through equilibration and sterilising to passed or
// failed, abort and the end of a cycle when its start input is released.
#include <cmath>
#include <vector>

#include "batch/batch.h"
#include "blockgen/velk_strings.h"
#include "model/cisp.h"
#include "nvol/nvol.h"
#include "param/seams.h"
#include "steriliser/steriliser.h"
#include "steriliser_internal.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"
#include "wiring/wire_table.h"

namespace steriliser_block {

// Runs the steriliser's cycle as a state machine, one step per call of Steriliser_execute.
// cycle_status selects the step to run, while phase records the state reached and outlives the
// cycle, so that its outcome can still be read. A start input leads through waiting and
// equilibration to sterilising, which ends in passed or failed; the cycle then stays there until
// its start input is released or it is aborted. Time is measured between calls through
// previous_time, in ticks, and added to the counters in milliseconds.
void initialise(u8 instance);
void mark_start_up(u8 instance);

namespace {

constexpr u8 kModeConfiguration = 0x01;
constexpr u8 kModeStartSequence = 0x40;
constexpr u8 kAccessEngineer = 3;

bool any_input_wired(u8 instance) {
    for (u8 k = 0; k < kInputs; ++k) {
        // Relies on the four PV parameters having consecutive identifiers.
        const CISP pvWire = Steriliser_param::S0_PV_1 + k;
        if (exe_get_source(cisp_with_instance(pvWire, instance)) != CISP_NONE) return true;
    }
    return false;
}

// Looks only at the input that started the cycle, as latched in the cycle flags by begin_cycle. A
// test cycle needs both of its inputs released: with start_121 off and start_134 still on it goes
// on.
bool released(const Steriliser_ram_t& r) {
    if (r.plain_cycle != 0) return r.start == 0;
    if (r.cycle_121 != 0) return r.start_121 == 0;
    if (r.cycle_134 != 0) return r.start_134 == 0;
    if (r.test_cycle != 0) return r.start_121 == 0 && r.start_134 == 0;
    return false;
}

void stop_batch(const Steriliser_nv_t& n, u8 instance) {
    if (n.file_by_tag != 0) batch_steriliser_stop(instance);
}

// Wait Start: the state the cycle begins in, or kWaitStart while nothing starts it.
u8 begin_cycle(Steriliser_ram_t& r, Steriliser_nv_t& n, u8 instance, f64 now) {
    if (r.start == 0 && r.start_121 == 0 && r.start_134 == 0) return kWaitStart;
    // No cycle starts without a wired PV, nor while the user interface is at engineer level; a
    // start input that is still on is looked at again on the next call.
    if (!any_input_wired(instance) || velk_ui_access_level() == kAccessEngineer) return kWaitStart;
    r.f0 = 0;
    if (n.auto_counter != 0) {
        // Added as unsigned because signed overflow is undefined. The count is raised before the
        // tag and the start message are built, so both use the new number.
        const i32 next = static_cast<i32>(static_cast<u32>(static_cast<i32>(n.cycle_number)) + 1u);
        nvol_write_int32_m(next, reinterpret_cast<u8*>(&n.cycle_number), kSourceBlock);
    }
    if (n.file_by_tag != 0) {
        std::vector<char16be> tag(6 + 1 + 12, 0);
        unicode_ncopy(tag.data(), n.file_tag, 4);
        unicode_concatFromAscii(tag.data(), tag.size(), "-", 0);
        // Twelve characters hold the longest i32, -2147483648, and its terminator. With file tag
        // "Ster" and cycle 7 the batch tag becomes "Ster-7".
        char16be number[12];
        unicode_concatFromUnicode(tag.data(), tag.size(), unicode_fromInteger(number, n.cycle_number), 0);
        batch_steriliser_start(instance, tag.data());
    }
    r.plain_cycle = r.cycle_121 = r.cycle_134 = r.test_cycle = 0;
    i16 text = velk_strings_text::ster_cycle_start;
    // Both inputs together mean a test cycle, so this case must come before the single ones. The
    // 121 and 134 inputs take precedence over the plain start.
    if (r.start_121 != 0 && r.start_134 != 0) {
        r.test_cycle = 1;
        text = velk_strings_text::ster_test_cycle_start;
    } else if (r.start_121 != 0) {
        r.cycle_121 = 1;
        setup_121(n);
        text = velk_strings_text::ster_cycle_121_start;
    } else if (r.start_134 != 0) {
        r.cycle_134 = 1;
        setup_134(n);
        text = velk_strings_text::ster_cycle_134_start;
    } else {
        r.plain_cycle = 1;
    }
    r.previous_time = now;
    r.sterilising = r.equilibration = r.total_cycle = 0;
    r.sterilising_end = 0.0;
    r.running_output = 1;
    r.passed_output = 0;
    // Must follow setup_121 and setup_134, which replace target_time with the time of their own
    // cycle.
    r.remaining = static_cast<i32>(n.target_time);
    for (auto& dwell : r.dwell) dwell = 0.0;
    send_text_with_cycle(text, n.cycle_number);
    return r.test_cycle != 0 ? kTestCycle : kWaiting;
}

void end_of_cycle(Steriliser_ram_t& r, const Steriliser_nv_t& n, u8 instance) {
    // Decides by phase, because cycle_status has already been overwritten with kEndOfCycle. A
    // phase of passed or failed is left as it is, so the outcome stays readable.
    if (r.test_cycle == 0) {
        if (r.phase == kWaiting || r.phase == kEquilibration) send_failures(r, n);
        if (r.phase == kSterilising) {
            r.phase = kFailed;
            send_text(velk_strings_text::ster_too_short);
        }
    } else {
        r.phase = kWaitStart;
    }
    send_text_with_cycle(velk_strings_text::ster_cycle_stop, n.cycle_number);
    stop_batch(n, instance);
    r.running_output = 0;
    r.plain_cycle = r.cycle_121 = r.cycle_134 = r.test_cycle = 0;
    r.cycle_status = kWaitStart;
}

void aborted(Steriliser_ram_t& r, const Steriliser_nv_t& n, u8 instance) {
    // Time still remaining means the target time was not completed; a test cycle has no such
    // target.
    if (r.test_cycle == 0 && static_cast<i32>(r.remaining) > 0) send_text(velk_strings_text::ster_too_short);
    send_text_with_cycle(velk_strings_text::ster_cycle_stop, n.cycle_number);
    stop_batch(n, instance);
    r.passed_output = r.running_output = r.abort = 0;
    r.cycle_status = kWaitStart;
    r.phase = kAborted;
}

bool any_failure(const Steriliser_ram_t& r) {
    for (u8 bits : r.status) {
        if (bits != 0) return true;
    }
    return false;
}

void sterilising(Steriliser_ram_t& r, const Steriliser_nv_t& n, f64 now, f64 dt) {
    r.phase = kSterilising;
    // Zero, set by begin_cycle, marks the first pass of sterilising. The end is fixed once, in
    // ticks: a target of 180000 ms with a 10 ms tick would be 18000 ticks from now.
    if (r.sterilising_end == 0.0) {
        for (u8& bits : r.status) bits = 0;
        r.sterilising_end =
            now + static_cast<f64>(static_cast<i32>(n.target_time) / static_cast<i32>(get_ms_per_tick()));
    } else {
        add_ms(r.remaining, -dt);
    }
    add_ms(r.sterilising, dt);
    update_f0(r, n, dt / get_ms_per_tick());
    test_sterilising(r, n, dt, false);
    send_failures(r, n);
    // Tested before the end time, so an input that fails on the very last pass still fails the
    // cycle.
    if (any_failure(r)) {
        r.cycle_status = kFailed;
    } else if (now >= r.sterilising_end) {
        send_text(velk_strings_text::ster_passed);
        r.passed_output = 1;
        r.cycle_status = kPassed;
    }
}

bool thermocouple_failing(const Steriliser_ram_t& r, const Steriliser_nv_t& n) {
    for (u8 k = 0; k < kInputs; ++k) {
        if (n.input_type[k] == kThermocouple && r.status[k] != 0) return true;
    }
    return false;
}

}  // namespace
}  // namespace steriliser_block

using namespace steriliser_block;

void Steriliser_execute(u8 flags, u8* ramData, u8* nvData, u8*, u8 instance) {
    // The mark must be set before initialise runs, which resets the cycle only for a marked
    // instance. A configuration pass without the sequence start therefore leaves a running cycle
    // alone.
    if ((flags & (kModeConfiguration | kModeStartSequence)) == (kModeConfiguration | kModeStartSequence))
        mark_start_up(instance);
    if ((flags & kModeConfiguration) != 0) initialise(instance);
    Steriliser_ram_t& r = ram_of(ramData);
    Steriliser_nv_t& n = nv_of(nvData);
    const f64 now = get_elapsed_ticks();
    f64 dt = (now - static_cast<f64>(r.previous_time)) * get_ms_per_tick();
    if (r.running_output == 1) {
        add_ms(r.total_cycle, dt);
        if (r.abort == 1) r.cycle_status = kAborted;
        // Comes after the abort test, so a release seen in the same pass decides the state.
        if (released(r)) r.cycle_status = kEndOfCycle;
    }
    for (bool again = true; again;) {
        again = false;
        switch (r.cycle_status) {
            case kWaitStart: {
                const u8 next = begin_cycle(r, n, instance, now);
                if (next == kWaitStart) break;
                // The time since the previous call lies before the start and must not count
                // towards the new cycle.
                dt = 0.0;
                r.cycle_status = next;
                // Waiting is run in this same call, so inputs already at target can take the cycle
                // through to sterilising without losing a pass. A test cycle gets its first step
                // on the next call.
                again = next == kWaiting;
                break;
            }
            case kWaiting:
                r.phase = kWaiting;
                test_before(r, n, kWaiting);
                // Only input 1 ends the waiting; the others are tested here for their display and
                // messages.
                if (r.status[0] == 0) {
                    r.cycle_status = kEquilibration;
                    again = true;
                }
                break;
            case kEquilibration:
                r.phase = kEquilibration;
                test_before(r, n, kEquilibration);
                // Input 1 is tested again with the rest, so if it drops below target the cycle
                // stays in equilibration and does not go back to waiting.
                if (r.status[0] == 0 && r.status[1] == 0 && r.status[2] == 0 && r.status[3] == 0) {
                    r.cycle_status = kSterilising;
                    again = true;
                } else {
                    add_ms(r.equilibration, dt);
                }
                break;
            case kSterilising: sterilising(r, n, now, dt); break;
            case kPassed:
                r.phase = kPassed;
                test_sterilising(r, n, dt, true);
                // The sterilising time goes on counting after the pass until a thermocouple input
                // fails; its status is then held, so the counter stops for the rest of the cycle.
                if (!thermocouple_failing(r, n)) add_ms(r.sterilising, dt);
                break;
            case kFailed: r.phase = kFailed; break;
            case kAborted: aborted(r, n, instance); break;
            case kTestCycle: r.phase = kTestCycle; break;
            case kEndOfCycle: end_of_cycle(r, n, instance); break;
            default: break;
        }
    }
    r.previous_time = now;
}
