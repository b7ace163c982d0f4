// The I/O module block layer: adoption of fitted modules, kinds and their points, pulled modules
// and a short backplane, the limit checks, default colours, audit texts and rights.
#include "io_blocks/io_module.h"

#include <gtest/gtest.h>

#include "access/connection.h"
#include "access/rights.h"
#include "format/display_format.h"
#include "format/param_text.h"
#include "io_blocks_fixture.h"
#include "io_spi/io_functions.h"
#include "testsupport/granted_user.h"

namespace {

using iobtest::IoBlocksTest;
using iobtest::kConfigStart;

const QioSystem* const sys = &Q5810IOSystem_16w;

TEST_F(IoBlocksTest, AnEmptyConfigurationAdoptsTheFittedModule) {
    start("[slot_0]\nident = 64\nversion = 203\n", {1});
    runSlot(0, kConfigStart);
    for (u8 p = 0; p < 2; ++p) {
        SCOPED_TRACE(int{p});
        EXPECT_EQ(nv(0, p)->module_expected, 1) << "AI2 adopted";
        EXPECT_EQ(text(nv(0, p)->descriptor), "Point 1." + std::to_string(p + 1)) << "cold-started";
        EXPECT_EQ(ram(0, p)->ip_type_high, 11);
        EXPECT_EQ(ram(0, p)->last_point, 1);
        EXPECT_EQ(ram(0, p)->instance_word, 0x8E00 + p);
        EXPECT_EQ(ram(0, p)->mismatch, 0);
        EXPECT_EQ(ram(0, p)->pv_status, 5) << "the analogue input pushes its configuration: Ranging";
        EXPECT_EQ(qioQ5100AIPointConfig(0, p)->inputType, QIO_AI_MILLIVOLTS) << "the cold start's mV 0..10";
    }
    EXPECT_EQ(qioQ5100ModuleGetExpectedType(sys, 0), QIO_MODULE_AI2);
    EXPECT_EQ(io_module_get_number_of_instances(0x8E), 2);
    EXPECT_EQ(io_module_missing_or_faulty(0), 0);

    // A later cycle changes nothing: the descriptor a user gave stays.
    ioWriteText(nv(0, 0)->descriptor, 21, "Furnace");
    runSlot(0);
    EXPECT_EQ(text(nv(0, 0)->descriptor), "Furnace");
}

// What each module kind gives its slot's points (the AI8-RT has 4 points although named 8).
TEST_F(IoBlocksTest, KindsGivePointCountsAndInputTypeLimits) {
    start("");
    struct Case {
        u8 kind;
        u8 instances, lastPoint, typeHigh;
        QioModuleType expected;
    };
    const Case cases[] = {
        {0, 1, 0, 0, QIO_MODULE_NONE},    {1, 2, 1, 11, QIO_MODULE_AI2},    {2, 3, 2, 1, QIO_MODULE_AI3},
        {3, 4, 3, 3, QIO_MODULE_AI4},     {4, 2, 1, 0, QIO_MODULE_AO2},     {5, 8, 7, 0, QIO_MODULE_RLY8},
        {6, 16, 15, 0, QIO_MODULE_DI16},  {7, 0, 0, 0, QIO_MODULE_NONE},    {9, 0, 0, 0, QIO_MODULE_NONE},
        {10, 8, 7, 3, QIO_MODULE_AI8_TC}, {12, 4, 3, 9, QIO_MODULE_AI8_RT}, {13, 8, 7, 1, QIO_MODULE_AI8_FMA},
        {14, 0, 0, 0, QIO_MODULE_NONE},   {255, 0, 0, 0, QIO_MODULE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.kind});
        instrument_nv()->mod_expected[1] = c.kind;
        EXPECT_EQ(io_module_get_number_of_instances(0x8F), c.instances);
        nv(1, 0)->module_expected = c.kind;
        ram(1, 0)->module = 1;
        io_module_Initialise(ram(1, 0), nv(1, 0));
        EXPECT_EQ(ram(1, 0)->last_point, c.lastPoint);
        EXPECT_EQ(ram(1, 0)->ip_type_high, c.typeHigh);
        EXPECT_EQ(qioQ5100ModuleGetExpectedType(sys, 1), c.expected);
    }
    EXPECT_EQ(io_module_get_number_of_instances(0x8D), 0) << "not an I/O module class";
    EXPECT_EQ(io_module_get_number_of_instances(0x9E), 0);
}

