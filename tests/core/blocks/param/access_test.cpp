// Resolution, descriptor fields, the four reference forms and reads.
#include <iterator>
#include <tuple>
#include <vector>

#include "base/be.h"
#include "fixture_class.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"

namespace fx {
namespace {

using AccessTest = ParamTest;

// Every row is asked twice, through PA_InvalidParameter and through the value pointer, and both
// must agree. An invalid address must also get a harmless answer from each getter checked here: no
// type, no limit, wiring prohibited, value 0.
TEST_F(AccessTest, CispValidityTable) {
    struct Case {
        CISP cisp;
        bool valid;
    } cases[] = {
        {at(0, 0, BIT3), true},
        {at(9, 2, 5), true},            // last instance, last repeated parameter
        {at(10, 0, 0), false},          // instance == maximum
        {at(0, 3, 0), false},           // subclass == count
        {at(0, 0, SIGNED + 1), false},  // parameter == count
        {at(0xFF, 0xFF, 0xFF), false},
        {make_cisp(0x01, 0, 0, 0), false},  // no such class
        {make_cisp(0xEC, 0, 0, 0), false},  // a class without subclasses
        {make_cisp(0xE8, 0, 0, 0), false},  // empty subclass 0
        {CISP_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cisp);
        EXPECT_EQ(PA_InvalidParameter(c.cisp), !c.valid);
        EXPECT_EQ(PA_Get_Value_Pointer(c.cisp) != nullptr, c.valid);
        if (!c.valid) {
            EXPECT_EQ(PA_Get_Type(c.cisp), PARAM_TYPE_NONE);
            EXPECT_EQ(PA_Get_Low_Limit(c.cisp), nullptr);
            // The refusal holds even with false, the argument under which the configuration-only
            // ENUM may be wired.
            EXPECT_TRUE(GetProhibitWiring(c.cisp, false));
            EXPECT_EQ(PA_Get_Value(c.cisp), 0.0f);
        }
    }
}

// The expected numbers are those of the fixture's data file, so a change there has to be repeated
// here.
TEST_F(AccessTest, DescriptorFieldsComeFromTheDataFile) {
    EXPECT_EQ(GetMaxSubclasses(kClass), 3);
    EXPECT_EQ(GetMaxParameters(at(0, 2, 0)), 6);
    EXPECT_EQ(PA_Get_Type(at(0, 0, FLOATS)), PT_F32_STATUS);
    EXPECT_EQ(Get_Number_Format(at(0, 0, BIT3)), 3);
    EXPECT_EQ(PA_Get_Temp_Type(at(0, 0, MASK6)), 1);
    EXPECT_EQ(PA_Get_Conf_Type(at(0, 1, PASSWORD)), 3);
    EXPECT_TRUE(ConfigParameterOnly(at(0, 0, ENUM)));
    EXPECT_TRUE(CanWriteInOper(at(0, 0, BYTE)));
    EXPECT_TRUE(isNVol(at(0, 0, NAME)));
    EXPECT_FALSE(isNVol(at(0, 0, BYTE)));
    // A negative reference leads to a shared enumeration: for this parameter -8 ends at
    // GlobalsEnums[7], which the enumeration tests check.
    EXPECT_EQ(GetParameterEnumRef(at(0, 0, BIT3)), -8);
    EXPECT_EQ(GetParameterEnumRef(at(0, 0, BYTE)), ENUM_NONE);
    EXPECT_EQ(GetParameterAlt(at(0, 0, BYTE)), kRuleByte);
    EXPECT_EQ(GetSubClassAvail(at(0, 1, 0)), kRuleSubclassRules);
    // A plain value such as BYTE counts as one field, not as none.
    EXPECT_EQ(ui_get_num_fields(at(0, 0, FIELD3)), 3);
    EXPECT_EQ(ui_get_num_fields(at(0, 0, BYTE)), 1);
}

// RAM of the instances lies back to back, so instance 2 starts two whole slices after instance 0.
// NV values live in the mirror instead, again with one slice per instance.
TEST_F(AccessTest, EveryInstanceHasItsOwnSlice) {
    u8* first = PA_Get_Value_Pointer(at(0, 0, BYTE));
    u8* third = PA_Get_Value_Pointer(at(2, 0, BYTE));
    EXPECT_EQ(third - first, 2 * fixture_class_RAM_BYTES);
    u8* nv = PA_Get_Value_Pointer(at(1, 0, NAME));
    EXPECT_EQ(nv, exe_get_nv_data(make_block_key(kClass, 1)));
    EXPECT_GE(nv, g_nv_mirror);
    EXPECT_LT(nv, g_nv_mirror + NV_MIRROR_BYTES);
    // Parameter 4 is 1 * 3 + 1, the second member of the second group of three. Its offset is
    // therefore 50 for the subclass, 3 for the whole group before it and 1 for the member before
    // it, 54 in all.
    EXPECT_EQ(PA_Get_Value_Pointer(at(1, 2, 4)), exe_get_RAM_data(make_block_key(kClass, 1)) + 50 + 3 + 1);
}

// Each limit arrives in the ParamValue member that fits the parameter's type, so the test has to
// read byte, f32v or i32v accordingly.
TEST_F(AccessTest, LimitsFollowEveryReferenceForm) {
    ParamValue lo, hi;
    get_parameter_ul(at(0, 0, BYTE), &hi);  // class constant by name
    EXPECT_EQ(hi.byte, 100);
    get_parameter_ll(at(0, 0, FLOAT), &lo);  // literal -> class constant
    get_parameter_ul(at(0, 0, FLOAT), &hi);  // shared constant
    EXPECT_EQ(lo.f32v, -1000.0f);
    EXPECT_EQ(hi.f32v, 1000.0f);
    get_parameter_ul(at(0, 0, FLOATS), &hi);
    EXPECT_EQ(hi.f32v, 3.4028234663852886e38f);
    // The low limit is -5 by default, so -77 can only come from asking the class's Limits entry
    // during the call. The high limit keeps its default of 5.
    world().long_low = -77;
    get_parameter_ll(at(0, 0, LONG), &lo);  // the class's Limits entry
    get_parameter_ul(at(0, 0, LONG), &hi);
    EXPECT_EQ(lo.i32v, -77);
    EXPECT_EQ(hi.i32v, 5);
    EXPECT_EQ(*PA_Get_High_Limit(at(0, 0, NAME)), 11);  // text buffer length
}

TEST_F(AccessTest, BitParameterReadsAsItsMaskedBit) {
    *PA_Get_Value_Pointer(at(0, 0, BIT3)) = 0x08 | 0x01;
    // Bit 0 was set as well, to show that a neighbour in the same byte does not leak in. The bit
    // is read in its place: 8, not 1.
    EXPECT_EQ(PA_Get_Value(at(0, 0, BIT3)), 8.0f);
    ParamValue v;
    EXPECT_EQ(get_parameter_value(at(0, 0, BIT3), &v), PT_BIT);
    EXPECT_EQ(v.byte, 8);
}

// Values are stored straight into block data with store_be, past the write path, so only the
// decoding of the reads is tested.
TEST_F(AccessTest, ValuesAreBigEndianInBlockData) {
    store_be<i16>(PA_Get_Value_Pointer(at(0, 0, SHORT)), -42);
    store_be<f32>(PA_Get_Value_Pointer(at(0, 0, FLOATS)), 2.5f);
    // The status is the byte right after the four bytes of the float.
    PA_Get_Value_Pointer(at(0, 0, FLOATS))[4] = 3;
    store_be<i32>(PA_Get_Value_Pointer(at(0, 0, TIME)), 90000);
    *PA_Get_Value_Pointer(at(0, 0, EDGE)) = 0x03;
    EXPECT_EQ(PA_Get_Value(at(0, 0, SHORT)), -42.0f);
    EXPECT_EQ(PA_Get_Value(at(0, 0, FLOATS)), 2.5f);
    // A time is read as its raw count of milliseconds; only the conversion of written values turns
    // it into seconds.
    EXPECT_EQ(PA_Get_Value(at(0, 0, TIME)), 90000.0f);
    // Only bit 0 of an edge value counts, so 0x03 reads as 1.
    EXPECT_EQ(PA_Get_Value(at(0, 0, EDGE)), 1.0f);
    ParamValue v;
    get_parameter_value(at(0, 0, FLOATS), &v);
    EXPECT_EQ(v.status, 3);
}

// Reads answer each address from its own storage, whatever addresses were read before: the
// fixture's addresses outnumber the remembered resolutions, so many share a slot, and the addresses
// that name nothing are read in between.
TEST_F(AccessTest, EveryReadAnswersItsOwnAddressWhateverWasReadBefore) {
    std::vector<CISP> valid;
    for (u8 inst = 0; inst < 10; ++inst) {
        for (u8 sub = 0; sub < GetMaxSubclasses(kClass); ++sub) {
            for (u8 par = 0; par < GetMaxParameters(at(inst, sub, 0)); ++par) valid.push_back(at(inst, sub, par));
        }
    }
    // Slots are shared only if there are more addresses than remembered resolutions, so the test
    // stops here if the fixture becomes too small to show anything.
    ASSERT_GT(valid.size(), 128u);
    u8 pattern = 1;
    for (CISP c : valid) {
        u8* storage = PA_Get_Value_Pointer(c);
        if (storage == nullptr) continue;  // a value held in the class's constants
        storage[0] = pattern;
        // The cast wraps at 256, giving 1, 10, 73, 2 and so on, so that neighbouring addresses
        // hold different bytes and an answer from the wrong one shows up.
        pattern = static_cast<u8>(pattern * 7 + 3);
    }
    const CISP nothing[] = {at(10, 0, 0), at(0, 3, 0), at(0, 0, SIGNED + 1), CISP_NONE};
    // The expected value is decoded straight from the address's storage with its type and number
    // format, then compared with what the ordinary read returns.
    const auto expect_own_value = [](CISP c) {
        SCOPED_TRACE(testing::Message() << std::hex << c);
        ParamValue want;
        load_typed(PA_Get_Value_Pointer(c), PA_Get_Type(c), Get_Number_Format(c), &want);
        ParamValue got;
        EXPECT_EQ(get_parameter_value(c, &got), PA_Get_Type(c));
        EXPECT_EQ(std::tie(got.byte, got.i16v, got.i32v, got.status),
                  std::tie(want.byte, want.i16v, want.i32v, want.status));
        // NaN is unequal to itself, so a NaN on both sides has to be accepted explicitly.
        EXPECT_TRUE(got.f32v == want.f32v || (got.f32v != got.f32v && want.f32v != want.f32v));
    };
    // The last round steps by 37, reading entries 0, 37, 74 and so on. As 37 is prime, it reaches
    // every address once unless their number is a multiple of 37.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < valid.size(); ++i) {
            // forwards, backwards, then striding, so the slots change hands in every order
            const std::size_t k = round == 0 ? i : round == 1 ? valid.size() - 1 - i : (i * 37) % valid.size();
            expect_own_value(valid[k]);
            const CISP none = nothing[i % std::size(nothing)];
            EXPECT_EQ(PA_Get_Value(none), 0.0f);
            ParamValue untouched;
            // The 99 is a marker: a read of an invalid address returns 0 and must leave the
            // caller's value as it was.
            untouched.i32v = 99;
            EXPECT_EQ(get_parameter_value(none, &untouched), 0);
            EXPECT_EQ(untouched.i32v, 99);
        }
    }
}

