// The per-cycle wire copy: one table of conversions, edge-mode sequences, the Effects rule on
// change, operation versus configuration, and NV destinations changed in the mirror only.
#include "wiring_test_support.h"

#include <cmath>
#include <limits>

#include "base/be.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "testsupport/param_hooks.h"
#include "wiring/wire_transfer.h"

namespace {

using namespace fixture;
using fixture::param;  // the fixture's, not the parameter database's namespace

// Copies wires between fixture instances and compares what arrives with what the types, limits and
// modes call for. A test loads a wire table, which is validated on the way, writes the source on
// instance 1 through its memory pointer, runs copy() for instance 0 and reads the destination
// back. set_value and get_value do no clipping or rounding to limits of their own, so such effects
// come from the copy under test. The mode and commit hooks let a test switch to configuration or
// watch NV writes.
constexpr double kSkip = std::numeric_limits<double>::infinity();  // destination keeps its value
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stores v in the parameter's own layout, big-endian for the multi-byte types, without looking at
// its limits. The integer casts drop fractions, so callers pass values the source type can hold. A
// type without a case is left as it was.
void set_value(CISP c, double v, u8 status = 0) {
    u8* p = PA_Get_Value_Pointer(c);
    switch (PA_Get_Type(c)) {
        case PT_BIT: {
            // For a bit parameter the number format is the bit's position, so position 2 gives
            // mask 0x04 and the other bits of the shared byte are kept.
            const u8 mask = static_cast<u8>(1u << Get_Number_Format(c));
            *p = v != 0 ? static_cast<u8>(*p | mask) : static_cast<u8>(*p & ~mask);
            break;
        }
        case PT_U8:
        case PT_EDGE: *p = static_cast<u8>(v); break;
        case PT_I16: store_be<i16>(p, static_cast<i16>(v)); break;
        case PT_TIME32:
        case PT_I32: store_be<i32>(p, static_cast<i32>(v)); break;
        case PT_F32: store_be<f32>(p, static_cast<f32>(v)); break;
        case PT_F32_STATUS:
            store_be<f32>(p, static_cast<f32>(v));
            // The status byte follows the four bytes of the float, hence offset 4.
            p[4] = status;
            break;
        default: break;
    }
}

// The reverse of set_value. A double holds every i32 and f32 exactly, so the tests can compare
// results with plain equality.
double get_value(CISP c) {
    const u8* p = PA_Get_Value_Pointer(c);
    switch (PA_Get_Type(c)) {
        case PT_BIT: return (*p >> Get_Number_Format(c)) & 1;
        case PT_U8:
        case PT_EDGE: return *p;
        case PT_I16: return load_be<i16>(p);
        case PT_TIME32:
        case PT_I32: return load_be<i32>(p);
        case PT_F32:
        case PT_F32_STATUS: return load_be<f32>(p);
        default: return 0;
    }
}

// Only meaningful for a float with status; for other types the byte at offset 4 is not a status.
u8 status_of(CISP c) { return PA_Get_Value_Pointer(c)[4]; }

class Transfer : public WiringTest {
protected:
    // Wires instance 1's parameter src into instance 0's dst and validates.
    void wire_up(u8 src, u8 dst) {
        load({{param(1, src), param(0, dst)}});
        // Without this check a wire refused by validation would look just like a conversion that
        // was skipped.
        ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
    }
    // Wires are copied per destination block, so the block looked up is instance 0, the receiving
    // end, and not the source.
    static void copy() { wiring::copy_wires_into(find_exec(make_block_key(kClass, 0))); }
    // The hooks are not part of the fixture object, so they are taken out here; otherwise the next
    // test would run with this one's mode or commit function.
    void TearDown() override {
        testsupport::set_instrument_mode(nullptr);
        testsupport::set_nv_commit(nullptr);
    }
};

// One wire and one copy. In every row that expects a copy, initial differs from expected, so a
// copy that never happened cannot pass.
struct ConversionCase {
    const char* name;
    u8 src;
    double value;
    u8 src_status;
    u8 dst;
    double initial;
    double expected;  // kSkip: unchanged
    int status;       // expected status byte of a float-with-status destination, -1 when none
};

class Conversion : public Transfer, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversion, StoresTheConvertedValueOrSkips) {
    const ConversionCase& c = GetParam();
    wire_up(c.src, c.dst);
    set_value(param(1, c.src), c.value, c.src_status);
    set_value(param(0, c.dst), c.initial);
    copy();
    // Infinity is not an expected result in any row, which leaves it free to mean that the initial
    // value must survive.
    const double expected = c.expected == kSkip ? c.initial : c.expected;
    // NaN is unequal even to itself, so EXPECT_EQ would fail on the right result.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(get_value(param(0, c.dst))));
    } else {
        EXPECT_EQ(get_value(param(0, c.dst)), expected);
    }
    if (c.status >= 0) {
        EXPECT_EQ(status_of(param(0, c.dst)), c.status);
    }
}