TEST_F(IoBlocksTest, AnAi8RtSlotRunsFourPoints) {
    start("[slot_0]\nident = 72\nversion = 200\n", {12});
    runSlot(0, kConfigStart);
    EXPECT_EQ(nv(0, 3)->module_expected, 12);
    EXPECT_EQ(ram(0, 3)->last_point, 3);
    EXPECT_EQ(ram(0, 0)->ip_type_high, 9) << "the RT input types";
    EXPECT_EQ(io_module_get_number_of_instances(0x8E), 4);
}

// A module pulled from a slot still expected: the points keep their kind and report the fault.
TEST_F(IoBlocksTest, APulledModuleKeepsItsKindAndIsMissing) {
    start("", {6});
    for (u8 p = 0; p < 16; ++p) nv(0, p)->module_expected = 6;
    runSlot(0, kConfigStart);
    runSlot(0);
    EXPECT_EQ(nv(0, 0)->module_expected, 6);
    EXPECT_EQ(ram(0, 0)->mismatch, 1);
    EXPECT_EQ(io_module_missing_or_faulty(0), 1);
    EXPECT_EQ(io_module_missing_or_faulty(16), 0);
    EXPECT_EQ(ram(0, 15)->pv, IO_PV_FAILED);
    EXPECT_EQ(ram(0, 15)->pv_status, IO_PV_HW_ERROR);
}

// A backplane that ends below the slot forces "Module Expected" to 0: no functions, no value.
TEST_F(IoBlocksTest, ASlotBeyondTheBackplaneExpectsNothing) {
    start("", {0, 0, 6}, 2);
    nv(2, 0)->module_expected = 6;
    run(2, 0, kConfigStart);
    run(2, 0);
    EXPECT_EQ(nv(2, 0)->module_expected, 0);
    EXPECT_EQ(ram(2, 0)->mismatch, 0);
    EXPECT_EQ(ram(2, 0)->beyond_backplane, 1);
    EXPECT_EQ(ram(2, 0)->function_set, IO_SET_NONE);
    EXPECT_EQ(ram(2, 0)->pv, 0.0f);
    EXPECT_EQ(ram(2, 0)->pv_status, IO_PV_NO_DATA);
}

TEST_F(IoBlocksTest, SensorBreakResponseLimitsByKindTypeAndPoint) {
    start("");
    struct Case {
        u8 kind, type, point, response;
        u8 low, high, after;
    };
    const Case cases[] = {
        {1, 1, 0, 2, 0, 1, 0},    // AI2 mA: None or Drive Low; Drive High is taken back
        {1, 4, 0, 1, 0, 0, 0},    // HiZmV: None only
        {1, 6, 0, 0, 2, 2, 2},    // RTD: Drive High only
        {10, 10, 0, 0, 2, 2, 2},  // AI8 potentiometer
        {1, 2, 1, 1, 0, 2, 1},    // thermocouple: any
        {2, 1, 0, 1, 0, 1, 1},    // AI3 mA
        {3, 2, 1, 0, 2, 2, 2},    // AI4 thermocouple, odd point: Drive High only
        {3, 3, 0, 0, 0, 2, 0},    // AI4 mV, even point: any
        {3, 1, 1, 2, 0, 1, 0},    // AI4 mA
        {6, 2, 0, 2, 0, 0, 0},    // DI16: none at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << " type " << int{c.type} << " point "
                                        << int{c.point});
        nv(0, c.point)->module_expected = c.kind;
        nv(0, c.point)->type_in = c.type;
        nv(0, c.point)->sensor_brk = c.response;
        ram(0, c.point)->point = c.point;
        io_module_set_ai_sensor_brk_rsp_limits(ram(0, c.point), nv(0, c.point));
        EXPECT_EQ(ram(0, c.point)->brk_lo, c.low);
        EXPECT_EQ(ram(0, c.point)->brk_hi, c.high);
        EXPECT_EQ(nv(0, c.point)->sensor_brk, c.after);
    }
}

