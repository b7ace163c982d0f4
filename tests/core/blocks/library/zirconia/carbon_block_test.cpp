// The zirconia probe block through its parameters: gas selection, units, statuses, the outputs by
// probe type and the purging cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "blockgen/carbon.h"
#include "model/data_types.h"
#include "model/registry.h"
#include "param/write.h"
#include "testsupport/block_class.h"
#include "wiring/wire_table.h"
#include "zirconia/carbon_equations.h"

namespace {

using namespace carbon_param;

// Drives the block through its parameters, cycle by cycle, and checks what each cycle leaves in
// the outputs, their status bytes and the probe state. The fixture starts each test from cleared
// memory, cold-start settings, an empty wire table and one configuration cycle at 900 °C and 1000
// mV; a test then changes a setting or input, runs cycles and reads back. Inputs are written
// together with a source status, which is how the tests reach the bad-input paths. Statuses and
// impedance-test results are read straight from the RAM and NV structs. Outputs change only when
// the block runs, so a run has to stand between a write and its check.
constexpr u8 kStatusBad = 7;
// Process time of one run cycle. The timed expectations rest on it: 79 cycles make 9875 ms, and
// 1000 ms is 8 cycles.
constexpr i32 kCycleMs = 125;

class CarbonBlock : public ::testing::Test {
protected:
    testsupport::BlockRun block{carbon_CLASS_ID, 0};

    void SetUp() override {
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        // The length spans every instance, so the start has to be instance 0's NV, which block's
        // is. This also clears the second instance used by the units test.
        std::memset(block.nv(), 0, carbon_NV_BYTES * carbon_MAX_INSTANCES);
        // Comes after the clearing, which would otherwise wipe the settings it stores.
        carbon_cold_start(0, block.ram(), block.nv(), 0);
        clear_wire_table(0);
        setInputs(900.0f, 1000.0f);
        block.run(1, 1);  // the configuration cycle
    }
    // A slot written by a test lives in the shared wire table, not in the fixture, and would give
    // a later test's Temp Input a source and units.
    void TearDown() override { clear_wire_table(0); }

