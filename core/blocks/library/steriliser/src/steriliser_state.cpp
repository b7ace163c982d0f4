// The steriliser block's cold start and initialisation, its rules and its services.
#include "access/connection.h"
#include "access/rights.h"
#include "batch/batch.h"
#include "blockgen/batch.h"
#include "instrument/batch_hooks.h"
#include "model/cisp.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "steriliser/steriliser.h"
#include "steriliser_internal.h"
#include "strings/unicode.h"
#include "wiring/wire_table.h"

namespace steriliser_block {
namespace {

// Sets the block's default settings, resets an instance after start-up and answers which
// parameters can be written. Each instance has a start-up flag: mark_start_up raises it, and the
// next initialise consumes it, clearing the cycle state and stopping a batch left open. Later
// calls of initialise only store the instance number, so they can come during a running cycle. The
// write rules depend on the running output, which locks the settings while a cycle runs.
constexpr u8 kBatchSteriliserMode = 2;

// Each instance's first initialisation after start-up ends the cycle it was in.
bool g_startUp[Steriliser_MAX_INSTANCES] = {true, true};

// Finds the record by class and instance, because initialise is also reached from the instrument
// hook, which passes only an instance number.
Steriliser_ram_t& ram(u8 instance) { return ram_of(exe_get_RAM_data(make_block_key(Steriliser_CLASS_ID, instance))); }

// A cycle cut short by the restart leaves its batch open: stop it, so that the next cycle's tag
// starts a batch of its own.
void stop_open_batch(u8 instance) {
    const u8* batch = exe_get_RAM_data(make_block_key(batch_CLASS_ID, instance));
    const u8* batchNv = exe_get_nv_data(make_block_key(batch_CLASS_ID, instance));
    // The batch block of the same instance may have no records; there is then nothing to stop.
    if (batch == nullptr || batchNv == nullptr) return;
    const auto& r = *reinterpret_cast<const batch_ram_t*>(batch);
    const auto& n = *reinterpret_cast<const batch_nv_t*>(batchNv);
    // The mode test leaves a batch alone that is running in another mode.
    if (r.active != 0 && n.mode == kBatchSteriliserMode) batch_steriliser_stop(instance);
}

enum : u16 {
    kRuleFileTag = 2,
    kRuleFirstInput = 3,
    kRuleLastInput = 18,
    kRuleLastShown = 23,
    kRuleMeasuredTemp = 24,
    kRuleFirstSetting = 25,
    kRuleLastSetting = 27,
    kRuleStart = 28,
    kRuleFirstPv = 29,
    kRuleLastPv = 32,
    kRuleFirstInputSetting = 33,
    kRuleLastInputSetting = 44,
    kRuleCycleNumber = 45,
    kRuleTimes = 46,
    kRuleFirstRunning = 47,
    kRuleLastRunning = 49,
    kRuleFirstFileSetting = 50,
    kRuleLastFileSetting = 52,
};

u8 own_answer(u16 rule, const Steriliser_ram_t& r, const Steriliser_nv_t& n, u8 source) {
    const bool running = r.running_output != 0;
    if (rule == kRuleFileTag) return n.file_by_tag != 0 ? 1 : 0;
    // Rules 3 to 18 come in groups of four per input: rule 8 gives (8 - 3) / 4 = 1, the second
    // input. They are available only while that input is not off.
    if (rule >= kRuleFirstInput && rule <= kRuleLastInput)
        return n.input_type[(rule - kRuleFirstInput) / 4] != kOff ? 1 : 0;
    if (rule <= kRuleLastShown && rule > kRuleLastInput) return 1;
    // Measured values are accepted from a wire only, so that nobody can enter them by hand.
    if (rule == kRuleMeasuredTemp || (rule >= kRuleFirstPv && rule <= kRuleLastPv)) return source == WS_WIRE ? 1 : 0;
    if (rule == kRuleStart) return source == WS_UI ? 0 : 1;
    // Settings that the cycle works with are locked while it runs.
    if ((rule >= kRuleFirstSetting && rule <= kRuleLastSetting) ||
        (rule >= kRuleFirstInputSetting && rule <= kRuleLastInputSetting) || rule == kRuleTimes ||
        (rule >= kRuleFirstFileSetting && rule <= kRuleLastFileSetting))
        return running ? 0 : 1;
    // With the automatic counter on, begin_cycle owns the number, so it cannot be edited even
    // between cycles.
    if (rule == kRuleCycleNumber) return running || n.auto_counter != 0 ? 0 : 1;
    if (rule == 0 || (rule >= kRuleFirstRunning && rule <= kRuleLastRunning)) return r.running_output;
    return 1;
}

}  // namespace

void mark_start_up(u8 instance) {
    if (instance < Steriliser_MAX_INSTANCES) g_startUp[instance] = true;
}

void initialise(u8 instance) {
    if (instance >= Steriliser_MAX_INSTANCES) return;
    Steriliser_ram_t& r = ram(instance);
    r.instance = instance;
    // Without the mark this is an ordinary reconfiguration, and the cycle state must survive it.
    if (!g_startUp[instance]) return;
    g_startUp[instance] = false;
    // The start inputs are cleared too, so a value left from before the restart does not begin a
    // cycle by itself.
    r.start = r.start_121 = r.start_134 = 0;
    r.plain_cycle = r.cycle_121 = r.cycle_134 = r.test_cycle = 0;
    // The first time step after this is meaningless, but nothing counts it: the running output is
    // off and begin_cycle discards the step.
    r.previous_time = 0.0;
    r.cycle_status = kWaitStart;
    r.running_output = r.passed_output = 0;
    r.phase = 0;
    r.f0 = 0;
    // Needed here because the cycle state is already back at waiting for a start, so end_of_cycle
    // will not run for the interrupted cycle and stop its batch.
    stop_open_batch(instance);
}

void install_instrument_hooks() {
    BatchHooks hooks = instrument_block::batch_hooks();
    hooks.Steriliser_feature_init = Steriliser_feature_init;
    instrument_block::set_batch_hooks(hooks);
}

}  // namespace steriliser_block

