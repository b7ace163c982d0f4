// The input and output adjustment procedures and the AI8 calibration commands against recording
// I/O module services: the calls and their order, the states and the flags cleared.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "effects_fixture.h"
#include "instrument/instrument_hooks.h"

namespace instrument_test {
namespace {

using instrument_effects::kDone;

// %g drops trailing zeros, so the expected strings read 0.0f as "0", 3.5f as "3.5" and 20.0f as
// "20".
std::string f(f32 v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}
std::string n(int v) { return std::to_string(v); }

class AdjustEffectsTest : public EffectsTest {
protected:
    // Static because the hooks below are lambdas without captures, which can reach only static
    // state. It therefore outlives a test, and SetUp must empty it.
    static inline std::vector<std::string> io;
    // The answer of output_is_volts for whatever channel is asked: 1 makes the output a voltage, 0
    // a current.
    static inline u8 volts = 1;

    void SetUp() override {
        EffectsTest::SetUp();
        io.clear();
        volts = 1;
        // Starts from the hooks already installed and replaces just the ones recorded here, so the
        // others keep what they had after the base SetUp.
        InstrumentHooks h = instrument_hooks();
        h.set_input_adjust_mode = [](u8 m, u8 c, u8 mode, u8 conn) {
            io.push_back("in " + n(m) + "_" + n(c) + " mode " + n(mode) + " conn " + n(conn));
        };
        h.set_input_adjust_target = [](u8 m, u8 c, f32 v) { io.push_back("target " + n(m) + "_" + n(c) + " " + f(v)); };
        h.set_output_adjust_mode = [](u8 m, u8 c, u8 mode, u8 conn) {
            io.push_back("out " + n(m) + "_" + n(c) + " mode " + n(mode) + " conn " + n(conn));
        };
        h.output_is_volts = [](u8, u8) { return volts; };
        h.cal_start = [](u8 s, u8 p, u32 type) { io.push_back("start " + n(s) + "." + n(p) + " " + n(type)); };
        h.cal_set_range = [](u8 s, u8 p, u8 r) { io.push_back("range " + n(s) + "." + n(p) + " " + n(r)); };
        h.cal_restart_measurement = [](u8 s, u8 p) { io.push_back("restart " + n(s) + "." + n(p)); };
        h.cal_set_point = [](u8 s, u8 p, f32 v) { io.push_back("point " + n(s) + "." + n(p) + " " + f(v)); };
        h.cal_complete = [](u8 s, u8 p) { io.push_back("complete " + n(s) + "." + n(p)); };
        h.cal_abort = [](u8 s, u8 p) { io.push_back("abort " + n(s) + "." + n(p)); };
        h.set_expected_type = [](u8 s, u8 t, u8 c) { io.push_back("expected " + n(s) + " " + n(t) + " " + n(c)); };
        h.set_process_word = [](u8 s, u16 w) { io.push_back("word " + n(s) + " " + n(w)); };
        instrument_set_hooks(h);
    }
    // Calls of one kind only (targets are many).
    static std::vector<std::string> only(const std::string& prefix) {
        // Filters by prefix and keeps the order of the calls, so the front and back of the result
        // are the first and last call of that kind. The trailing space in "in " or "target " is
        // part of the prefix.
        std::vector<std::string> out;
        std::copy_if(io.begin(), io.end(), std::back_inserter(out),
                     [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
        return out;
    }
    // Takes module and channel counted from 1, while the recorded calls count from 0. Module 3
    // channel 2 is index 8 * 2 + 1 = 17 and is logged as "2_1".
    u8& select_in(int module, int channel) { return ram()->ip_selected[8 * (module - 1) + (channel - 1)]; }
    // Outputs have two channels per module, so module 16 channel 2 is index 2 * 15 + 1 = 31,
    // logged as "15_1".
    u8& select_out(int module, int channel) { return ram()->op_selected[2 * (module - 1) + (channel - 1)]; }
};

TEST_F(AdjustEffectsTest, SelectingAPointAsksModeOneOnlyForANonZeroWrite) {
    select_in(3, 2) = 1;
    // The selection rules run parallel to ip_selected from rule 164, so index 17 is rule 181. The
    // second argument is the writing connection, which must reach the module call unchanged as
    // "conn 7".
    EXPECT_EQ(write(164 + 8 * 2 + 1, 7), kDone);
    select_in(3, 2) = 0;
    write(164 + 8 * 2 + 1, 7);  // deselecting does not undo the selection in the module
    EXPECT_EQ(io, std::vector<std::string>{"in 2_1 mode 1 conn 7"});
}

TEST_F(AdjustEffectsTest, StartOfAViewActsOnItsSelectedPointsAndTargetsEveryPointOfIt) {
    select_in(1, 1) = 1;
    select_in(9, 3) = 1;
    select_in(2, 6) = 1;  // channel 6 is not in view 8
    ram()->ip_start_adjust = 1;
    // A leftover target that must not reach the modules: the start sends 0 and clears the field,
    // as the checks below show.
    ram()->ip_low_target = 3.5f;
    ram()->ip_remove_adjust = 1;
    ram()->ip_remove_ip_adjust = 1;
    EXPECT_EQ(write(294), kDone);
    EXPECT_EQ(only("in "), (std::vector<std::string>{"in 0_0 mode 2 conn 2", "in 8_2 mode 2 conn 2"}));
    const auto targets = only("target ");
    // View 8 covers 16 modules with 4 channels each, which makes 64 targets, sent whether or not a
    // point is selected.
    ASSERT_EQ(targets.size(), 64u);
    EXPECT_EQ(targets.front(), "target 0_0 0");
    EXPECT_EQ(targets.back(), "target 15_3 0");
    // In "target 0_4 0" index 9 is the channel digit as long as the module number has one digit. A
    // '4' there would be the fifth channel, which this view does not have.
    EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](const std::string& s) { return s[9] == '4'; }), 0);
    // Targets first, then the mode calls.
    EXPECT_EQ(io[64], "in 0_0 mode 2 conn 2");
    EXPECT_EQ(ram()->ip_low_target, 0.0f);
    EXPECT_EQ(ram()->ip_adj_state, 4);
    EXPECT_EQ(ram()->ip_remove_adjust, 0);
    EXPECT_EQ(ram()->ip_remove_ip_adjust, 0);