// Plain numbers are clipped to the destination's limits: 700 into BYTE gives 100. Enumerations and
// bit fields are skipped instead when the value does not fit, since a clipped value would be a
// different choice. A bit field keeps its neighbours: 5 merged into 0xA8 gives 0xAD. Floats are
// rounded, 12.5 to 13, and are taken as seconds for a time, so 1.25 is stored as 1250. A float
// with status that had to be clipped, 12 to 10, gets status 7.
INSTANTIATE_TEST_SUITE_P(Table, Conversion,
                         ::testing::Values(
                             // bit destinations
                             ConversionCase{"FloatBelowHalfClearsBit", FLOAT, 0.49, 0, BIT2, 1, 0, -1},
                             ConversionCase{"FloatHalfSetsBit", FLOAT, 0.5, 0, BIT2, 0, 1, -1},
                             ConversionCase{"NegativeShortClearsBit", SHORT, -3, 0, BIT2, 1, 0, -1},
                             ConversionCase{"ByteSetsBit", BYTE, 7, 0, BIT2, 0, 1, -1},
                             ConversionCase{"TimeIntoBitIsNotCopied", TIME, 0, 0, BIT2, 1, kSkip, -1},
                             // u8
                             ConversionCase{"FloatAboveRangeClipsU8", FLOAT_S2, 300, 0, BYTE, 5, 100, -1},
                             ConversionCase{"FloatBelowZeroClipsU8", OUT, -5, 0, BYTE, 5, 0, -1},
                             ConversionCase{"FloatRoundsIntoU8", OUT, 42.6, 0, BYTE, 5, 43, -1},
                             ConversionCase{"LongClipsU8", LONG, 700, 0, BYTE, 5, 100, -1},
                             ConversionCase{"BitIntoU8ReadsItsBit", BIT2, 1, 0, BYTE, 5, 1, -1},
                             ConversionCase{"NaNIntoU8IsSkipped", OUT, kNaN, 0, BYTE, 5, kSkip, -1},
                             ConversionCase{"FloatAboveRangeSkipsEnumeratedU8", FLOAT_S2, 300, 0, ENUM_BYTE, 2, kSkip,
                                            -1},
                             ConversionCase{"EnumeratedU8InRange", OUT, 3, 0, ENUM_BYTE, 2, 3, -1},
                             ConversionCase{"EnumeratedU8AboveRangeSkipped", LONG, 5, 0, ENUM_BYTE, 2, kSkip, -1},
                             ConversionCase{"SparseMember", LONG, 5, 0, SPARSE_BYTE, 2, 5, -1},
                             ConversionCase{"SparseNonMemberSkipped", LONG, 3, 0, SPARSE_BYTE, 2, kSkip, -1},
                             ConversionCase{"BitFieldMergesLowBits", LONG, 5, 0, FIELD, 0xA8, 0xAD, -1},
                             ConversionCase{"BitFieldTooWideSkipped", LONG, 9, 0, FIELD, 0xA8, kSkip, -1},
                             // i16: both limits apply, whatever the source
                             ConversionCase{"FloatClipsI16", OUT, 70000, 0, SHORT, 0, 100, -1},
                             ConversionCase{"LongClipsI16AtTheTop", LONG, 700, 0, SHORT, 0, 100, -1},
                             ConversionCase{"WideLongClampedThenClipped", WIDE, 70000, 0, SHORT, 0, 100, -1},
                             ConversionCase{"LongClipsI16AtTheBottom", WIDE, -70000, 0, SHORT, 0, -100, -1},
                             ConversionCase{"ByteIntoI16", BYTE, 50, 0, SHORT, 0, 50, -1},
                             ConversionCase{"EnumeratedI16AboveRangeSkipped", LONG, 7, 0, ENUM_SHORT, 1, kSkip, -1},
                             ConversionCase{"EnumeratedI16InRange", LONG, 2, 0, ENUM_SHORT, 1, 2, -1},
                             // time
                             ConversionCase{"SecondsIntoMilliseconds", OUT, 1.25, 0, TIME, 0, 1250, -1},
                             ConversionCase{"SecondsAboveLimitClip", OUT, 5000, 0, TIME, 0, 100000, -1},
                             ConversionCase{"NegativeSecondsStoreLow", OUT, -1, 0, TIME, 7, 0, -1},
                             ConversionCase{"IntegerIntoTimeIsNotCopied", LONG, 5, 0, TIME, 7, kSkip, -1},
                             ConversionCase{"TimeIntoTime", TIME, 2000, 0, TIME, 0, 2000, -1},
                             // f32
                             ConversionCase{"LongIntoFloatClips", LONG, 12, 0, FLOAT, 0, 10, -1},
                             ConversionCase{"TimeIntoFloatInSeconds", TIME, 2500, 0, FLOAT, 0, 2.5, -1},
                             ConversionCase{"BitIntoFloat", BIT2, 1, 0, FLOAT, 0, 1, -1},
                             ConversionCase{"StatusFloatIntoFloat", FLOAT_S, 3.5, 4, FLOAT, 0, 3.5, -1},
                             ConversionCase{"NaNPassesIntoFloat", OUT, kNaN, 0, FLOAT, 1, kNaN, -1},
                             // f32 with status
                             ConversionCase{"AboveLimitIsStatus7", OUT, 12, 0, FLOAT_S, 0, 10, 7},
                             ConversionCase{"InRangeIsStatus0", OUT, 5, 0, FLOAT_S, 0, 5, 0},
                             ConversionCase{"SourceStatusIsKept", FLOAT_S2, 5, 3, FLOAT_S, 0, 5, 3},
                             ConversionCase{"NaNIsNeverGood", OUT, kNaN, 0, FLOAT_S, 0, kNaN, 7},
                             // i32
                             ConversionCase{"HugeFloatStoresHigh", OUT, 3e9, 0, LONG, 0, 1000, -1},
                             ConversionCase{"FloatRoundsIntoI32", OUT, 12.5, 0, LONG, 0, 13, -1},
                             ConversionCase{"ShortClipsI32", SHORT, -5000, 0, LONG, 0, -1000, -1},
                             ConversionCase{"HugeFloatSaturatesI32", OUT, 3e9, 0, WIDE, 0, 2147483647, -1},
                             ConversionCase{"TimeIntoI32IsNotCopied", TIME, 2000, 0, LONG, 7, kSkip, -1},
                             ConversionCase{"NaNIntoI32IsSkipped", OUT, kNaN, 0, LONG, 7, kSkip, -1},
                             // texts are never copied
                             ConversionCase{"TextIsNotCopied", TEXT, 65, 0, BYTE, 5, kSkip, -1}),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

// One cycle: an optional write by the user, then the input level, then the copy.
struct EdgeStep {
    int user_sets;  // -1: nobody touches the value before this cycle
    u8 input;
    u8 value;  // bit 0 of the destination afterwards
};

// The mode is added to EDGE0 to find the destination parameter, so EDGE0 to EDGE4 have to be
// consecutive.
struct EdgeCase {
    u8 mode;
    std::vector<EdgeStep> steps;
};

// The destination byte holds the value in bit 0 and the input of the last cycle in bit 1; an edge
// is a difference between bit 1 and the new input. The steps of a mode therefore build on each
// other. In the last step of mode 3 the user clears the value while the input has stayed high:
// there is no rising edge, so it remains 0.
TEST_F(Transfer, EdgeModesFollowTheirInputs) {
    const EdgeCase kCases[] = {
        {0, {{-1, 1, 1}, {0, 1, 1}, {-1, 0, 0}, {1, 0, 1}}},                           // 1 while high, 0 on falling
        {1, {{-1, 0, 0}, {1, 0, 0}, {-1, 1, 1}, {0, 1, 0}}},                           // 0 while low, 1 on rising
        {2, {{-1, 1, 1}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 1}}},                           // every change copied
        {3, {{-1, 0, 0}, {-1, 1, 1}, {-1, 1, 1}, {-1, 0, 1}, {-1, 1, 1}, {0, 1, 0}}},  // rising only
        {4, {{-1, 1, 0}, {1, 1, 1}, {-1, 0, 0}}},                                      // 0 while low
    };
    for (const EdgeCase& c : kCases) {
        wire_up(BIT2, static_cast<u8>(EDGE0 + c.mode));
        // Clearing the whole byte also clears the remembered input, so each mode starts as if its
        // input had been low.
        u8* edge = PA_Get_Value_Pointer(param(0, static_cast<u8>(EDGE0 + c.mode)));
        *edge = 0;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const EdgeStep& s = c.steps[k];
            // The user's write touches bit 0 only. Changing bit 1 as well would make the next copy
            // see an edge that never took place, or miss a real one.
            if (s.user_sets >= 0) *edge = static_cast<u8>((*edge & ~1u) | static_cast<u8>(s.user_sets));
            set_value(param(1, BIT2), s.input);
            copy();
            EXPECT_EQ(*edge & 1u, s.value) << "mode " << int(c.mode) << " step " << k;
            // The input has to be remembered even in cycles that leave the value alone, because
            // the next step is judged against it.
            EXPECT_EQ((*edge >> 1) & 1u, s.input) << "mode " << int(c.mode) << " step " << k;
        }
    }
}

