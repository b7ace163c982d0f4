// pa_write_value: rights, validation, the store, NV commits and effects.
#include <limits>

#include "base/be.h"
#include "fixture_class.h"
#include "param/param_access.h"
#include "param/write.h"

namespace fx {
namespace {

using WriteTest = ParamTest;

// Single values are written through the parameter interface, and the tests check the returned
// status, the stored bytes and the effects and commits recorded in world(). write_byte covers the
// common case, a byte sent over the internal connection, and other types call their own write
// function directly. A write has to pass rights, type and limit checks before it changes the
// stored value. The effect runs after the store, so its refusal reaches the caller with the new
// value already in place.
u32 write_byte(CISP c, u8 v) {
    ParamValue r;
    r.byte = v;
    return pa_write_value(r, PT_U8, c, WS_COMMS, 0, CONN_INTERNAL);
}

TEST_F(WriteTest, AcceptedWriteStoresAndRunsTheEffectOnce) {
    EXPECT_EQ(write_byte(at(3, 0, BYTE), 55), WRITE_OK);
    EXPECT_EQ(*PA_Get_Value_Pointer(at(3, 0, BYTE)), 55);
    ASSERT_EQ(world().effects.size(), 1u);
    EXPECT_EQ(world().effects[0].first, kRuleByte);
    EXPECT_EQ(write_byte(at(3, 0, BYTE), 101), WRITE_INVALID);  // above the class constant 100
    EXPECT_EQ(*PA_Get_Value_Pointer(at(3, 0, BYTE)), 55);
    EXPECT_EQ(world().effects.size(), 1u);
}

TEST_F(WriteTest, AnEffectsRefusalReachesTheWriterWithTheValueStored) {
    // Pairs the answer an effect gives with the status the writer must get back for it.
    struct Case {
        u8 answer;
        u32 status;
    };
    const Case cases[] = {
        {0, WRITE_OK},
        {1, WRITE_OK},
        {EFFECT_REFUSED, WRITE_INVALID},
        {EFFECT_NOT_PERMITTED, WRITE_NOT_ALTERABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.answer});
        world().effect_answer = c.answer;
        // The value varies with the answer but stays within 40 to 89, below the limit of 100, so
        // only the effect can cause a refusal. Answer 1, for example, writes 41.
        EXPECT_EQ(write_byte(at(3, 0, BYTE), 40 + c.answer % 50), c.status);
        EXPECT_EQ(*PA_Get_Value_Pointer(at(3, 0, BYTE)), 40 + c.answer % 50);
        // The first character completes no text and so runs no effect: it succeeds whatever the
        // effect would answer. The terminator that follows brings the effect's status back.
        EXPECT_EQ(pa_write_unicode_char(u16{'a'}, PT_STRING, at(3, 0, NAME), WS_COMMS, 0, CONN_INTERNAL), WRITE_OK);
        EXPECT_EQ(pa_write_unicode_char(0, PT_STRING, at(3, 0, NAME), WS_COMMS, 1, CONN_INTERNAL), c.status);
    }
}

TEST_F(WriteTest, RefusalsLeaveTheValueUnchanged) {
    EXPECT_EQ(write_byte(at(0, 0, NEVER), 1), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(write_byte(at(0, 0, ENUM), 2), WRITE_NOT_ALTERABLE);   // configuration only
    EXPECT_EQ(write_byte(at(10, 0, BYTE), 1), WRITE_NOT_ALTERABLE);  // no such instance
    EXPECT_EQ(pa_write_float(PT_F32, at(0, 0, NAME), WS_COMMS, 0, CONN_INTERNAL, 1.0f), WRITE_TYPE_MISMATCH);
    EXPECT_TRUE(world().effects.empty());
}

TEST_F(WriteTest, MaskLimitsAcceptValuesSharingABit) {
    // One shared bit is enough. 2 and 4 each match a bit of the mask, and 7 passes although it
    // also carries bit 0, which the mask lacks. 1 and 8 share nothing with it.
    for (u8 v : {2, 4, 7}) EXPECT_EQ(write_byte(at(0, 0, MASK6), v), WRITE_OK) << int(v);
    for (u8 v : {1, 8}) EXPECT_EQ(write_byte(at(0, 0, MASK6), v), WRITE_INVALID) << int(v);
}

TEST_F(WriteTest, BitFieldAcceptsItsWidth) {
    // Three bits hold 0 to 7; 8 would need a fourth.
    EXPECT_EQ(write_byte(at(0, 0, FIELD3), 7), WRITE_OK);
    EXPECT_EQ(write_byte(at(0, 0, FIELD3), 8), WRITE_INVALID);
}

TEST_F(WriteTest, ZeroTimeBelowALowLimitUnder100msBecomesTheLimit) {
    // The zero is replaced by the low limit of 50 and the write still reports success. The second
    // parameter gets no such replacement, so its zero is refused as out of range.
    EXPECT_EQ(pa_write_long(0, PT_I32, at(0, 0, TIME), WS_COMMS, 0, CONN_INTERNAL), WRITE_OK);
    EXPECT_EQ(load_be<i32>(PA_Get_Value_Pointer(at(0, 0, TIME))), 50);
    EXPECT_EQ(pa_write_long(0, PT_I32, at(0, 0, TIME100), WS_COMMS, 0, CONN_INTERNAL), WRITE_INVALID);
}

TEST_F(WriteTest, NaNIsRefused) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_EQ(pa_write_float(PT_F32, at(0, 0, FLOAT), WS_COMMS, 0, CONN_INTERNAL, nan), WRITE_INVALID);
    // Passing 1 here skips the first validation, so this call shows that the store refuses NaN by
    // itself as well.
    EXPECT_EQ(pa_write_float(PT_F32, at(0, 0, FLOAT), WS_COMMS, 1, CONN_INTERNAL, nan), WRITE_INVALID);
    EXPECT_EQ(load_be<f32>(PA_Get_Value_Pointer(at(0, 0, FLOAT))), 0.0f);
}

TEST_F(WriteTest, RefusalOfTheStoreIsReported) {
    // without the first check the store's own check still refuses, and says so
    EXPECT_EQ(pa_write_long(200, PT_I32, at(0, 0, SHORT), WS_COMMS, 1, CONN_INTERNAL), WRITE_INVALID);
    // The 200 arrives as a 32-bit value for a 16-bit parameter, and the refusal must leave the old
    // 0 in place.
    EXPECT_EQ(load_be<i16>(PA_Get_Value_Pointer(at(0, 0, SHORT))), 0);
}

TEST_F(WriteTest, NvValuesGoThroughTheCommitWithTheirSource) {
    EXPECT_EQ(pa_write_float(PT_F32, at(2, 0, NVFLOAT), WS_COMMS, 0, CONN_INTERNAL, 12.0f), WRITE_OK);
    EXPECT_EQ(load_be<f32>(PA_Get_Value_Pointer(at(2, 0, NVFLOAT))), 12.0f);
    ASSERT_EQ(world().commit_sources.size(), 1u);
    // The commit carries the same source that the caller passed to the write.
    EXPECT_EQ(world().commit_sources[0], WS_COMMS);
    EXPECT_EQ(write_byte(at(0, 0, BYTE), 1), WRITE_OK);  // RAM: no commit
    EXPECT_EQ(world().commit_sources.size(), 1u);
}

TEST_F(WriteTest, BitAndEdgeKeepTheOtherBits) {
    *PA_Get_Value_Pointer(at(0, 0, BIT3)) = 0x81;
    EXPECT_EQ(pa_write_float(PT_F32, at(0, 0, BIT3), WS_COMMS, 0, CONN_INTERNAL, 1.0f), WRITE_OK);
    // Only bit 3 is added: 0x81 | 0x08 = 0x89.
    EXPECT_EQ(*PA_Get_Value_Pointer(at(0, 0, BIT3)), 0x89);
    *PA_Get_Value_Pointer(at(0, 0, EDGE)) = 0x02;
    EXPECT_EQ(write_byte(at(0, 0, EDGE), 1), WRITE_OK);
    // Bit 0 is set and bit 1, there beforehand, survives: 0x02 becomes 0x03.
    EXPECT_EQ(*PA_Get_Value_Pointer(at(0, 0, EDGE)), 0x03);
}

TEST_F(WriteTest, FloatWithStatusStoresStatusZero) {
    // The status byte follows the four bytes of the float. It starts at 9 so that a zero
    // afterwards can only come from the write.
    PA_Get_Value_Pointer(at(0, 0, FLOATS))[4] = 9;
    EXPECT_EQ(pa_write_float(PT_F32, at(0, 0, FLOATS), WS_COMMS, 0, CONN_INTERNAL, 3.0f), WRITE_OK);
    EXPECT_EQ(PA_Get_Value_Pointer(at(0, 0, FLOATS))[4], 0);
}

TEST_F(WriteTest, EnumeratedValuesMustBeMembers) {
    // This parameter is writable only in configuration, so without the mode change the calls would
    // fail on rights before membership was looked at.
    world().mode = 2;
    EXPECT_EQ(write_byte(at(0, 0, ENUM), 5), WRITE_OK);
    EXPECT_EQ(write_byte(at(0, 0, ENUM), 3), WRITE_INVALID);
    EXPECT_EQ(pa_write_long(-1, PT_I32, at(0, 0, SIGNED), WS_COMMS, 0, CONN_INTERNAL), WRITE_OK);
}

TEST_F(WriteTest, RightsOfTheWritingConnection) {
    login(1, 9, true);
    EXPECT_EQ(write_byte(at(0, 0, MASK6), 6), WRITE_OK);  // inside write, slot 1's user plays no part
    ParamValue v;
    v.byte = 6;
    // The value and target are those the internal connection has just written successfully; only
    // the connection differs. The write is refused until the permission pair for 9, the number
    // given at login, is inserted.
    EXPECT_EQ(pa_write_value(v, PT_U8, at(0, 0, MASK6), WS_COMMS, 0, 1), WRITE_NOT_ALTERABLE);
    world().permissions.insert({9, 8});
    EXPECT_EQ(pa_write_value(v, PT_U8, at(0, 0, MASK6), WS_COMMS, 0, 1), WRITE_OK);
}

}  // namespace
}  // namespace fx