    // View 12 holds modules 1-8 only: 9_3 is not started, the state still moves on.
    io.clear();
    // The first start left state 4, so another value is put in to show that this write sets it
    // again. ip_start_adjust needs no new value, because the start leaves it at 1.
    ram()->ip_adj_state = 3;
    select_in(1, 1) = 0;
    select_in(2, 6) = 0;
    EXPECT_EQ(write(295), kDone);
    EXPECT_TRUE(only("in ").empty());
    // Here the 64 targets are 8 modules with 8 channels each. They are sent although no point of
    // the view is selected.
    EXPECT_EQ(only("target ").size(), 64u);
    EXPECT_EQ(ram()->ip_adj_state, 4);

    // A zero write only clears the removal commands.
    io.clear();
    ram()->ip_adj_state = 3;
    ram()->ip_start_adjust = 0;
    ram()->ip_remove_adjust = 1;
    ram()->ip_remove_ip_adjust = 1;
    write(296);
    EXPECT_TRUE(io.empty());
    EXPECT_EQ(ram()->ip_adj_state, 3);
    EXPECT_EQ(ram()->ip_remove_adjust, 0);
    EXPECT_EQ(ram()->ip_remove_ip_adjust, 0);
}

// Each row writes one rule with the same three points selected: 1_1 lies in views 8 and 12, 2_6 in
// view 12 only, and 9_3 in views 8 and 13. The expected mode calls therefore show which view the
// rule acted on.
TEST_F(AdjustEffectsTest, InputProcedureCommandTable) {
    struct Case {
        const char* what;
        u16 rule;
        // Written to all seven command flags, so a row need not say which flag its rule reads.
        u8 flag_value;
        // 9 is the state set before the write, so a row expecting 9 means that the state was left
        // alone.
        u8 state_after;
        // Expected "in" calls in the order they are made. Target calls are not compared here.
        std::vector<std::string> mode_calls;
    };
    const Case cases[] = {
        {"apply", 292, 1, 3, {}},
        {"apply zero", 292, 0, 9, {}},
        {"remove", 293, 1, 6, {}},
        {"confirm low view 8", 434, 1, 5, {"in 0_0 mode 3 conn 2", "in 8_2 mode 3 conn 2"}},
        {"confirm low view 12", 435, 1, 5, {"in 0_0 mode 3 conn 2", "in 1_5 mode 3 conn 2"}},
        {"confirm high view 8", 437, 1, 2, {"in 0_0 mode 4 conn 2", "in 8_2 mode 4 conn 2"}},
        {"remove adjustment view 13", 299, 1, 2, {"in 8_2 mode 6 conn 2"}},
        {"abort view 12", 441, 1, 2, {"in 0_0 mode 5 conn 2", "in 1_5 mode 5 conn 2"}},
        {"abort zero", 440, 0, 9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io.clear();
        // Needed on each pass because a procedure that ends can clear the selection of its view,
        // which would leave the next row without points.
        std::fill(std::begin(ram()->ip_selected), std::end(ram()->ip_selected), u8{0});
        select_in(1, 1) = 1;
        select_in(2, 6) = 1;
        select_in(9, 3) = 1;
        ram()->ip_adj_state = 9;
        for (u8* flag :
             {&ram()->ip_apply_adjust, &ram()->ip_remove_adjust, &ram()->ip_start_adjust, &ram()->ip_remove_ip_adjust,
              &ram()->ip_confirm_low, &ram()->ip_confirm_high, &ram()->ip_abort})
            *flag = c.flag_value;
        ram()->ip_low_target = 1.0f;
        ram()->ip_high_target = 2.0f;
        // Zeroed so that the 5 expected at the end of a procedure can come only from this write.
        ram()->ip_adj_refresh = 0;
        EXPECT_EQ(write(c.rule), kDone);
        EXPECT_EQ(only("in "), c.mode_calls);
        EXPECT_EQ(ram()->ip_adj_state, c.state_after);
        // State 2 is shared by confirm high, remove adjustment and abort. Each must also zero both
        // targets and drop the pending apply and start commands.
        if (c.state_after == 2) {  // the procedure ended
            EXPECT_EQ(ram()->ip_adj_refresh, 5);
            EXPECT_EQ(ram()->ip_low_target, 0.0f);
            EXPECT_EQ(ram()->ip_high_target, 0.0f);
            EXPECT_EQ(ram()->ip_apply_adjust, 0);
            EXPECT_EQ(ram()->ip_start_adjust, 0);
        }
    }
}

TEST_F(AdjustEffectsTest, ConfirmHighClearsOnlyTheSelectionOfItsView) {
    select_in(1, 1) = 1;
    select_in(2, 6) = 1;  // selected through view 12
    ram()->ip_confirm_high = 1;
    ram()->ip_confirm_low = 1;
    // Rule 437 confirms the high point for view 8. Point 2_6 lies outside that view, so it gets no
    // mode call and stays selected for view 12.
    write(437);
    EXPECT_EQ(only("in "), std::vector<std::string>{"in 0_0 mode 4 conn 2"});
    EXPECT_EQ(select_in(1, 1), 0);
    EXPECT_EQ(select_in(2, 6), 1);
    EXPECT_EQ(ram()->ip_confirm_low, 0);
}

TEST_F(AdjustEffectsTest, TargetValuesGoToEveryPointOfTheView) {
    ram()->ip_low_target = 4.0f;
    ram()->ip_high_target = 20.0f;
    // Rule 302 sends the low target for view 13, modules 9 to 16 with 8 channels each, hence 8_0
    // to 15_7. No point is selected in this test, so the selection plays no part.
    write(302);
    auto targets = only("target ");
    ASSERT_EQ(targets.size(), 64u);
    EXPECT_EQ(targets.front(), "target 8_0 4");
    EXPECT_EQ(targets.back(), "target 15_7 4");
    io.clear();
    write(303);
    targets = only("target ");
    ASSERT_EQ(targets.size(), 64u);
    // Rule 303 sends the high target for the four-channel view, module by module, so position 5 is
    // module 5 / 4 = 1, channel 5 % 4 = 1.
    EXPECT_EQ(targets[5], "target 1_1 20");
}

// Walks one point through start (555), confirm low (558) and confirm high (559), once as a voltage
// and once as a current output. The point is picked at the start and remembered in op_adj_module
// and op_adj_channel.
TEST_F(AdjustEffectsTest, OutputProcedureOnTheFirstSelectedPoint) {
    for (const u8 v : {u8{1}, u8{0}}) {
        SCOPED_TRACE(v != 0 ? "volts" : "milliamps");
        io.clear();
        volts = v;
        std::fill(std::begin(ram()->op_selected), std::end(ram()->op_selected), u8{0});
        // Index 3 comes before index 8 of module 5 channel 1, so 2_2 is the point taken, stored
        // from 0 as module 1, channel 1.
        select_out(2, 2) = 1;
        select_out(5, 1) = 1;
        ram()->op_start_adjust = 1;
        ram()->op_remove_adjust = 1;
        EXPECT_EQ(write(555, 9), kDone);
        EXPECT_EQ(ram()->op_adj_module, 1);
        EXPECT_EQ(ram()->op_adj_channel, 1);
        // op_output goes from 0 to 2 for volts and from 1 to 3 for milliamps between the low and
        // the high step. The measured value is preset to 2 then 10, or 4 then 20.
        EXPECT_EQ(ram()->op_output, v != 0 ? 0 : 1);
        EXPECT_EQ(ram()->op_measured_output, v != 0 ? 2.0f : 4.0f);
        EXPECT_EQ(ram()->op_adj_state, 4);
        EXPECT_EQ(ram()->op_remove_adjust, 0);

        // The selection changed since: the point chosen at the start is confirmed.
        select_out(2, 2) = 0;
        ram()->op_confirm_low = 1;
        // Set together with confirm low to show that the low step drops a high confirmation
        // already pending. The test has to set it again before rule 559.
        ram()->op_confirm_high = 1;
        write(558, 9);
        EXPECT_EQ(ram()->op_output, v != 0 ? 2 : 3);
        EXPECT_EQ(ram()->op_measured_output, v != 0 ? 10.0f : 20.0f);
        EXPECT_EQ(ram()->op_adj_state, 5);
        EXPECT_EQ(ram()->op_confirm_high, 0);
        EXPECT_EQ(ram()->op_start_adjust, 0);

        ram()->op_confirm_high = 1;
        write(559, 9);
        EXPECT_EQ(ram()->op_adj_state, 2);
        EXPECT_EQ(ram()->op_adj_refresh, 5);
        EXPECT_EQ(ram()->op_measured_output, 0.0f);
        EXPECT_EQ(ram()->op_confirm_low, 0);
        // The end clears the whole output selection, including 5_1, which was selected but never
        // driven.
        EXPECT_EQ(select_out(5, 1), 0);
        EXPECT_EQ(
            io, (std::vector<std::string>{"out 1_1 mode 1 conn 9", "out 1_1 mode 2 conn 9", "out 1_1 mode 3 conn 9"}));
    }
}

TEST_F(AdjustEffectsTest, StartOrRemoveWithNothingSelectedIsRefusedAndDrivesNothing) {
    // An old point is left in RAM so that an empty call list proves the refusal does not fall back
    // on it.
    ram()->op_adj_module = 3;  // from an earlier procedure
    ram()->op_adj_channel = 1;
    ram()->op_adj_state = 3;
    ram()->op_start_adjust = 1;
    EXPECT_EQ(write(555), EFFECT_REFUSED);
    EXPECT_TRUE(io.empty());
    EXPECT_EQ(ram()->op_adj_state, 3);
    // The start command is cleared even though it was refused, while the state stays as it was.
    EXPECT_EQ(ram()->op_start_adjust, 0);

    ram()->op_adj_state = 6;
    ram()->op_remove_op_adjust = 1;
    EXPECT_EQ(write(560), EFFECT_REFUSED);
    EXPECT_TRUE(io.empty());
    EXPECT_EQ(ram()->op_adj_state, 6);
}

TEST_F(AdjustEffectsTest, OutputRemovalAndAbort) {
    // The last output point, index 31, so the search for a selected point has to reach the end of
    // the array.
    select_out(16, 2) = 1;
    ram()->op_remove_op_adjust = 1;
    ram()->op_remove_adjust = 1;
    ram()->op_apply_adjust = 1;
    EXPECT_EQ(write(560), kDone);
    EXPECT_EQ(io, std::vector<std::string>{"out 15_1 mode 4 conn 2"});
    EXPECT_EQ(ram()->op_adj_state, 2);
    EXPECT_EQ(ram()->op_remove_adjust, 0);
    EXPECT_EQ(ram()->op_apply_adjust, 0);
    EXPECT_EQ(select_out(16, 2), 0);

    io.clear();
    ram()->op_abort = 1;
    ram()->op_adj_state = 5;
    ram()->op_measured_output = 7.0f;
    EXPECT_EQ(write(561), kDone);
    // The removal has already cleared the selection, so abort takes its point from the module and
    // channel remembered in RAM.
    EXPECT_EQ(io, std::vector<std::string>{"out 15_1 mode 5 conn 2"});
    EXPECT_EQ(ram()->op_adj_state, 2);
    EXPECT_EQ(ram()->op_measured_output, 0.0f);

    // Apply and Remove only move the state.
    io.clear();
    ram()->op_apply_adjust = 1;
    write(489);
    EXPECT_EQ(ram()->op_adj_state, 3);
    ram()->op_remove_adjust = 1;
    ram()->op_remove_op_adjust = 1;
    write(490);
    EXPECT_EQ(ram()->op_adj_state, 6);
    // Starting a removal drops an earlier op_remove_op_adjust, so that command has to be given
    // again before it acts.
    EXPECT_EQ(ram()->op_remove_op_adjust, 0);
    EXPECT_TRUE(io.empty());
}

class CalibrationTest : public AdjustEffectsTest {
protected:
    // Runs "Cal Command" and answers what it printed.
    std::string command(u8 value, u8* answer = nullptr) {
        // The command must be in RAM before the write, because the effect of rule 615 reads it
        // from there.
        ram()->cal_command = value;
        testing::internal::CaptureStdout();
        const u8 a = write(615);
        if (answer != nullptr) *answer = a;
        // Also ends the capture, so each call returns just the text of its own command.
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(CalibrationTest, CommandTableOverTheSelectedSlots) {
    // Slot 3 is fitted but not selected. It must add no calls, so the counts below are for slots 0
    // and 2.
    for (const u8 slot : {0, 2, 3}) ram()->module_fitted[slot] = 11;  // AI8-MA
    ram()->cal_mod[0] = 1;
    ram()->cal_mod[2] = 1;
    ram()->cal_range = 5;
    // Slot 2 owns the eight points from index 2 * 8 = 16, given 0.5 to 7.5. Printed channels count
    // from 1, so ch8 shows 7.5.
    for (int p = 0; p < 8; ++p) ram()->cal_point[16 + p] = static_cast<f32>(p) + 0.5f;

    struct Case {
        u8 command;
        const char* first_call;  // of slot 0, nullptr: none
        // Commands 1 to 6 make one call per point, 2 slots * 8 points = 16, while command 7 makes
        // one per slot. Commands 0 and 9 make none but still print their "Mod" line.
        std::size_t calls;
    };
    const Case cases[] = {
        {0, nullptr, 0},        {1, "start 0.0 0", 16},    {2, "range 0.0 5", 16},
        {3, "restart 0.0", 16}, {4, "point 0.0 0", 16},    {5, "complete 0.0", 16},
        {6, "abort 0.0", 16},   {7, "expected 0 43 1", 2}, {9, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        io.clear();
        const std::string printed = command(c.command);
        EXPECT_EQ(io.size(), c.calls);
        if (c.first_call != nullptr) {
            ASSERT_FALSE(io.empty());
            EXPECT_EQ(io.front(), c.first_call);
        }
        const std::string line = " Cmd = " + std::to_string(c.command) + "\n";
        // Searching from position 0 means the output must begin with slot 0, printed as "Mod 1".
        EXPECT_EQ(printed.rfind("Mod 1" + line, 0), 0u) << printed;
        EXPECT_NE(printed.find("Mod 3" + line), std::string::npos) << printed;
        EXPECT_EQ(printed.find("Mod 2"), std::string::npos);
    }
    io.clear();
    EXPECT_NE(command(2).find("    Range = 5\n"), std::string::npos);
    const std::string points = command(4);
    EXPECT_NE(points.find("Mod 3 Cmd = 4\n    Cal point ch1 = 0.500000\n"), std::string::npos) << points;
    EXPECT_NE(points.find("    Cal point ch8 = 7.500000\n"), std::string::npos);
}

TEST_F(CalibrationTest, NoSlotSelectedPrintsAndCallsNothing) {
    // Fitted but not selected: cal_mod decides whether a slot takes part.
    ram()->module_fitted[0] = 10;
    EXPECT_EQ(command(1), "");
    EXPECT_TRUE(io.empty());
}

TEST_F(CalibrationTest, ASelectedSlotWithoutAnAi8IsLeftOut) {
    ram()->module_fitted[0] = 10;  // AI8-TC
    ram()->module_fitted[1] = 4;   // AO2, fitted since it was selected
    ram()->cal_mod[0] = 1;
    ram()->cal_mod[1] = 1;
    u8 answer = 0;
    EXPECT_EQ(command(6, &answer), "Mod 1 Cmd = 6\n");
    // One unsuitable slot makes the answer a refusal, yet the suitable slot still gets its eight
    // abort calls, 0.0 to 0.7.
    EXPECT_EQ(answer, EFFECT_REFUSED);
    EXPECT_EQ(io.size(), 8u);
    EXPECT_EQ(io.back(), "abort 0.7");
}

TEST_F(CalibrationTest, ProcessWordsGoToTheirSlotWhateverIsSelected) {
    // Rule 617 plus the slot number sends that slot's word, so slot 2 is rule 619. No slot is
    // selected here.
    ram()->write_process_word[2] = static_cast<i16>(258);
    EXPECT_EQ(write(619), kDone);
    // The field is signed but the hook takes a u16, so -1 arrives with the same bits as 65535.
    ram()->write_process_word[0] = static_cast<i16>(-1);
    write(617);
    EXPECT_EQ(io, (std::vector<std::string>{"word 2 258", "word 0 65535"}));
}

TEST_F(CalibrationTest, EnableSteriliserNeverSendsACalibrationCommand) {
    ram()->module_fitted[0] = 10;
    ram()->cal_mod[0] = 1;
    // A complete command is waiting for a selected, fitted slot, so a write of rule 601 that ran
    // calibration would show up in the recorded calls.
    ram()->cal_command = 1;
    nv()->enable_steriliser = 1;
    write(601);
    EXPECT_TRUE(io.empty());
}

}  // namespace
}  // namespace instrument_test