// ENUM shows what the second argument does: true prohibits wiring a configuration-only parameter,
// false lets it through. NAME and NEVER are refused even with false.
TEST_F(AccessTest, WiringProhibition) {
    EXPECT_FALSE(GetProhibitWiring(at(0, 0, BYTE), true));
    EXPECT_TRUE(GetProhibitWiring(at(0, 0, NAME), false));   // texts
    EXPECT_TRUE(GetProhibitWiring(at(0, 0, NEVER), false));  // never alterable
    EXPECT_TRUE(GetProhibitWiring(at(0, 0, ENUM), true));    // not writable in operation
    EXPECT_FALSE(GetProhibitWiring(at(0, 0, ENUM), false));
}

// A set password reads as ten asterisks whatever its length, here two characters, so the length
// stays hidden too. An empty one reads as empty.
TEST_F(AccessTest, PasswordsNeverLeaveInClear) {
    char16be* stored = reinterpret_cast<char16be*>(PA_Get_Value_Pointer(at(0, 1, PASSWORD)));
    stored[0] = u16{'s'};
    stored[1] = u16{'e'};
    stored[2] = 0;
    char16be buf[16];
    ASSERT_EQ(param::read_external_text(at(0, 1, PASSWORD), buf, 16), READ_OK);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(buf[k], u16{'*'});
    EXPECT_EQ(buf[10], 0);
    stored[0] = 0;
    ASSERT_EQ(param::read_external_text(at(0, 1, PASSWORD), buf, 16), READ_OK);
    EXPECT_EQ(buf[0], 0);
    ParamValue v;
    // The numeric read refuses texts altogether, passwords or not. An address that names nothing
    // gets READ_INVALID instead, so callers can tell the two apart.
    EXPECT_EQ(param::read_external(at(0, 1, PASSWORD), &v), READ_REFUSED);
    EXPECT_EQ(param::read_external(at(0, 0, NAME), &v), READ_REFUSED);
    EXPECT_EQ(param::read_external(at(10, 0, BYTE), &v), READ_INVALID);
}