    // As the wire copy stores a value with its source's status.
    void setWithStatus(CISP param, f32 value, u8 status) {
        pa_write_f32_s_conn(block.at(param), value, status, WS_WIRE, 0, CONN_INTERNAL);
    }
    void setInputs(f32 celsius, f32 mv, u8 tempStatus = 0, u8 probeStatus = 0) {
        setWithStatus(S0_Temp_Input, celsius, tempStatus);
        setWithStatus(S0_Probe_Input, mv, probeStatus);
    }
    // The status byte of an output.
    u8 status(CISP output) const {
        // Meant for the three outputs that carry a status; any other parameter falls through to
        // oxygen_status without an error.
        const carbon_ram_t* r = ram();
        return output == S0_Carbon_Potential ? r->carbon_potential_status
               : output == S0_Dew_Point      ? r->dew_point_status
                                             : r->oxygen_status;
    }
    // A live view of the block's RAM, not a copy: the impedance test writes its request through
    // it.
    carbon_ram_t* ram() const { return reinterpret_cast<carbon_ram_t*>(block.ram()); }
};

// Times read back in milliseconds: a Clean Frequency of 14400000 is 4 h, a Clean Time of 180000 is
// 3 min.
TEST_F(CarbonBlock, ColdStartGivesTheDocumentedSettings) {
    struct Case {
        CISP param;
        f32 value;
    } const cases[] = {
        {S0_Probe_Type, 35},
        {S0_Oxygen_Exp, 2},
        {S1_CO_Local, 20},
        {S1_CO_Ideal, 20},
        {S1_H2_Local, 40},
        {S0_Min_Calc_Temp, 720},
        {S0_Process_Factor, 140},
        {S0_Tolerance, 1},
        {S2_Min_Rcov_Time, 1000},
        {S2_Max_Rcov_Time, 90000},
        {S2_Clean_Frequency, 14400000},
        {S2_Clean_Time, 180000},
        {S2_Clean_Max_Temp, 1100},
        {S2_Clean_Enable, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(block.get(c.param), c.value) << std::hex << c.param;
    const auto* nv = reinterpret_cast<const carbon_nv_t*>(block.nv());
    EXPECT_EQ(i32{nv->imp_rcov_limit}, 30000);
    EXPECT_EQ(f32{nv->imp_factor}, 10.0f);
    EXPECT_EQ(f32{nv->imp_limit}, 50.0f);
}

// The expected values come from the equation functions themselves, so this checks which equation a
// probe type selects and what it is fed, not the equation's own accuracy. The arguments 20, 40 and
// 140 are the cold-start CO, H2 and process factor.
TEST_F(CarbonBlock, OutputsFollowTheProbeTypesEquation) {
    // The equations take kelvin while the input is in °C: 900 becomes 1173.15.
    const f32 T = 900.0f + 273.15f;
    struct Case {
        u8 type;
        f32 mv;
        f32 carbon;
    } const cases[] = {
        {27, 1000.0f, Drayton(1000.0f, T, 20.0f)},
        {26, 1100.0f, AACC(1100.0f, T, 20.0f)},
        {28, 1100.0f, Accucarb(1100.0f, T, 20.0f)},
        {31, 1150.0f, BoschCarbon(1150.0f, T, 20.0f)},
        {25, 1100.0f, MMI_Carbon(1100.0f, T, 20.0f, 140.0f)},
        {35, 1300.0f, 2.55f},  // above 2.55 %C reads 2.55
        {27, 200.0f, 0.0f},    // below 0 reads 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.type});
        // One instance serves all rows; the new type takes effect in the run below, with no cold
        // start between.
        ASSERT_TRUE(block.set(S0_Probe_Type, c.type));
        setInputs(900.0f, c.mv);
        block.run(1);
        EXPECT_NEAR(block.get(S0_Carbon_Potential), c.carbon, 1e-6f);
        EXPECT_EQ(status(S0_Carbon_Potential), 0);
        EXPECT_NEAR(
            block.get(S0_Dew_Point),
            c.type == 25 ? MMI_DP(c.mv, T, 140.0f, 40.0f, CARBON_UNITS_C) : ZirconiaDP(c.mv, T, 40.0f, CARBON_UNITS_C),
            1e-4f);
        // The function returns a fraction and the output is in percent; the 200 mV row gives about
        // 0.0077 %.
        EXPECT_NEAR(block.get(S0_Oxygen), Oxygen(c.mv, T) * 100.0f, 1e-9f);
    }
}

// 1234.5 lies far above the 2.55 ceiling of the carbon types, so getting it back unchanged shows
// that no limit is applied. Dew point and oxygen read 0 for this type.
TEST_F(CarbonBlock, ProbeMillivoltTypePassesTheInputThroughUnlimited) {
    ASSERT_TRUE(block.set(S0_Probe_Type, 34));
    setInputs(900.0f, 1234.5f);
    block.run(1);
    EXPECT_FLOAT_EQ(block.get(S0_Carbon_Potential), 1234.5f);
    EXPECT_EQ(block.get(S0_Dew_Point), 0.0f);
    EXPECT_EQ(block.get(S0_Oxygen), 0.0f);
    EXPECT_EQ(status(S0_Carbon_Potential), 0);
}

// Two kinds of failure: a broken input holds the last good carbon value, while a temperature that
// is too low or NaN sets it to 0. Both give bad statuses and state 5. When both inputs are broken
// the probe's code, 1, wins over the temperature's, 2.
TEST_F(CarbonBlock, BadOrColdInputsGiveBadStatuses) {
    setInputs(900.0f, 1000.0f);
    block.run(1);
    const f32 held = block.get(S0_Carbon_Potential);
    // A held value of 0 could not be told apart from the 0 of the cold rows.
    ASSERT_GT(held, 0.0f);
    struct Case {
        const char* what;
        f32 celsius;
        u8 tempStatus, probeStatus;
        f32 carbon;
        f32 probeStatusOut;
    } const cases[] = {
        {"probe input broken", 900.0f, 0, 4, held, 1}, {"temperature broken", 900.0f, 4, 0, held, 2},
        {"both broken", 900.0f, 4, 4, held, 1},        {"below Min Calc Temp", 700.0f, 0, 0, 0.0f, 3},
        {"temperature NaN", NAN, 0, 0, 0.0f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good cycle before each row renews the value to be held, so that no row depends on what
        // the one before it left.
        setInputs(900.0f, 1000.0f);
        block.run(1);
        setInputs(c.celsius, 1000.0f, c.tempStatus, c.probeStatus);
        block.run(1);
        EXPECT_EQ(block.get(S0_Carbon_Potential), c.carbon);
        EXPECT_EQ(status(S0_Carbon_Potential), kStatusBad);
        EXPECT_EQ(status(S0_Dew_Point), kStatusBad);
        EXPECT_EQ(status(S0_Oxygen), kStatusBad);
        EXPECT_EQ(block.get(S0_Probe_Status), c.probeStatusOut);
        EXPECT_EQ(block.get(S0_Probe_State), 5);  // Not Ready
        EXPECT_EQ(block.get(S0_PV_Frozen), 1);
    }
}

TEST_F(CarbonBlock, NanFromAnEquationReachesTheOutputWithBadStatus) {
    // A NaN hydrogen reference (as a stored value may hold) makes the dew point NaN, not limited.
    reinterpret_cast<carbon_nv_t*>(block.nv())->h2_local = NAN;
    block.run(1);
    EXPECT_TRUE(std::isnan(block.get(S0_Dew_Point)));
    EXPECT_EQ(status(S0_Dew_Point), kStatusBad);
    // Carbon potential does not use the hydrogen reference, so its status stays good: each output
    // is judged by its own result.
    EXPECT_EQ(status(S0_Carbon_Potential), 0);
}

// The pulse marks a change of the gas value's source and lasts one cycle. It comes on the switch
// to remote and again on the fall back to local, but not when a remote value merely arrives while
// it is not enabled.
TEST_F(CarbonBlock, SwitchingToAGoodRemoteGasPulsesBalanceIntegralOnce) {
    setWithStatus(S1_CO_Remote, 30.0f, 0);
    block.run(1);
    EXPECT_EQ(block.get(S0_Balance_Integral), 0);
    ASSERT_TRUE(block.set(S1_CO_Remote_En, 1));
    block.run(1);
    EXPECT_EQ(block.get(S0_Balance_Integral), 1);
    EXPECT_EQ(block.get(S1_CO_In_Use), 30.0f);
    block.run(1);
    EXPECT_EQ(block.get(S0_Balance_Integral), 0);
    // The value stays 30 and the enable stays on; only the status changes, so the return to 20 is
    // due to the status alone.
    setWithStatus(S1_CO_Remote, 30.0f, 4);  // a bad remote falls back to the local value
    block.run(1);
    EXPECT_EQ(block.get(S0_Balance_Integral), 1);
    EXPECT_EQ(block.get(S1_CO_In_Use), 20.0f);
}

// With type 25 the gases in use stay at 20 and 40 although a good remote CO of 30 is enabled and
// the local H2 is set to 10, so local settings are passed over as well.
TEST_F(CarbonBlock, MmiFixesTheGasesSoRemoteReferencesDoNotMatter) {
    ASSERT_TRUE(block.set(S0_Probe_Type, 25));
    setWithStatus(S1_CO_Remote, 30.0f, 0);
    ASSERT_TRUE(block.set(S1_CO_Remote_En, 1));
    ASSERT_TRUE(block.set(S1_H2_Local, 10.0f));
    block.run(1);
    EXPECT_EQ(block.get(S1_CO_In_Use), 20.0f);
    EXPECT_EQ(block.get(S1_H2_In_Use), 40.0f);
}

// Two instances get the same raw numbers, but only the second has its Temp Input wired to a
// channel set to °F. The unwired one takes 1652 as °C, which shows that the units are found per
// instance.
TEST_F(CarbonBlock, TemperatureUnitsComeFromTheWiredChannelsRangeUnits) {
    constexpr u8 kChannelClass = 0x8E;
    const CISP pv = make_cisp(kChannelClass, 2, 1, 5);
    testsupport::BlockRun channel(kChannelClass, 2);
    ASSERT_TRUE(channel.set(make_cisp(kChannelClass, 0, 1, 0x13), 1.0f));  // °F
    testsupport::BlockRun second(carbon_CLASS_ID, 1);
    // SetUp cold-starts instance 0 only, so this one needs its own settings before it runs.
    carbon_cold_start(0, second.ram(), second.nv(), 1);
    // Names the channel as the source of the input, from which the units are taken. It has to be
    // in place before the configuration cycle below; the temperature itself is written by hand.
    write_wire_slot(0, pv, second.at(S0_Temp_Input), 0);

    for (testsupport::BlockRun* b : {&block, &second}) {
        ParamValue t;
        t.f32v = 1652.0f;  // 900 °C in °F
        b->set(S0_Temp_Input, t);
        t.f32v = 1000.0f;
        b->set(S0_Probe_Input, t);
        b->run(1, 1);
        b->run(1);
    }
    const f32 T = 900.0f + 273.15f;
    // Only the instance whose own Temp Input is wired reads °F; its dew point comes out in °F.
    EXPECT_NEAR(second.get(S0_Dew_Point), ZirconiaDP(1000.0f, T, 40.0f, CARBON_UNITS_F), 1e-3f);
    // The cold-start probe type, 35, uses the Drayton equation.
    EXPECT_NEAR(second.get(S0_Carbon_Potential), Drayton(1000.0f, T, 20.0f), 1e-5f);
    EXPECT_NE(block.get(S0_Carbon_Potential), second.get(S0_Carbon_Potential));
}

// Runs whole cycles until ms of process time have passed.
void runFor(testsupport::BlockRun& b, i32 ms) { b.run(ms / kCycleMs); }

// States run 0, 1 (purging), 2 (recovering) and back to 0. The outputs stay frozen from the first
// purging cycle, and recovery ends once the minimum time has passed and the probe is back near its
// starting millivolts.
TEST_F(CarbonBlock, CleanCycleRunsAndRecovers) {
    ASSERT_TRUE(block.set(S2_Clean_Probe, 1));
    block.run(1);
    EXPECT_EQ(block.get(S0_Probe_State), 1);
    EXPECT_EQ(block.get(S2_Clean_Valve), 1);
    EXPECT_EQ(block.get(S0_PV_Frozen), 1);
    // Taken at 1000 mV, before the input drops, so a block that went on calculating would show a
    // different value later.
    const f32 frozen = block.get(S0_Carbon_Potential);
    setInputs(900.0f, 600.0f);  // the probe reads low while purged
    // 180000 ms is the cold-start Clean Time, 1440 cycles. The reading at its end, 600 mV, becomes
    // Last Clean.
    runFor(block, 180000);
    EXPECT_EQ(block.get(S0_Probe_State), 2);
    EXPECT_EQ(block.get(S2_Clean_Valve), 0);
    EXPECT_EQ(block.get(S2_Last_Clean), 600.0f);
    EXPECT_EQ(block.get(S0_Carbon_Potential), frozen);
    setInputs(900.0f, 999.0f);  // back above 95 % of the start
    // 999 mV is well above 950, so only Min Rcov Time holds the block back. These 8 cycles make
    // 1000 ms and the next one ends the recovery, hence 9 x 125 = 1125 ms below.
    runFor(block, 1000);
    block.run(1);
    EXPECT_EQ(block.get(S0_Probe_State), 0);
    EXPECT_EQ(block.get(S0_Balance_Integral), 1);
    EXPECT_EQ(block.get(S2_Probe_Fault), 0);
    EXPECT_EQ(block.get(S2_Clean_Probe), 0);
    EXPECT_EQ(block.get(S2_Clean_Rcov_Time), 1125.0f);
}

// Either cause ends the purge at once and goes to recovery, with -1 in Last Clean in place of a
// reading. Clean Temp is set only when heat was the cause: 1150 is above the Clean Max Temp of
// 1100.
TEST_F(CarbonBlock, CleanAbortsAndFaults) {
    struct Case {
        const char* what;
        CISP request;
        f32 celsius;
        f32 abortStatus, tempStatus;
    } const cases[] = {
        {"Clean Abort", S2_Clean_Abort_Request, 900.0f, 1, 0},
        {"too hot", 0, 1150.0f, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the row again from cleared memory and cold-start settings, so faults and timers
        // of the first row do not carry over.
        SetUp();
        ASSERT_TRUE(block.set(S2_Clean_Probe, 1));
        block.run(1);
        ASSERT_EQ(block.get(S0_Probe_State), 1);
        // A request of 0 marks the row in which the temperature alone must cause the abort.
        if (c.request != 0) ASSERT_TRUE(block.set(c.request, 1));
        setInputs(c.celsius, 1000.0f);
        block.run(1);
        EXPECT_EQ(block.get(S0_Probe_State), 2);
        EXPECT_EQ(block.get(S2_Last_Clean), -1.0f);
        EXPECT_EQ(block.get(S2_Clean_Abort_Status), c.abortStatus);
        EXPECT_EQ(block.get(S2_Clean_Temp), c.tempStatus);
        EXPECT_EQ(block.get(S2_Clean_Abort_Request), 0);
        // The probe never comes back: Probe Fault after Max Rcov Time, then Clean Msg Reset.
        setInputs(900.0f, 100.0f);
        // 90000 ms is Max Rcov Time, 720 cycles; the cycle after it raises the fault. 100 mV never
        // reaches the 950 needed, so the recovery time reads 0.
        runFor(block, 90000);
        block.run(1);
        EXPECT_EQ(block.get(S2_Probe_Fault), 1);
        EXPECT_EQ(block.get(S0_Probe_State), 0);
        EXPECT_EQ(block.get(S2_Clean_Rcov_Time), 0);
        ASSERT_TRUE(block.set(S2_Clean_Msg_Reset, 1));
        block.run(1);
        EXPECT_EQ(block.get(S2_Probe_Fault), 0);
        EXPECT_EQ(block.get(S2_Clean_Abort_Status), 0);
        EXPECT_EQ(block.get(S2_Clean_Temp), 0);
        EXPECT_EQ(block.get(S2_Clean_Msg_Reset), 0);
    }
}

// A request made while cleaning is disabled is kept, not dropped: enabling it later starts the
// clean with no second request and clears Cant Clean.
TEST_F(CarbonBlock, CleanDisabledRaisesCantCleanAndKeepsTheRequest) {
    ASSERT_TRUE(block.set(S2_Clean_Enable, 0));
    ASSERT_TRUE(block.set(S2_Clean_Probe, 1));
    block.run(3);
    EXPECT_EQ(block.get(S0_Probe_State), 0);
    EXPECT_EQ(block.get(S2_Cant_Clean), 1);
    EXPECT_EQ(block.get(S2_Clean_Probe), 1);
    ASSERT_TRUE(block.set(S2_Clean_Enable, 1));
    block.run(1);
    EXPECT_EQ(block.get(S0_Probe_State), 1);
    EXPECT_EQ(block.get(S2_Cant_Clean), 0);
}

TEST_F(CarbonBlock, CleanFrequencyTimesTheAutomaticClean) {
    ASSERT_TRUE(block.set(S2_Clean_Frequency, 3.0f));  // a float write of a time is in seconds
    // 100 cycles are 12.5 s, more than four times the 3 s setting, yet the timer stays at 0.
    block.run(100);
    EXPECT_EQ(block.get(S0_Elapsed_Time), 0);  // 3000 ms or less: no automatic cleaning
    EXPECT_EQ(block.get(S0_Probe_State), 0);

    ASSERT_TRUE(block.set(S2_Clean_Frequency, 10.0f));
    // The timer stood at 0, so it now shows exactly 79 x 125 = 9875 ms, one cycle short of 10000.
    block.run(79);
    EXPECT_EQ(block.get(S0_Elapsed_Time), 9875);
    EXPECT_EQ(block.get(S2_Time_to_Clean), 125);
    EXPECT_EQ(block.get(S0_Main_Time_to_Clean), 125);
    block.run(1);
    EXPECT_EQ(block.get(S0_Elapsed_Time), 10000);
    // Reaching the limit does not start the clean; the next cycle finds the time used up and does.
    EXPECT_EQ(block.get(S0_Probe_State), 0);
    block.run(1);  // due: the clean starts and the time restarts
    EXPECT_EQ(block.get(S0_Probe_State), 1);
    EXPECT_EQ(block.get(S0_Elapsed_Time), 125);
}

// States run 0, 3 (measuring), 4 (recovering) and back to 0. The first cycle keeps 1000 mV as the
// start value, against which both the result and the recovery are judged.
TEST_F(CarbonBlock, ImpedanceTestMeasuresAndRecovers) {
    ram()->imp_request = 1;
    block.run(1);
    EXPECT_EQ(block.get(S0_Probe_State), 3);
    EXPECT_EQ(ram()->imp_running, 1);
    setInputs(900.0f, 800.0f);
    runFor(block, 30000);
    EXPECT_EQ(block.get(S0_Probe_State), 4);
    const auto* nv = reinterpret_cast<const carbon_nv_t*>(block.nv());
    // (1000 - 800) x 10 / 800 = 2.5, well under the limit of 50, so the high flag stays 0.
    EXPECT_FLOAT_EQ(nv->imp_last_result, (1000.0f - 800.0f) * 10.0f / 800.0f);
    EXPECT_EQ(nv->imp_result_high, 0);
    setInputs(900.0f, 985.0f);
    block.run(1);
    EXPECT_EQ(block.get(S0_Probe_State), 4);  // below 99 % of the start
    // 990 is exactly 99 % of 1000 and is enough to end the recovery.
    setInputs(900.0f, 990.0f);
    block.run(1);
    EXPECT_EQ(block.get(S0_Probe_State), 0);
    EXPECT_EQ(ram()->imp_request, 0);
    EXPECT_EQ(ram()->imp_fault, 0);
}

}  // namespace
