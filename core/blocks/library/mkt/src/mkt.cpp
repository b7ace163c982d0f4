// The mean kinetic temperature block: one input or every point of a recording group, over a window
// that survives power cuts in battery-backed RAM.
#include <cmath>
#include <limits>

#include "access/rights.h"
#include "blockgen/mkt.h"
#include "group/group.h"
#include "mkt_window.h"
#include "model/defaults.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "param/value.h"
#include "systime/system_ticks.h"

namespace {

using mkt::StepInput;

constexpr u8 kStatusOk = 0;
constexpr u8 kStatusError = 7;
constexpr u8 kStatusNoData = 9;
constexpr f32 kNoValue = -9999.0f;
constexpr u8 kTypeGroup = 1;
constexpr u8 kGroupClass = 0xE7;
constexpr u8 kGroupPoints = 240;
constexpr u8 kIoChannelClassBase = 0x8D;  // + module 1..16
constexpr u8 kModules = 16;
constexpr u8 kVirtualModule = 33;
constexpr u8 kVirtualChannelClass = 0xE6;
constexpr u8 kChannelSubclass = 1;
constexpr u8 kIoChannelPv = 5;
constexpr u8 kVirtualChannelPv = 3;
enum Rule : u16 { RULE_INPUT = 0, RULE_GROUP = 1, RULE_RESET = 2, RULE_SHOWN = 3, RULE_LAST_SETTING = 8 };

mkt_ram_t* ram_of(u8* ram) { return reinterpret_cast<mkt_ram_t*>(ram); }
mkt_nv_t* nv_of(u8* nv) { return reinterpret_cast<mkt_nv_t*>(nv); }

// The two be32 words are read as one big-endian 64-bit number, so the high word comes first and
// the pair must stay adjacent.
i64 get64(const be32 (&field)[2]) { return load_be<i64>(reinterpret_cast<const u8*>(field)); }
void set64(be32 (&field)[2], i64 v) { store_be<i64>(reinterpret_cast<u8*>(field), v); }

// Zero is refused because it would make k zero, and the comparison refuses NaN too.
bool activation_usable(const mkt_nv_t* nv) { return nv->heat_of_activation > 0.0f; }

void show(mkt_ram_t* ram, f32 value, u8 status) {
    ram->pv = value;
    ram->status = status;
}

// The PV address of a group point: an I/O channel (modules 1..16) or a virtual channel (33).
CISP point_address(u8 module, u8 channel) {
    // Channels count from 1 and block instances from 0. Module 3, channel 2 thus becomes class
    // 0x90, instance 1, while channel 0 means the slot names no point.
    if (channel == 0) return CISP_NONE;
    if (module >= 1 && module <= kModules) {
        return make_cisp(static_cast<u8>(kIoChannelClassBase + module), static_cast<u8>(channel - 1), kChannelSubclass,
                         kIoChannelPv);
    }
    if (module == kVirtualModule) {
        return make_cisp(kVirtualChannelClass, static_cast<u8>(channel - 1), kChannelSubclass, kVirtualChannelPv);
    }
    return CISP_NONE;
}

// Reduces the group to one status and the range of its good values. One good point makes the step
// good; failing that, one point without data makes it no data; an error is left when the existing
// points all have errors. The order of the slots does not matter. A group without existing
// channels stays at no data.
StepInput group_input(const mkt_nv_t* nv) {
    if (nv->enable == 0) return StepInput{kStatusNoData, 0.0, 0.0};
    // Group numbers count from 1, block instances from 0.
    const u8* group = exe_get_nv_data(make_block_key(kGroupClass, static_cast<u8>(nv->group - 1)));
    StepInput in{kStatusNoData, std::numeric_limits<f64>::max(), 0.0};
    bool good_or_no_data = false;
    for (u8 slot = 0; group != nullptr && slot < kGroupPoints; ++slot) {
        const CISP pv = point_address(getPointModule(group, slot), getPointChannel(group, slot));
        ParamValue value;
        if (pv == CISP_NONE || get_parameter_value(pv, &value) == 0) continue;  // no such channel
        u8 status = value.status;
        // The negated comparison also catches NaN. Values must be positive because the window
        // later divides by the minimum and maximum.
        if (status == kStatusOk && !(value.f32v > 0.0f)) status = kStatusError;
        if (status == kStatusOk) {
            in.status = kStatusOk;
            in.minimum = std::fmin(in.minimum, value.f32v);
            in.maximum = std::fmax(in.maximum, value.f32v);
            good_or_no_data = true;
        } else if (status == 5 || status == kStatusNoData) {
            if (in.status != kStatusOk) in.status = kStatusNoData;
            good_or_no_data = true;
        } else if (!good_or_no_data) {
            in.status = kStatusError;
        }
    }
    return in;
}

// One reading is both minimum and maximum; the spread of an interval builds up over its steps in
// the window.
StepInput single_input(const mkt_ram_t* ram, const mkt_nv_t* nv) {
    if (nv->enable == 0) return StepInput{kStatusNoData, 0.0, 0.0};
    const f32 value = ram->input;
    u8 status = ram->input_status;
    if (status == kStatusOk && !(value > 0.0f)) status = kStatusError;
    return StepInput{status, value, value};
}

// Leaves validated at 0 when there is no record or the heat of activation is unusable, and execute
// will not touch the window in that state.
void initialise(mkt_ram_t* ram, const mkt_nv_t* nv, u8 instance) {
    ram->ticks_per_second = static_cast<u16>(get_ticks_per_second());
    ram->validated = 0;
    // This is the exponent's numerator, minus activation energy over gas constant: 83.144 gives
    // -10000.
    ram->k = -(static_cast<f64>(f32{nv->heat_of_activation}) / 0.0083144);
    const i64 elapsed = static_cast<i64>(get_elapsed_ticks());
    const i64 system = static_cast<i64>(get_ticks());
    set64(ram->elapsed_now, elapsed);
    set64(ram->system_now, system);
    // Starting from the present difference keeps the first cycle from seeing a false clock change.
    set64(ram->previous_difference, system - elapsed);
    mkt::Record* r = mkt::record_of(instance);
    ram->pool = r != nullptr ? mkt::bus_address(r) : 0;
    if (r == nullptr || !activation_usable(nv)) {
        show(ram, kNoValue, kStatusError);
        return;
    }
    mkt::Window window(r, ram, nv);
    window.validate(elapsed, system);
    ram->validated = 1;
}

}  // namespace

