// The generated descriptor tables of the instrument, read back by address: counts, the first and
// last item of every generated run, storage, limits, flags and the aliasing views.
#include <set>

#include "blockgen/classes.h"
#include "blockgen/qv_instrument.h"
#include "format/enum_text.h"
#include "instrument/string_params.h"
#include "instrument_fixture.h"
#include "model/registry.h"
#include "model/resolve.h"
#include "param/enums.h"
#include "param/param_access.h"
#include "testsupport/text16.h"

namespace instrument_test {
namespace {

// Parameter numbers here count from 1 while the address holds an index from 0, so at(4, 21)
// addresses index 20; number must not be 0. The instance is fixed at 0, as the class has one
// instance.
constexpr CISP at(u8 subclass, u8 number) { return make_cisp(qv_instrument_CLASS_ID, 0, subclass, number - 1); }

// Gives back a reference to what p.desc points at, not to the local p itself. An address that
// fails to resolve yields a static value-initialised descriptor, so callers can read fields
// without a null test.
const ParameterDescriptor& desc(CISP cisp) {
    static const ParameterDescriptor none{};
    ResolvedParam p{};
    return resolve_cisp(cisp, &p) ? *p.desc : none;
}

// Every parameter of the class, subclass by subclass.
template <typename F>
void for_each_param(F f) {
    // The bounds come from the tables themselves, so a subclass added there is visited without a
    // change here. The empty subclass 0 adds no call; k is an index from 0, not the number that
    // at() takes.
    for (u8 s = 0; s < GetMaxSubclasses(qv_instrument_CLASS_ID); ++s) {
        for (u8 k = 0; k < GetMaxParameters(make_cisp(qv_instrument_CLASS_ID, 0, s, 0)); ++k) {
            f(make_cisp(qv_instrument_CLASS_ID, 0, s, k));
        }
    }
}

using DescriptorTest = InstrumentTest;

// Sorts the bits by name into four groups, since the expected pair of texts depends on the name;
// the total at the end shows that the walk really reached them.
TEST_F(DescriptorTest, BitParametersShowNoAndYesSaveTheNamedExceptions) {
    // Every bit parameter of the instrument shows the global "No"/"Yes", except "DST" (Off/On), the
    // adjusted flags of the adjust views (their class's Unadjusted/Adjusted) and three action bits
    // without texts.
    const std::set<std::string> withoutTexts = {"Apply Security", "Apply Password", "Reset Login Timeout"};
    unsigned bits = 0;
    for_each_param([&](CISP cisp) {
        if (PA_Get_Type(cisp) != PT_BIT) return;
        ++bits;
        const std::string name = param_name(cisp);
        SCOPED_TRACE(name);
        const std::pair<std::string, std::string> texts{testsupport::narrow(PA_Get_Param_Enum_String(cisp, 0)),
                                                        testsupport::narrow(PA_Get_Param_Enum_String(cisp, 1))};
        using Texts = std::pair<std::string, std::string>;
        if (withoutTexts.count(name) != 0) {
            EXPECT_EQ(texts, Texts("<null>", "<null>"));
        } else if (name == "DST") {
            EXPECT_EQ(texts, Texts("Off", "On"));
        } else if (name.rfind("Point", 0) == 0) {
            // rfind with position 0 matches a prefix only, so "Point1_1" lands here while
            // "SelectPoint1_1 " goes on to No/Yes. "Point1_1Value" begins alike but is a float
            // with status, and the type test has already dropped it.
            EXPECT_EQ(texts, Texts("Unadjusted", "Adjusted"));
        } else {
            EXPECT_EQ(texts, Texts("No", "Yes"));
        }
    });
    EXPECT_EQ(bits, 499u);
}

// Compares subclass s with row s of the table, so the rows must stay in subclass order. The names
// serve just to label a failure.
TEST_F(DescriptorTest, SubclassesCountTheirParameters) {
    struct Sub {
        const char* name;
        u8 count;
        u16 rule;
    } const subs[] = {{"", 0, 0x8001},
                      {"Clock", 3, 0x8001},
                      {"Locale", 12, 0x8001},
                      {"Security", 28, 0x8007},
                      {"Info", 53, 0x8001},
                      {"Enb", 2, 0x8009},
                      {"Vis", 5, 0x8009},
                      {"Upgrade", 7, 0x8001},
                      {"Input Adjust", 219, 602},
                      {"Output Adjust", 93, 0x8001},
                      {"I/O Fitted", 32, 0x8001},
                      {"Batch", 1, 0x8001},
                      {"Input Adjust 1 to 8", 211, 603},
                      {"Input Adjust 9 to 16", 211, 604},
                      {"AI8 Calibration", 46, 616}};
    ASSERT_EQ(GetMaxSubclasses(qv_instrument_CLASS_ID), 15);
    unsigned total = 0;
    for (u8 s = 0; s < 15; ++s) {
        SCOPED_TRACE(subs[s].name);
        EXPECT_EQ(GetMaxParameters(make_cisp(qv_instrument_CLASS_ID, 0, s, 0)), subs[s].count);
        if (s != 0) {  // an empty subclass has no parameter to ask through
            EXPECT_EQ(GetSubClassAvail(make_cisp(qv_instrument_CLASS_ID, 0, s, 0)), subs[s].rule);
        }
        total += subs[s].count;
    }
    EXPECT_EQ(total, 923u);
}

// The name is compared in full, trailing blank included: the select bits of the input views end in
// a blank, those of subclass 9 don't. avail and alter are the numbers expected for the
// availability and alterability rules.
struct RunEnd {
    CISP cisp;
    const char* name;
    u8 type;
    u16 avail;
    u16 alter;
};

// Short names for numbers that recur in the table below; the longer runs are counted up by module
// and channel. With eight rules a module, the adjusted flag of module m, channel c has 36 + 8 x (m
// - 1) + (c - 1), so Point16_4 gives 36 + 120 + 3 = 159.
constexpr u16 G1 = 0x8001, G9 = 0x8009, NEVER = 0x8000;
// First and last item of every generated run (and a few single items around them).
const RunEnd kRunEnds[] = {
    {at(4, 21), "Mod 1 Process Word", PT_I16, G1, NEVER},
    {at(4, 36), "Mod 16 Process Word", PT_I16, G1, NEVER},
    {at(4, 37), "Mod 1 Software Version", PT_I16, G1, NEVER},  // major x 100 + minor, in full
    {at(4, 52), "Mod 16 Software Version", PT_I16, G1, NEVER},
    {at(4, 53), "Diagnostics Enabled", PT_BIT, G1, NEVER},
    {at(8, 1), "Point1_1", PT_BIT, 36, NEVER},
    {at(8, 64), "Point16_4", PT_BIT, 36 + 8 * 15 + 3, NEVER},
    {at(8, 67), "SelectPoint1_1 ", PT_BIT, 164, 164},
    {at(8, 130), "SelectPoint16_4 ", PT_BIT, 164 + 8 * 15 + 3, 164 + 8 * 15 + 3},
    {at(8, 131), "Start IP Adjust", PT_BIT, 294, 294},
    {at(8, 136), "Point1_1Value", PT_F32_STATUS, 306, NEVER},
    {at(8, 199), "Point16_4Value", PT_F32_STATUS, 306 + 8 * 15 + 3, NEVER},
    {at(8, 201), "Abort", PT_BIT, 440, 440},
    {at(8, 204), "IpAdjExpectedMod1", PT_U8, G9, NEVER},
    {at(8, 219), "IpAdjExpectedMod16", PT_U8, G9, NEVER},
    {at(12, 1), "Point1_1", PT_BIT, 36, NEVER},
    {at(12, 64), "Point8_8", PT_BIT, 36 + 63, NEVER},
    {at(12, 67), "SelectPoint1_1 ", PT_BIT, 164, 164},
    {at(12, 130), "SelectPoint8_8 ", PT_BIT, 164 + 63, 164 + 63},
    {at(12, 131), "Start IP Adjust", PT_BIT, 295, 295},
    {at(12, 132), "Low Target Value", PT_F32, 301, 301},
    {at(12, 136), "Point1_1Value", PT_F32_STATUS, 306, NEVER},
    {at(12, 199), "Point8_8Value", PT_F32_STATUS, 306 + 63, NEVER},
    {at(12, 200), "Remove IP Adjust", PT_BIT, 298, 298},
    {at(12, 211), "IpAdjExpectedMod8", PT_U8, G9, NEVER},
    {at(13, 1), "Point9_1", PT_BIT, 36 + 64, NEVER},
    {at(13, 64), "Point16_8", PT_BIT, 163, NEVER},
    {at(13, 67), "SelectPoint9_1 ", PT_BIT, 164 + 64, 164 + 64},
    {at(13, 130), "SelectPoint16_8 ", PT_BIT, 291, 291},
    {at(13, 135), "Confirm High", PT_BIT, 439, 439},
    {at(13, 136), "Point9_1Value", PT_F32_STATUS, 306 + 64, NEVER},
    {at(13, 199), "Point16_8Value", PT_F32_STATUS, 433, NEVER},
    {at(13, 201), "Abort", PT_BIT, 442, 442},
    {at(13, 204), "IpAdjExpectedMod9", PT_U8, G9, NEVER},
    {at(13, 211), "IpAdjExpectedMod16", PT_U8, G9, NEVER},
    {at(9, 1), "Point1_1", PT_BIT, 457, NEVER},
    {at(9, 32), "Point16_2", PT_BIT, 488, NEVER},
    {at(9, 35), "SelectPoint1_1", PT_BIT, 491, 523},
    {at(9, 66), "SelectPoint16_2", PT_BIT, 522, 554},
    {at(9, 67), "Start OP Adjust", PT_BIT, 555, 555},
    {at(9, 77), "OpAdjRefresh", PT_U8, G9, NEVER},
    {at(9, 78), "OpAdjExpectedMod1", PT_U8, G9, NEVER},
    {at(9, 93), "OpAdjExpectedMod16", PT_U8, G9, NEVER},
    {at(10, 1), "Module 1 Fitted", PT_U8, G1, NEVER},
    {at(10, 2), "Mod 1 Expected", PT_U8, G1, 572},
    {at(10, 31), "Module 16 Fitted", PT_U8, G1, NEVER},
    {at(10, 32), "Mod 16 Expected", PT_U8, G1, 587},
    {at(14, 1), "Cal Mod 1", PT_BIT, 605, G1},
    {at(14, 4), "Cal Mod 4", PT_BIT, 608, G1},
    {at(14, 6), "Cal Point1_1", PT_F32, 609, 614},
    {at(14, 37), "Cal Point4_8", PT_F32, 612, 614},
    {at(14, 38), "Cal Command", PT_U8, G1, 615},
    {at(14, 39), "Read Process Word Mod 1", PT_I16, 609, NEVER},
    {at(14, 46), "Write Process Word Mod 4", PT_I16, 612, 620},
    {at(1, 1), "Date", PT_STRING, G1, 0},
    {at(2, 1), "Language", PT_U8, G1, 456},
    {at(3, 1), "Default Config.", PT_BIT, 5, 5},
    {at(3, 28), "Generate Cert", PT_BIT, 8, 8},
    {at(4, 13), "UI IM ", PT_U8, G9, NEVER},
    {at(5, 1), "Wiring Mode", PT_U8, G9, 30},
    {at(6, 5), "", PT_U8, G9, 32},
    {at(7, 7), "Upgade File Copy Status", PT_U8, G1, NEVER},
    {at(11, 1), "Batch Scope", PT_U8, 600, 600},
};

// Subclass 8 shows four channels a module yet keeps the step of eight, in line with the
// eight-channel views: Point9_1 is 36 + 64 = 100 in subclass 13, and Point16_8 is 36 + 127 = 163.
// In subclass 9 the select bits have separate rules, from 491 for availability and from 523 for
// alterability, 32 apart.
TEST_F(DescriptorTest, RunsStartAndEndWhereTheyShould) {
    for (const RunEnd& r : kRunEnds) {
        // The address joins the trace because names repeat between views, as "Point1_1" does in
        // subclasses 8, 9 and 12.
        SCOPED_TRACE(param_name(r.cisp) + " / " + std::to_string(r.cisp));
        EXPECT_EQ(param_name(r.cisp), r.name);
        EXPECT_EQ(PA_Get_Type(r.cisp), r.type);
        EXPECT_EQ(GetParameterAvail(r.cisp), r.avail);
        EXPECT_EQ(GetParameterAlt(r.cisp), r.alter);
    }
}

TEST_F(DescriptorTest, EveryParameterResolvesAndRefusesWires) {
    unsigned seen = 0;
    for_each_param([&](CISP c) {
        SCOPED_TRACE(param_name(c));
        ++seen;
        const ParameterDescriptor& d = desc(c);
        EXPECT_TRUE(d.prohibit_wiring());
        EXPECT_NE(PA_Get_Value_Pointer(c), nullptr);
        EXPECT_NE(PA_Get_High_Limit(c), nullptr);
        if (d.type() != PT_STRING) {
            EXPECT_NE(PA_Get_Low_Limit(c), nullptr);
        }
        EXPECT_NE(d.low, REF_ASK_LIMITS);  // nothing asks the Limits entry
        EXPECT_NE(d.high, REF_ASK_LIMITS);
    });
    EXPECT_EQ(seen, 923u);
}

// Several addresses can share a record byte: expected modules 1 to 16 take offsets 411 to 426, and
// the adjust views point at the same bytes. In subclass 10 fitted and expected alternate, so
// module m's expected code is number 2m, and module 16 is number 32 at 411 + 15 = 426.
TEST_F(DescriptorTest, NonVolatileParametersSitAtTheirRecordOffsets) {
    struct Nv {
        CISP cisp;
        u16 offset;
    } const cases[] = {
        {at(4, 1), 30},    {at(2, 1), 74},   {at(2, 2), 75},   {at(2, 3), 76},    {at(2, 4), 77},     {at(2, 5), 80},
        {at(2, 6), 84},    {at(2, 7), 85},   {at(2, 8), 86},   {at(2, 9), 88},    {at(2, 10), 92},    {at(2, 11), 93},
        {at(2, 12), 94},   {at(3, 1), 391},  {at(3, 20), 400}, {at(6, 1), 404},   {at(6, 5), 408},    {at(10, 2), 411},
        {at(10, 32), 426}, {at(11, 1), 427}, {at(3, 26), 429}, {at(8, 204), 411}, {at(13, 211), 426}, {at(9, 93), 426},
    };
    for (const Nv& c : cases) {
        SCOPED_TRACE(param_name(c.cisp));
        EXPECT_TRUE(isNVol(c.cisp));
        EXPECT_EQ(PA_Get_Value_Pointer(c.cisp), nv_bytes() + c.offset);
    }
    // Counts parameters, not bytes: the views of the expected modules add 64 to the total but
    // cover just 16 bytes of the record, and 22 others bring it to 86.
    unsigned nv_params = 0;
    for_each_param([&](CISP c) { nv_params += isNVol(c) ? 1 : 0; });
    // Name, Locale 12, Default Config., Nonce, Steriliser, Vis 5, Batch Scope, and the expected module
    // bytes in four views (16 + 16 + 8 + 8 + 16).
    EXPECT_EQ(nv_params, 86u);
}

// A channel's number in a view is the first number of the run, plus module offset times channels
// per module, plus channel offset. Module 3 channel 2 is therefore 67 + 2 x 4 + 1 = 76 in subclass
// 8 and 67 + 2 x 8 + 1 = 84 in subclass 12. Equal pointers mean that both views work on the same
// storage.
TEST_F(DescriptorTest, ThreeInputViewsAliasOneChannel) {
    // Module 3 channel 2: subclass 8 (channels 1..4), subclass 12 (modules 1..8, channels 1..8).
    EXPECT_EQ(PA_Get_Value_Pointer(at(8, 67 + 2 * 4 + 1)), PA_Get_Value_Pointer(at(12, 67 + 2 * 8 + 1)));
    EXPECT_EQ(param_name(at(8, 67 + 2 * 4 + 1)), "SelectPoint3_2 ");
    EXPECT_EQ(param_name(at(12, 67 + 2 * 8 + 1)), "SelectPoint3_2 ");
    // Module 9 channel 4 in subclasses 8 and 13; its value and adjusted flag too.
    EXPECT_EQ(PA_Get_Value_Pointer(at(8, 67 + 8 * 4 + 3)), PA_Get_Value_Pointer(at(13, 67 + 3)));
    EXPECT_EQ(PA_Get_Value_Pointer(at(8, 136 + 8 * 4 + 3)), PA_Get_Value_Pointer(at(13, 136 + 3)));
    EXPECT_EQ(PA_Get_Value_Pointer(at(8, 1 + 8 * 4 + 3)), PA_Get_Value_Pointer(at(13, 1 + 3)));
    // Channel 5 exists only in the eight-channel views, in its own field.
    EXPECT_EQ(PA_Get_Value_Pointer(at(12, 1 + 4)), ram_bytes() + offsetof(qv_instrument_ram_t, ip_adjusted) + 4);
    // The shared action bytes and targets.
    for (u8 n : {131, 132, 133, 134, 135, 200, 201, 202, 203}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(PA_Get_Value_Pointer(at(8, n)), PA_Get_Value_Pointer(at(12, n)));
        EXPECT_EQ(PA_Get_Value_Pointer(at(8, n)), PA_Get_Value_Pointer(at(13, n)));
    }
    // Input values are float and status, eight bytes per channel.
    EXPECT_EQ(PA_Get_Value_Pointer(at(13, 199)) - PA_Get_Value_Pointer(at(12, 136)), 127 * 8);
}

// Collects what the tables mark and compares whole sets, so a password left unmasked and an
// ordinary parameter masked by mistake both fail. One of the seven, number 4 of subclass 7, lies
// outside the security subclass.
TEST_F(DescriptorTest, PasswordsAreMaskedAndNeverCloned) {
    const std::set<CISP> passwords = {at(3, 5), at(3, 8), at(3, 10), at(3, 16), at(3, 17), at(3, 18), at(7, 4)};
    std::set<CISP> masked;
    unsigned cloned = 0;
    for_each_param([&](CISP c) {
        if (PA_Get_Conf_Type(c) == 3) masked.insert(c);
        if (PA_Get_Prohibit_Cloning(c) == 0) ++cloned;
    });
    EXPECT_EQ(masked, passwords);
    for (CISP c : passwords) EXPECT_EQ(PA_Get_Prohibit_Cloning(c), 1) << param_name(c);
    // Locale 12, Security 5, Info 11, Upgrade 6, expected modules 16, Batch 1, process words 8.
    EXPECT_EQ(cloned, 59u);
}

TEST_F(DescriptorTest, AccessAndConfigurationTypes) {
    struct Flags {
        CISP cisp;
        u8 access;
        u8 conf;
    } const cases[] = {
        {at(2, 1), 0, 0},   {at(2, 2), 1, 0},  {at(3, 1), 1, 2},   {at(3, 2), 0, 0},  {at(3, 4), 3, 0},
        {at(3, 25), 0, 0},  {at(4, 6), 3, 0},  {at(5, 1), 0, 2},   {at(6, 1), 3, 0},  {at(7, 6), 0, 2},
        {at(8, 100), 3, 0}, {at(9, 50), 3, 0}, {at(14, 20), 0, 0}, {at(10, 2), 1, 0},
    };
    for (const Flags& c : cases) {
        SCOPED_TRACE(param_name(c.cisp));
        EXPECT_EQ(desc(c.cisp).write_access(), c.access);
        EXPECT_EQ(PA_Get_Conf_Type(c.cisp), c.conf);
    }
}

// Which member of v to read follows the parameter's type: i32v for times in milliseconds, byte for
// a one-byte code.
TEST_F(DescriptorTest, LimitsAndEnumerations) {
    ParamValue v;
    get_parameter_ul(at(1, 2), &v);
    // This is 24 x 3600 x 1000 - 1, the last millisecond of a day; the limit of number 5 in
    // subclass 2 below is 86399000, the last whole second, 23:59:59.
    EXPECT_EQ(v.i32v, 86399999);
    get_parameter_ul(at(2, 5), &v);
    EXPECT_EQ(v.i32v, 86399000);
    get_parameter_ul(at(10, 2), &v);
    EXPECT_EQ(v.byte, 13);  // AI8-FMA may be configured
    get_parameter_ul(at(2, 3), &v);
    EXPECT_EQ(v.byte, 32);
    EXPECT_EQ(*PA_Get_High_Limit(at(3, 16)), 201);
    EXPECT_EQ(*PA_Get_High_Limit(at(7, 2)), 18);
    EXPECT_EQ(*PA_Get_High_Limit(at(4, 9)), 6);

    // The literal is split because a hex escape takes every hex digit that follows, and the "a" of
    // "ais" would be read as part of it.
    EXPECT_EQ(enum_text(at(2, 1), 2),
              "Fran\xE7"
              "ais");
    // A code one past the last language has no entry and gives this marker text.
    EXPECT_EQ(enum_text(at(2, 1), 3), "<not listed>");
    EXPECT_EQ(enum_text(at(2, 3), 13), "GMT");
    EXPECT_EQ(enum_text(at(2, 3), 32), "GMT+13:00");
    EXPECT_EQ(ui_get_num_enums(at(2, 3)), 33);
    EXPECT_EQ(enum_text(at(2, 10), 5), "Second To Last");
    EXPECT_EQ(enum_text(at(10, 2), 13), "AI8-FMA");
    EXPECT_EQ(enum_text(at(4, 8), 1), "fenlodax");
    EXPECT_EQ(enum_text(at(9, 68), 3), "20mA");
    EXPECT_EQ(enum_text(at(14, 5), 9), "5000ohms verify");
    EXPECT_EQ(enum_text(at(14, 38), 7), "Set Fast Modules");
    EXPECT_EQ(enum_text(at(1, 3), 1), "On");
    // The adjusted flags show the class's enumeration 9.
    EXPECT_EQ(GetParameterEnumRef(at(8, 1)), 9);
    EXPECT_EQ(enum_text(at(9, 32), 1), "Adjusted");

    // Vis k holds one bit per shown instance.
    EXPECT_TRUE(isBitField(at(6, 1)));
    EXPECT_EQ(ui_get_num_fields(at(6, 1)), 4);
    EXPECT_EQ(ui_get_num_fields(at(6, 2)), 8);
    EXPECT_EQ(ui_get_num_fields(at(6, 3)), 1);
}

// These limits are read from RAM when asked: max_im caps the mode, wiring_mode[1] is the upper and
// wiring_mode[2] the lower limit of the wiring mode. The unequal 4 and 1 would expose the two
// being swapped.
TEST_F(DescriptorTest, ModeAndWiringLimitsFollowRamFields) {
    ram()->max_im = 2;
    ParamValue v;
    get_parameter_ul(at(4, 6), &v);
    EXPECT_EQ(v.byte, 2);
    ram()->wiring_mode[1] = 4;
    ram()->wiring_mode[2] = 1;
    get_parameter_ul(at(5, 1), &v);
    EXPECT_EQ(v.byte, 4);
    get_parameter_ll(at(5, 1), &v);
    EXPECT_EQ(v.byte, 1);
}

// The subclass table is compared as indexes from 0, the security table as numbers from 1, hence
// the - 1: its first entry 2 stands for index 1.
TEST_F(DescriptorTest, DisplayOrders) {
    const ClassInfo* info = cl[CL_qv_instrument].info;
    const u8 subclass_order[] = {0, 1, 2, 5, 4, 7, 3, 6, 10, 11, 12, 8, 13, 14, 9};
    for (u8 k = 0; k < 15; ++k) EXPECT_EQ(info->ui_subclass_order[k], subclass_order[k]);
    const u8 security[] = {2, 3, 13, 1, 24, 19, 28, 25, 4,  5,  16, 6,  15, 21,
                           7, 8, 17, 9, 10, 18, 11, 12, 22, 14, 20, 23, 26, 27};
    for (u8 k = 0; k < 28; ++k) EXPECT_EQ(info->subclasses[3].display_order[k], security[k] - 1);
    const u8* info_order = info->subclasses[4].display_order;
    EXPECT_EQ(info_order[0], 0);
    EXPECT_EQ(info_order[12], 11);
    // Index 52 is the last of 53 items but is shown at place 20, which pushes later ones back by
    // one: place 21 holds 20 and place 52 holds 51.
    EXPECT_EQ(info_order[20], 52);  // Diagnostics Enabled after Factory Comms Enabled
    EXPECT_EQ(info_order[21], 20);
    EXPECT_EQ(info_order[52], 51);
    // Subclass 8 has no order table at all, so code that reads display_order has to allow for
    // null.
    EXPECT_EQ(info->subclasses[8].display_order, nullptr);
}

TEST_F(DescriptorTest, StringParameterListHoldsEveryText) {
    std::set<CISP> listed;
    const CISP* p = qv_instrument_string_params;
    for (; *p != CISP_NONE; ++p) listed.insert(*p);
    // p stands on the CISP_NONE terminator after the loop, so the difference is the number of
    // entries; it also counts a duplicate, which the set would merge.
    EXPECT_EQ(p - qv_instrument_string_params, 18);
    std::set<CISP> texts;
    for_each_param([&](CISP c) {
        if (PA_Get_Type(c) == PT_STRING) texts.insert(c);
    });
    EXPECT_EQ(listed, texts);
}

TEST_F(DescriptorTest, ClassFacts) {
    const ClassInfo* info = cl[CL_qv_instrument].info;
    EXPECT_EQ(cl[CL_qv_instrument].max_instances, 1);
    EXPECT_EQ(info->ram_bytes, 4820);
    EXPECT_EQ(info->nv_bytes, 432);
    EXPECT_EQ(info->enum_count, 16);
    EXPECT_NE(info->execute, nullptr);
    EXPECT_NE(info->cold_start, nullptr);
    EXPECT_NE(info->avail_alt, nullptr);
    EXPECT_NE(info->effects, nullptr);
    // Fatal when null, because the next line calls through this pointer.
    ASSERT_NE(info->limits, nullptr);
    EXPECT_EQ(load_be<u16>(info->limits(at(1, 1), 1)), 0xFFFF);
    EXPECT_EQ(GetProhibitWiring(at(8, 1), true), true);
}

}  // namespace
}  // namespace instrument_test