TEST_F(IoBlocksTest, SpanAndZoneChecks) {
    start("");
    struct Span {
        u8 scale;
        f32 low, high, lowAfter, highAfter;
    };
    const Span spans[] = {
        {2, 0.0f, 0.0f, 1.0f, 2.0f}, {2, -5.0f, 50.0f, 5.0f, 50.0f}, {2, 3.0f, -1.0f, 3.0f, 4.0f},
        {2, 3.0f, 9.0f, 3.0f, 9.0f}, {1, 0.0f, 0.0f, 0.0f, 0.0f},  // linear scales are left alone
    };
    IoNv* n = nv(0, 0);
    for (const Span& c : spans) {
        SCOPED_TRACE(testing::Message() << "scale " << int{c.scale} << " " << c.low << ".." << c.high);
        n->scale_type = c.scale;
        n->span_low_a = c.low;
        n->span_high_a = c.high;
        n->span_low_b = c.low;
        n->span_high_b = c.high;
        IO_Module_Check_Span(n, 0);
        EXPECT_EQ(n->span_low_a, c.lowAfter);
        EXPECT_EQ(n->span_high_a, c.highAfter);
        EXPECT_EQ(n->span_low_b, c.lowAfter);
        EXPECT_EQ(n->span_high_b, c.highAfter);
    }
    struct Zone {
        f32 low, high, lowAfter, highAfter;
    };
    const Zone zones[] = {{100.0f, 100.0f, 99.0f, 100.0f},
                          {50.0f, 20.0f, 50.0f, 51.0f},
                          {99.0f, 99.0f, 99.0f, 100.0f},
                          {99.5f, 10.0f, 98.5f, 99.5f},
                          {10.0f, 20.0f, 10.0f, 20.0f}};
    for (const Zone& c : zones) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
        n->zone_low_a = c.low;
        n->zone_high_a = c.high;
        n->zone_low_b = 0.0f;
        n->zone_high_b = 100.0f;
        IO_Module_Check_Zone(n, 0);
        EXPECT_EQ(n->zone_low_a, c.lowAfter);
        EXPECT_EQ(n->zone_high_a, c.highAfter);
        EXPECT_EQ(n->zone_low_b, 0.0f) << "zone B was in order";
    }
}

// Channel n of the instrument gets colour n mod 44 at a cold start.
TEST_F(IoBlocksTest, DefaultColoursWrapAfter44Channels) {
    start("");
    struct Case {
        u8 slot, point, colour;
    };
    for (const Case c : {Case{0, 0, 0}, Case{2, 11, 43}, Case{2, 12, 0}, Case{15, 15, 255 % 44}}) {
        SCOPED_TRACE(testing::Message() << int{c.slot} << "." << int{c.point});
        const ClassInfo* info = class_info(static_cast<u8>(iobtest::kClass1 + c.slot));
        info->cold_start(0, reinterpret_cast<u8*>(ram(c.slot, c.point)), reinterpret_cast<u8*>(nv(c.slot, c.point)),
                         c.point);
        EXPECT_EQ(nv(c.slot, c.point)->colour_a, c.colour);
        EXPECT_EQ(nv(c.slot, c.point)->colour_b, c.colour);
        EXPECT_EQ(text(nv(c.slot, c.point)->descriptor),
                  "Point " + std::to_string(c.slot + 1) + "." + std::to_string(c.point + 1));
        EXPECT_EQ(nv(c.slot, c.point)->zone_high_a, 100.0f);
        EXPECT_EQ(nv(c.slot, c.point)->major_div, 10);
    }
}

// A point's PV is shown with the point's own Resolution, in every slot: the display, message texts
// and the scaled Modbus registers take their decimals from it.
TEST_F(IoBlocksTest, PvIsShownWithThePointsOwnResolution) {
    start("");
    struct Case {
        u8 slot, point, resolution;
        const char* text;
    };
    for (const Case c : {Case{0, 0, 1, "42.5"}, Case{0, 0, 2, "42.50"}, Case{0, 1, 0, "42"}, Case{4, 2, 3, "42.500"},
                         Case{15, 15, 1, "42.5"}}) {
        SCOPED_TRACE(testing::Message() << int{c.slot} << "." << int{c.point});
        for (u8 m = 0; m < IO_MODULE_SLOTS; ++m) {
            for (u8 p = 0; p < 16; ++p) nv(m, p)->resolution = 6;
        }
        nv(c.slot, c.point)->resolution = c.resolution;
        const CISP pv = cisp_with_instance(
            (io_module_param::S1_PV & 0x00FFFFFFu) | static_cast<CISP>(iobtest::kClass1 + c.slot) << 24, c.point);
        u8 decimals = 0xFF;
        PA_Get_Display_Format(pv, &decimals, nullptr, nullptr);
        EXPECT_EQ(decimals, c.resolution);
        ParamValue value;
        value.f32v = 42.5f;
        EXPECT_EQ(text(ui_format_param(pv, value, nullptr, true)), c.text);
    }
}

