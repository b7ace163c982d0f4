// The steriliser's input tests, failure messages, F0 and cycle set-ups.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blockgen/velk_strings.h"
#include "format/dictionary.h"
#include "nvol/nvol.h"
#include "queues/group_message.h"
#include "steriliser_internal.h"
#include "strings/unicode.h"
#include "systime/time_conversion.h"

namespace steriliser_block {
namespace {

// Tests the four inputs against their targets and bands, integrates F0, applies the 121 and 134
// degree settings and sends the messages for the cycle. The tests leave one status per input in
// the RAM record; the state machine moves on it and send_failures turns it into texts. Before
// sterilising the status is worked out afresh on each pass, but while sterilising a failure is
// held, so test_before must have cleared it first. Counters go through add_ms, which keeps them
// within the i32 range.
constexpr f64 kLongest = 2147483647.0;
constexpr f64 kShortest = -2147483648.0;

// The failure texts run per input: low and high of temperature, pressure and air detect, short
// of target, invalid.
constexpr i16 kFirstFailureText = velk_strings_text::ster_ip1_temperature_low;
constexpr i16 kFailureTexts = 8;
// failure_text computes text numbers, so the dictionary must hold 8 consecutive texts for each of
// the 4 inputs. This checks that the last one lies 31 after the first; the order in between has to
// be kept by hand.
static_assert(velk_strings_text::ster_ip4_invalid == kFirstFailureText + kInputs * kFailureTexts - 1);
constexpr i16 kTargetText = 6, kInvalidText = 7;

bool rising(u8 type) { return type == kThermocouple || type == kRisingPressure || type == kRiseAirDetect; }
bool pressure(u8 type) { return type == kRisingPressure || type == kFallingPressure; }
bool air(u8 type) { return type == kRiseAirDetect || type == kFallAirDetect; }

i16 failure_text(u8 input, u8 type, u8 bits) {
    const i16 first = static_cast<i16>(kFirstFailureText + kFailureTexts * input);
    // For input index 1 of a pressure type with kAboveBand the offset is 8 + 2 + 1 = 11 from the
    // first text.
    const i16 kind = pressure(type) ? 2 : air(type) ? 4 : 0;
    if ((bits & kBelowBand) != 0) return static_cast<i16>(first + kind);
    if ((bits & kAboveBand) != 0) return static_cast<i16>(first + kind + 1);
    if ((bits & kShortOfTarget) != 0) return static_cast<i16>(first + kTargetText);
    return static_cast<i16>(first + kInvalidText);
}

void write_f32(f32 value, befloat& dest) {
    // Skips the nonvolatile write when the value is already there, so starting the same kind of
    // cycle again does not rewrite its settings.
    if (static_cast<f32>(dest) != value) nvol_write_float32_m(reinterpret_cast<u8*>(&dest), kSourceBlock, value);
}

void write_i32(i32 value, bei32& dest) {
    if (static_cast<i32>(dest) != value) nvol_write_time32_m(value, reinterpret_cast<u8*>(&dest), kSourceBlock);
}

struct Setup {
    f32 thermo[3];    // target, band high, band low
    f32 pressure[3];  // mbar
    f32 temperature;  // Target Temp. and Low Limit
};

void setup(Steriliser_nv_t& n, i32 time, const Setup& s) {
    write_i32(time, n.target_time);
    for (u8 k = 0; k < kInputs; ++k) {
        const u8 type = n.input_type[k];
        const f32* values = type == kThermocouple ? s.thermo : pressure(type) ? s.pressure : nullptr;
        // Inputs that are off or detect air keep their own target and band.
        if (values == nullptr) continue;
        write_f32(values[0], n.target_sp[k]);
        write_f32(values[1], n.band_high[k]);
        write_f32(values[2], n.band_low[k]);
    }
    write_f32(s.temperature, n.target_temp);
    write_f32(s.temperature, n.low_limit);
}

}  // namespace

f32 pv(const Steriliser_nv_t& n, u8 input) {
    // No range check here: input must be below kInputs, as it is in the loops that call this.
    const befloat* values[kInputs] = {&n.pv1, &n.pv2, &n.pv3, &n.pv4};
    return *values[input];
}

u8 pv_status(const Steriliser_nv_t& n, u8 input) {
    const u8 statuses[kInputs] = {n.pv1_status, n.pv2_status, n.pv3_status, n.pv4_status};
    return statuses[input];
}

void add_ms(bei32& counter, f64 ms) {
    // The fraction of a millisecond is dropped on each call: 12.9 adds 12 and -12.9 takes off 12.
    // Summing in f64 lets the result be clamped before it is narrowed.
    const f64 sum = static_cast<f64>(static_cast<i32>(counter)) + std::trunc(ms);
    counter = static_cast<i32>(std::clamp(sum, kShortest, kLongest));
}

void test_before(Steriliser_ram_t& r, const Steriliser_nv_t& n, u8 state) {
    for (u8 k = 0; k < kInputs; ++k) {
        const u8 type = n.input_type[k];
        if (type == kOff) {
            r.display[k] = kDisplayOff;
            // An input 1 that is off holds the cycle in waiting, which ends only when status 0 is
            // clear. In equilibration an off input counts as met.
            r.status[k] = state == kWaiting && k == 0 ? kShortOfTarget : 0;
            continue;
        }
        const f32 value = pv(n, k), target = n.target_sp[k];
        if (pv_status(n, k) != 0) {
            r.status[k] = kInvalid;
            r.display[k] = kDisplayNotAtTarget;
        } else if (rising(type) ? value >= target : value <= target) {
            r.status[k] = 0;
            r.display[k] = kDisplayInOrder;
        } else {
            r.status[k] = kShortOfTarget;
            r.display[k] = kDisplayNotAtTarget;
        }
    }
}

void test_sterilising(Steriliser_ram_t& r, const Steriliser_nv_t& n, f64 dt, bool keepDisplay) {
    for (u8 k = 0; k < kInputs; ++k) {
        // A status once set is kept: a failed input is not tested again, even if it returns to its
        // band.
        if (n.input_type[k] == kOff || r.status[k] != 0) continue;
        u8 display = kDisplayFailing;
        const f32 value = pv(n, k);
        const auto expired = [&] {
            const i32 dwell = n.failure_dwell[k];
            if (dwell < 1) return true;
            // Time outside the band adds up over passes. With a dwell of 5000 ms and passes of
            // 2000 ms the sums are 2000, 4000 and 6000, so the third pass fails. A dwell of 0
            // fails at once.
            r.dwell[k] = static_cast<f64>(r.dwell[k]) + dt;
            return static_cast<f64>(dwell) <= static_cast<f64>(r.dwell[k]);
        };
        if (pv_status(n, k) != 0) {
            // An invalid input fails without waiting for the dwell.
            r.status[k] = kInvalid;
        } else if (value < static_cast<f32>(n.band_low[k])) {
            if (expired()) r.status[k] = kBelowBand;
        } else if (value > static_cast<f32>(n.band_high[k])) {
            if (expired()) r.status[k] = kAboveBand;
        } else {
            // Back in the band, the dwell starts again from zero, so only an unbroken excursion
            // can use it up.
            r.dwell[k] = 0.0;
            display = kDisplayInOrder;
        }
        if (keepDisplay) continue;
        // While a dwell is still running the display keeps its former state; failing is shown only
        // once the status is set.
        if (display == kDisplayInOrder || r.status[k] != 0) r.display[k] = display;
    }
}

void send_failures(const Steriliser_ram_t& r, const Steriliser_nv_t& n) {
    for (u8 k = 0; k < kInputs; ++k) {
        if (r.status[k] != 0) send_text(failure_text(k, n.input_type[k], r.status[k]));
    }
}

void update_f0(Steriliser_ram_t& r, const Steriliser_nv_t& n, f64 elapsedTicks) {
    const f32 t = n.measured_temp;
    // A bad reading adds nothing and keeps the F0 gathered so far.
    if (n.measured_temp_status != 0 || !std::isfinite(t)) return;
    const f32 z = n.z_temp;
    if (z == 0.0f) {
        r.f0 = 0;
        return;
    }
    const f32 x = (t - static_cast<f32>(n.target_temp)) / z;
    // Keeps the power below within the f64 range, which ends near 1.8e308.
    if (x > 300.0f) {
        r.f0 = 0;
        return;
    }
    if (x < -30.0f || t < static_cast<f32>(n.low_limit)) return;
    const f64 ticksPerMinute = static_cast<f64>(get_ticks_per_second()) * 60.0;
    // Each step counts its length times 10^x. With a target of 121 and a z of 10, a reading of 131
    // gives x = 1, so one second adds 10000 ms.
    add_ms(r.f0, std::pow(10.0, static_cast<f64>(x)) * elapsedTicks / ticksPerMinute * 60.0 * 1000.0);
}

void setup_121(Steriliser_nv_t& n) {
    setup(n, n.time_121, {{121.0f, 124.0f, 121.0f}, {2048.51f, 2249.64f, 2048.51f}, 121.0f});
}

void setup_134(Steriliser_nv_t& n) {
    setup(n, n.time_134, {{134.0f, 137.0f, 134.0f}, {3039.34f, 3315.67f, 3039.34f}, 134.0f});
}

void send_text(i16 textId) { sendMessageToGroups(kGroupMessageText, PA_Get_Dictionary_String(textId), kAllGroups); }

void send_text_with_cycle(i16 textId, i32 cycle) {
    char16be text[kGroupMessageMaxText + 1];
    // Leaves 16 characters for the number; the longest, "(-2147483648)", takes 13.
    unicode_ncopy(text, PA_Get_Dictionary_String(textId), kGroupMessageMaxText - 16);
    char number[16];
    std::snprintf(number, sizeof number, "(%d)", static_cast<int>(cycle));
    unicode_concatFromAscii(text, kGroupMessageMaxText + 1, number, 1);
    sendMessageToGroups(kGroupMessageText, text, kAllGroups);
}

}  // namespace steriliser_block