TEST_F(Transfer, EffectsRunOnChangeOnlyWhereWantedInOperation) {
    // One source feeds two destinations, of which only EFF_BYTE wants its effects run in
    // operation. The first copy changes both but records one effect.
    load({{param(1, BYTE), param(0, BYTE)}, {param(1, BYTE), param(0, EFF_BYTE)}});
    set_value(param(1, BYTE), 5);
    copy();
    ASSERT_EQ(fixture::effects().size(), 1u);
    EXPECT_EQ(fixture::effects()[0].source, WS_WIRE);
    copy();  // no change: no effects
    EXPECT_EQ(fixture::effects().size(), 1u);

    testsupport::set_instrument_mode([](void*) -> u8 { return 2; });
    // The change from 5 to 6 reaches both destinations, and in configuration both run their
    // effects: one recorded before plus two makes three.
    set_value(param(1, BYTE), 6);
    copy();
    EXPECT_EQ(fixture::effects().size(), 3u);  // in configuration every change runs them
}

TEST_F(Transfer, ConfigurationOnlyDestinationsAreCopiedOnlyInConfiguration) {
    wire_up(BYTE, CFG_BYTE);
    set_value(param(1, BYTE), 9);
    copy();
    // The wire passed validation in wire_up, so it is the copy that holds the value back in
    // operation.
    EXPECT_EQ(get_value(param(0, CFG_BYTE)), 0);
    testsupport::set_instrument_mode([](void*) -> u8 { return 2; });
    // The source is not written again: the 9 it still holds arrives as soon as the mode allows it.
    copy();
    EXPECT_EQ(get_value(param(0, CFG_BYTE)), 9);
}