TEST(IoAdjustAudit, TextsNameTheUserTheActionAndThePoint) {
    struct Case {
        bool input;
        u8 mode;
        const char* text;  // null: no message
    };
    const Case cases[] = {
        {true, 1, "Admin, Adjusting Point1_3"},
        {true, 4, "Admin, Adjust Operation Complete Point1_3"},
        {true, 5, "Admin, Abort Adjust"},
        {true, 6, "Admin, Removing Adjust from Point1_3"},
        {true, 2, nullptr},
        {true, 3, nullptr},
        {false, 1, "Admin, Adjusting Point1_3"},
        {false, 3, "Admin, Adjust Operation Complete Point1_3"},
        {false, 4, "Admin, Removing Adjust from Point1_3"},
        {false, 5, "Admin, Abort Adjust"},
        {false, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.input ? "input " : "output ") << int{c.mode});
        char16be out[kIoAuditTextCapacity] = {};
        const bool written = ioAdjustAuditText(c.input ? ioInputAdjustSteps() : ioOutputAdjustSteps(), kIoAuditSteps,
                                               "Admin", 0, 2, c.mode, out);
        EXPECT_EQ(written, c.text != nullptr);
        if (c.text != nullptr) EXPECT_EQ(iobtest::narrow(out), c.text);
    }
}

// The adjust commands reach only points of their own kind: an input command never drives an
// output to its preset.
TEST_F(IoBlocksTest, AdjustCommandsReachOnlyTheirKindOfPoint) {
    start("[slot_0]\nident = 64\nversion = 200\n[slot_1]\nident = 80\nversion = 200\n", {1, 4});
    runSlot(0, kConfigStart);
    runSlot(1, kConfigStart);
    io_module_ai_set_input_adjust_mode(1, 0, 1, 0);
    EXPECT_EQ(ram(1, 0)->adjust_command, 0) << "an AO2 point takes no input command";
    io_module_ao_set_output_adjust_mode(0, 0, 1, 0);
    EXPECT_EQ(ram(0, 0)->adjust_command, 0) << "an AI2 point takes no output command";
    io_module_ao_set_output_adjust_mode(1, 2, 1, 0);
    EXPECT_EQ(ram(1, 2)->adjust_command, 0) << "beyond the AO2's two outputs";
    io_module_ao_set_output_adjust_mode(1, 1, 1, 0);
    EXPECT_EQ(ram(1, 1)->adjust_command, 1);
    io_module_ai_set_input_adjust_mode(0, 1, 4, 0);
    EXPECT_EQ(ram(0, 1)->adjust_command, 4);
    io_module_ai_set_input_adjust_mode(16, 0, 1, 0);  // no such slot: nothing happens
    f32 value = 1.0f;
    u8 status = 0;
    io_module_ai_get_pv(16, 0, &value, &status);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(status, IO_PV_NO_DATA);
    EXPECT_EQ(io_module_point_is_output_Volts(16, 0), 1);
}

// Rules over a connection that writes need the user's right: Full Configuration, or Edit Output
// Channel Default for the fallback value; the wired inputs need none.
TEST_F(IoBlocksTest, RulesAskTheWritingConnectionsUserForTheRight) {
    start("[slot_0]\nident = 80\nversion = 200\n", {4});
    runSlot(0, kConfigStart);
    testsupport::GrantedUser user;
    constexpr u8 kConn = testsupport::GrantedUser::kConn;
    struct Case {
        u16 rule;
        bool writing;
        u8 right;
        u8 answer;
    };
    const Case cases[] = {
        {43, false, 0, 1},  // reading needs no right
        {43, true, 0, 0},  {43, true, 8, 1}, {43, true, 13, 0}, {44, true, 8, 0}, {44, true, 13, 1},
        {45, true, 13, 1}, {3, true, 0, 1},  {4, true, 0, 1},  // the wired input and its status: live values
        {9, true, 8, 0},                                       // not an AO2 rule: no, whatever the right
        {56, true, 0, 1},                                      // divisions of a linear scale
    };
    nv(0, 0)->scale_type = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << (c.writing ? " writing" : " reading") << " right "
                                        << int{c.right});
        user.grant(c.right);
        connectionSetWriting(kConn, c.writing);
        EXPECT_EQ(io_module_AvailAlt(c.rule, ram(0, 0), nv(0, 0), 0, kConn), c.answer);
    }
}

}  // namespace
