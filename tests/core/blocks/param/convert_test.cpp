// The conversion of written values to the destination type, as one table.
#include <cmath>
#include <limits>

#include "fixture_class.h"
#include "param/write.h"

namespace fx {
namespace {

// One conversion. The member set in the input must be the one that belongs to source_type. Refused
// rows leave the expected output empty, since it is not compared.
struct ConvCase {
    const char* what;
    u8 source_type;
    ParamValue in;
    u8 dest;
    u32 status;
    ParamValue out;  // compared in the destination's member
};

const ConvCase kCases[] = {
    {"float 1.49 to boolean", PT_F32, f32v(1.49f), PT_BIT, WRITE_OK, byte(1)},
    {"float 0.49 to boolean", PT_F32, f32v(0.49f), PT_EDGE, WRITE_OK, byte(0)},
    {"float 1.5 to boolean", PT_F32, f32v(1.5f), PT_BIT, WRITE_OUT_OF_RANGE, {}},
    {"float -0.5 to boolean", PT_F32, f32v(-0.5f), PT_BIT, WRITE_OUT_OF_RANGE, {}},
    {"float 255.4 to byte", PT_F32, f32v(255.4f), PT_U8, WRITE_OK, byte(255)},
    {"float 255.5 to byte", PT_F32, f32v(255.5f), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"float -0.1 to byte", PT_F32, f32v(-0.1f), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"float -2.5 to int16 rounds away from zero", PT_F32, f32v(-2.5f), PT_I16, WRITE_OK, i16v(-3)},
    {"float 32767.5 to int16", PT_F32, f32v(32767.5f), PT_I16, WRITE_OUT_OF_RANGE, {}},
    {"float 1.2345 s to time", PT_F32, f32v(1.2345f), PT_TIME32, WRITE_OK, i32v(1235)},
    {"float beyond the signed time range saturates", PT_F32, f32v(3000000.0f), PT_TIME32, WRITE_OK, i32v(2147483647)},
    {"float -1 s to time", PT_F32, f32v(-1.0f), PT_TIME32, WRITE_OUT_OF_RANGE, {}},
    {"float 3e9 to int32", PT_F32, f32v(3e9f), PT_I32, WRITE_OUT_OF_RANGE, {}},
    {"float 2^31 to int32", PT_F32, f32v(2147483648.0f), PT_I32, WRITE_OUT_OF_RANGE, {}},
    {"float -2^31 to int32", PT_F32, f32v(-2147483648.0f), PT_I32, WRITE_OK, i32v(std::numeric_limits<i32>::min())},
    {"float 2147483520 (largest below 2^31) to int32", PT_F32, f32v(2147483520.0f), PT_I32, WRITE_OK, i32v(2147483520)},
    {"float NaN to int32", PT_F32, f32v(std::numeric_limits<f32>::quiet_NaN()), PT_I32, WRITE_OUT_OF_RANGE, {}},
    {"int16 7 to time is seconds", PT_I16, i16v(7), PT_TIME32, WRITE_OK, i32v(7000)},
    {"int16 2 to boolean", PT_I16, i16v(2), PT_BIT, WRITE_OUT_OF_RANGE, {}},
    {"int16 -1 to byte", PT_I16, i16v(-1), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"int16 -5 to int32 sign-extends", PT_I16, i16v(-5), PT_I32, WRITE_OK, i32v(-5)},
    {"byte to time", PT_U8, byte(5), PT_TIME32, WRITE_TYPE_MISMATCH, {}},
    {"byte 2 to boolean", PT_U8, byte(2), PT_BIT, WRITE_OUT_OF_RANGE, {}},
    {"boolean source keeps bit 0", PT_EDGE, byte(3), PT_EDGE, WRITE_OK, byte(1)},
    {"bit source unchecked", PT_BIT, byte(8), PT_U8, WRITE_OK, byte(8)},
    {"time to boolean", PT_TIME32, i32v(1000), PT_BIT, WRITE_TYPE_MISMATCH, {}},
    {"time 1499 ms to byte", PT_TIME32, i32v(1499), PT_U8, WRITE_OK, byte(1)},
    {"time 255500 ms to byte", PT_TIME32, i32v(255500), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"negative time to byte", PT_TIME32, i32v(-5000), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"time -400 ms to byte truncates to 0", PT_TIME32, i32v(-400), PT_U8, WRITE_OK, byte(0)},
    {"time -1000 ms to byte truncates to 0", PT_TIME32, i32v(-1000), PT_U8, WRITE_OK, byte(0)},
    {"time -1500 ms to byte is below the byte", PT_TIME32, i32v(-1500), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"time -400 ms to int16 truncates to 0", PT_TIME32, i32v(-400), PT_I16, WRITE_OK, i16v(0)},
    {"time -1000 ms to int16 truncates to 0", PT_TIME32, i32v(-1000), PT_I16, WRITE_OK, i16v(0)},
    {"time -1500 ms to int16", PT_TIME32, i32v(-1500), PT_I16, WRITE_OK, i16v(-1)},
    {"time -2600 ms to int16", PT_TIME32, i32v(-2600), PT_I16, WRITE_OK, i16v(-2)},
    {"time 1500 ms to int16 rounds up", PT_TIME32, i32v(1500), PT_I16, WRITE_OK, i16v(2)},
    {"time -32768499 ms to int16", PT_TIME32, i32v(-32768499), PT_I16, WRITE_OK, i16v(-32767)},
    {"time -32768999 ms is the int16 minimum", PT_TIME32, i32v(-32768999), PT_I16, WRITE_OK, i16v(-32768)},
    {"time below the int16 range", PT_TIME32, i32v(-32769600), PT_I16, WRITE_OUT_OF_RANGE, {}},
    {"time 32767500 ms to int16", PT_TIME32, i32v(32767500), PT_I16, WRITE_OUT_OF_RANGE, {}},
    {"time to float is seconds", PT_TIME32, i32v(2500), PT_F32, WRITE_OK, f32v(2.5f)},
    {"int32 -1 to time", PT_I32, i32v(-1), PT_TIME32, WRITE_OUT_OF_RANGE, {}},
    {"int32 40000 to int16", PT_I32, i32v(40000), PT_I16, WRITE_OUT_OF_RANGE, {}},
    {"int32 256 to byte", PT_I32, i32v(256), PT_U8, WRITE_OUT_OF_RANGE, {}},
    {"cisp to int32", PT_CISP, i32v(-2), PT_I32, WRITE_OK, i32v(-2)},
    {"codes above 9 act as bytes", 12, byte(7), PT_I16, WRITE_OK, i16v(7)},
    {"number to text", PT_I32, i32v(1), PT_STRING, WRITE_TYPE_MISMATCH, {}},
    {"text to number", PT_STRING, byte(65), PT_U8, WRITE_TYPE_MISMATCH, {}},
};

// Compares only the member that belongs to the destination type, since the others carry no meaning
// for it. Times, 32-bit integers and addresses share i32v and take the default branch. The status
// of a float is left to its own test.
void expect_member(u8 dest, const ParamValue& got, const ParamValue& want) {
    switch (dest) {
        case PT_BIT:
        case PT_U8:
        case PT_EDGE: EXPECT_EQ(got.byte, want.byte); break;
        case PT_I16: EXPECT_EQ(got.i16v, want.i16v); break;
        case PT_F32:
        case PT_F32_STATUS: EXPECT_EQ(got.f32v, want.f32v); break;
        default: EXPECT_EQ(got.i32v, want.i32v); break;
    }
}

// The rows from time to an integer follow one sum: add 500 ms, divide by 1000 and drop the
// fraction towards zero. So 1500 gives 2, -1000 gives -500 / 1000 = 0 and -1500 gives -1, which a
// byte refuses. At the int16 edge -32768999 gives -32768 and is accepted, while -32769600 gives
// -32769 and is refused, as is 32767500 with 32768.
TEST(ConvertTest, ConversionTable) {
    for (const ConvCase& c : kCases) {
        SCOPED_TRACE(c.what);
        ParamValue out;
        // A wrong status ends the whole table at that row, and the trace names the row. The output
        // is looked at only after WRITE_OK.
        ASSERT_EQ(param::convert_value(c.in, c.source_type, c.dest, &out), c.status);
        if (c.status == WRITE_OK) expect_member(c.dest, out, c.out);
    }
}

// The input carries status 4 both times and only the declared source type differs. The output
// still holds 4 from the first conversion, so the second one has to write the 0 itself.
TEST(ConvertTest, FloatWithStatusKeepsItsStatusOnlyFromAStatusSource) {
    ParamValue in;
    in.f32v = 1.0f;
    in.status = 4;
    ParamValue out;
    ASSERT_EQ(param::convert_value(in, PT_F32_STATUS, PT_F32_STATUS, &out), WRITE_OK);
    EXPECT_EQ(out.status, 4);
    ASSERT_EQ(param::convert_value(in, PT_F32, PT_F32_STATUS, &out), WRITE_OK);
    EXPECT_EQ(out.status, 0);
}

// Out of range, the rounding returns the nearest int32 limit instead of failing. The same
// saturation appears in the table, where 3000000 s becomes 2147483647 ms.
TEST(ConvertTest, RoundingSaturates) {
    EXPECT_EQ(ui_round_to_nearest_int(2.5f), 3);
    EXPECT_EQ(ui_round_to_nearest_int(-2.5f), -3);
    EXPECT_EQ(ui_round_to_nearest_int(3e9f), std::numeric_limits<i32>::max());
    EXPECT_EQ(ui_round_to_nearest_int(-3e9f), std::numeric_limits<i32>::min());
}

}  // namespace
}  // namespace fx