// The destination and source of the latest commit, and the number of commits since the last reset.
struct CommitRecord {
    const u8* dest = nullptr;
    u8 source = 0xFF;
    int count = 0;
};
// The commit hook is a lambda without captures, so its record has to live outside the test body.
CommitRecord g_commit;

TEST_F(Transfer, NvDestinationsChangeTheMirrorWithTheWireSource) {
    g_commit = CommitRecord{};
    testsupport::set_nv_commit([](void*, u8* dest, const u8* bytes, u8 length, u8 source) -> u8 {
        // The hook stands in for the real commit and must store the bytes itself; otherwise the
        // value read back below would not change.
        for (u8 k = 0; k < length; ++k) dest[k] = bytes[k];
        g_commit = {dest, source, g_commit.count + 1};
        return 0;
    });
    wire_up(OUT, NV_FLOAT);
    // Reset once more after wiring, so that commits made while the table was loaded are not
    // counted with the copy's.
    g_commit = CommitRecord{};
    set_value(param(1, OUT), 12.5);
    copy();
    EXPECT_EQ(get_value(param(0, NV_FLOAT)), 12.5);
    EXPECT_EQ(g_commit.count, 1);
    // The commit is aimed at the same address that reads use, which is the mirror.
    EXPECT_EQ(g_commit.dest, PA_Get_Value_Pointer(param(0, NV_FLOAT)));
    EXPECT_EQ(g_commit.source, WS_WIRE);
}

}  // namespace