void mkt_execute(u8 mode, u8* ram_bytes, u8* nv_bytes, u8*, u8 instance) {
    mkt_ram_t* ram = ram_of(ram_bytes);
    const mkt_nv_t* nv = nv_of(nv_bytes);
    if ((mode & 1) != 0) initialise(ram, nv, instance);
    // A pool of 0 marks an instance without a record, and the error shown by initialise then stays
    // in place.
    mkt::Record* r = ram->pool != 0 ? mkt::record_of(instance) : nullptr;
    if (r == nullptr) return;
    if (ram->validated == 0) {
        show(ram, kNoValue, kStatusError);
        return;
    }
    const i64 elapsed = static_cast<i64>(get_elapsed_ticks());
    const i64 system = static_cast<i64>(get_ticks());
    // System and elapsed ticks advance together, so their difference changes when the clock is
    // set. If it goes from 600 to 650, the clock was put forward by 50 ticks, and a stored
    // bad-input time must move by the same amount.
    const i64 difference = system - elapsed;
    set64(ram->elapsed_now, elapsed);
    set64(ram->system_now, system);
    // The window object lives for one cycle. It reloads its state from header copy A and the ring
    // checksum in RAM, which is why validate must have filled both beforehand.
    mkt::Window window(r, ram, nv);
    window.clock_moved(difference - get64(ram->previous_difference));
    set64(ram->previous_difference, difference);
    if (nv->type == kTypeGroup) {
        // The input is passed as a function because run asks for it once per step, and not at all
        // when no tick has passed.
        window.run(elapsed, system, [nv] { return group_input(nv); });
    } else {
        window.run(elapsed, system, [ram, nv] { return single_input(ram, nv); });
    }
}

void mkt_cold_start(u8, u8*, u8*, u8 instance) {
    apply_param_defaults(mkt_CLASS_ID, instance, mkt_defaults, mkt_defaults_count);
}

u8 mkt_AvailAlt(u16 rule, u8*, u8* nv_bytes, u8, u8 connection) {
    const mkt_nv_t* nv = nv_of(nv_bytes);
    bool answer = false;
    if (rule == RULE_INPUT) {
        answer = nv->type != kTypeGroup;
    } else if (rule == RULE_GROUP) {
        answer = nv->type == kTypeGroup;
    } else {
        answer = rule <= RULE_LAST_SETTING;
    }
    if (!answer) return 0;
    // These two rules need no configuration right, so a reset is possible from a connection
    // without it.
    if (rule == RULE_RESET || rule == RULE_SHOWN) return 1;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

// Reset, and a change of any setting that shapes the window, clear it; the request survives the
// configuration cycle that follows a settings change.
u8 mkt_Effects(u16 rule, u8* ram_bytes, u8*, u8, u8) {
    mkt_ram_t* ram = ram_of(ram_bytes);
    if (rule == RULE_RESET) {
        // The request is carried out at the end of the next run, after the pending ticks are
        // accounted for. The parameter itself falls back to 0 so that it can be written again.
        ram->clear_request = 1;
        ram->reset = 0;
    } else if (rule >= 4 && rule <= RULE_LAST_SETTING) {
        ram->clear_request = 1;
    }
    return 1;
}