// The name fills its 11 characters without a terminator, so the reader must stop at the capacity
// and add its own at index 11.
TEST_F(AccessTest, ExternalTextReadIsBoundedByBufferAndCapacity) {
    char16be* name = reinterpret_cast<char16be*>(PA_Get_Value_Pointer(at(0, 0, NAME)));
    for (int k = 0; k < 11; ++k) name[k] = u16{'a'};  // no terminator inside the buffer
    char16be buf[32];
    ASSERT_EQ(param::read_external_text(at(0, 0, NAME), buf, 32), READ_OK);
    EXPECT_EQ(buf[11], 0);
    char16be small[4];
    // A short buffer is no error: it receives three characters and a terminator, and the answer is
    // still READ_OK.
    ASSERT_EQ(param::read_external_text(at(0, 0, NAME), small, 4), READ_OK);
    EXPECT_EQ(small[3], 0);
}

// The lists match complete addresses: a difference in one byte, as between 0xE71D020A and
// 0xE71D020B, is enough to fall outside.
TEST_F(AccessTest, FixedAddressLists) {
    EXPECT_TRUE(isSensitiveParameter(0xEA000203u));
    EXPECT_FALSE(isSensitiveParameter(0xEA010203u));
    EXPECT_TRUE(isWireOnlyParameter(0xF1050002u));
    EXPECT_TRUE(isWireOnlyParameter(0xE71D020Au));
    EXPECT_FALSE(isWireOnlyParameter(0xE71D020Bu));
    EXPECT_TRUE(isLogicORInputParam(0xEE010008u));
    EXPECT_FALSE(isLogicORInputParam(0xEE000008u));
    EXPECT_FALSE(multiple_subclasses(0xE9));
    EXPECT_TRUE(multiple_subclasses(kClass));
}

}  // namespace
}  // namespace fx