using namespace steriliser_block;

void Steriliser_cold_start(u8, u8*, u8* nvData, u8) {
    Steriliser_nv_t& n = nv_of(nvData);
    nvol_write_uint8_m(0, &n.file_by_tag, kSourceBlock);
    nvol_write_int32_m(0, reinterpret_cast<u8*>(&n.cycle_number), kSourceBlock);
    // The defaults describe a 134 degree cycle of 180000 ms, which is 3 minutes, and agree with
    // time_134 below. The 121 degree time is 900000 ms, or 15 minutes.
    nvol_write_time32_m(180000, reinterpret_cast<u8*>(&n.target_time), kSourceBlock);
    befloat* pvs[kInputs] = {&n.pv1, &n.pv2, &n.pv3, &n.pv4};
    const f32 zero = 0.0f;
    for (u8 k = 0; k < kInputs; ++k) {
        nvol_write_f32_status_m(&zero, 0, reinterpret_cast<u8*>(pvs[k]), kSourceBlock);
        nvol_write_uint8_m(kThermocouple, &n.input_type[k], kSourceBlock);
        nvol_write_float32_m(reinterpret_cast<u8*>(&n.target_sp[k]), kSourceBlock, 134.0);
        nvol_write_float32_m(reinterpret_cast<u8*>(&n.band_high[k]), kSourceBlock, 137.0);
        nvol_write_float32_m(reinterpret_cast<u8*>(&n.band_low[k]), kSourceBlock, 134.0);
        // A dwell of 0 makes an input fail on the first pass outside its band.
        nvol_write_time32_m(0, reinterpret_cast<u8*>(&n.failure_dwell[k]), kSourceBlock);
    }
    // Four characters and the terminator.
    char16be tag[5];
    nvol_write_string_m(unicode_fromAscii(tag, "Ster"), n.file_tag, 5, kSourceBlock);
    nvol_write_time32_m(180000, reinterpret_cast<u8*>(&n.time_134), kSourceBlock);
    nvol_write_time32_m(900000, reinterpret_cast<u8*>(&n.time_121), kSourceBlock);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n.target_temp), kSourceBlock, 134.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n.low_limit), kSourceBlock, 134.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n.z_temp), kSourceBlock, 10.0);
}

u8 Steriliser_AvailAlt(u16 rule, u8* ramData, u8* nvData, u8 source, u8 connection) {
    const u8 answer = own_answer(rule, ram_of(ramData), nv_of(nvData), source);
    if (answer == 0) return 0;
    // The right is needed on top of the rule's own answer, for the process inputs as well as for
    // the settings.
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? answer : 0;
}

u8 Steriliser_Effects(u16, u8*, u8*, u8, u8) { return 1; }

u8 Steriliser_is_active(u8* ramData) { return ram_of(ramData).running_output; }

// An index beyond the four inputs reads as an input that is off.
u8 Steriliser_beacon_status(u8* ramData, u8 n) { return n < kInputs ? ram_of(ramData).display[n] : kDisplayOff; }

i32 Steriliser_ip_src_wire(u8*, u8 n) {
    if (n >= kInputs) return -1;
    // No instance is put into the identifier, so the answer does not depend on the record passed
    // in.
    const CISP source = exe_get_source(Steriliser_param::S0_PV_1 + n);
    return source == CISP_NONE ? -1 : static_cast<i32>(source);
}

u8 Steriliser_get_pressure_type(u8*) { return 0; }

// May run before or after the configuration pass of Steriliser_execute: whichever comes first uses
// up the start-up mark and does the reset.
void Steriliser_feature_init(u8 instance) { initialise(instance); }
