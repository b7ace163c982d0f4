// Texts written one character per call.
#include "base/be.h"
#include "fixture_class.h"
#include "param/param_access.h"
#include "param/write.h"

namespace fx {
namespace {

using TextWriteTest = ParamTest;

// A text reaches a parameter one character per call through put, and stored_char reads it back
// from the parameter's value memory, where each character takes two big-endian bytes. The
// fixture's world() records effects and commits, so the tests can tell which call in a sequence
// set them off. A terminator completes a text: effects wait for it, while rights and the index are
// judged on each call.
u16 stored_char(CISP c, int k) { return load_be<u16>(PA_Get_Value_Pointer(c) + 2 * k); }

u32 put(CISP c, u16 ch, u8 index, u8 conn = CONN_INTERNAL) {
    return pa_write_unicode_char(ch, PT_STRING, c, WS_COMMS, index, conn);
}

TEST_F(TextWriteTest, EffectsRunOncePerTextAtItsTerminator) {
    const CISP c = at(0, 0, NAME);
    for (u8 k = 0; k < 3; ++k) ASSERT_EQ(put(c, static_cast<u16>('a' + k), k), WRITE_OK);
    EXPECT_TRUE(world().effects.empty());
    ASSERT_EQ(put(c, 0, 3), WRITE_OK);
    ASSERT_EQ(put(c, 0, 4), WRITE_OK);  // padding after the terminator
    ASSERT_EQ(world().effects.size(), 1u);
    EXPECT_EQ(world().effects[0].first, kRuleName);
    EXPECT_EQ(stored_char(c, 2), u16{'c'});
    EXPECT_EQ(world().commit_sources.size(), 5u);  // an NV text: every character committed
}

TEST_F(TextWriteTest, LastPositionIsForcedToTheTerminator) {
    const CISP c = at(0, 0, NAME);
    // Indices 0 to 10 all get an x, but index 10 is the last position and is stored as 0. That
    // forced terminator also completes the text, so the effect runs once.
    for (u8 k = 0; k < 11; ++k) ASSERT_EQ(put(c, u16{'x'}, k), WRITE_OK);
    EXPECT_EQ(stored_char(c, 9), u16{'x'});
    EXPECT_EQ(stored_char(c, 10), 0);
    EXPECT_EQ(world().effects.size(), 1u);
}

TEST_F(TextWriteTest, IndexBeyondTheBufferIsRefused) {
    const CISP c = at(9, 0, NAME);
    EXPECT_EQ(put(c, u16{'x'}, 11), WRITE_INVALID);
    EXPECT_EQ(put(c, u16{'x'}, 255), WRITE_INVALID);
    EXPECT_TRUE(world().commit_sources.empty());
}

TEST_F(TextWriteTest, RightsAreCheckedOnEveryCharacter) {
    const CISP c = at(0, 1, PASSWORD);  // writable only in configuration
    world().mode = 2;
    ASSERT_EQ(put(c, u16{'p'}, 0), WRITE_OK);
    // The mode changes in the middle of the text, so a right granted for character 0 must not
    // carry over to character 1.
    world().mode = 0;
    EXPECT_EQ(put(c, u16{'q'}, 1), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(stored_char(c, 1), 0);
}

TEST_F(TextWriteTest, OnlyTextsTakeCharacters) {
    EXPECT_EQ(put(at(0, 0, BYTE), u16{'x'}, 0), WRITE_TYPE_MISMATCH);
    EXPECT_EQ(pa_write_unicode_char(u16{'x'}, PT_U8, at(0, 0, NAME), WS_COMMS, 0, CONN_INTERNAL), WRITE_TYPE_MISMATCH);
}

TEST_F(TextWriteTest, InterleavedTextsDoNotShareTheirState) {
    const CISP a = at(0, 0, NAME);
    const CISP b = at(1, 0, NAME);
    ASSERT_EQ(put(a, u16{'a'}, 0), WRITE_OK);
    // Text a is never terminated, so the single effect comes from b's terminator.
    ASSERT_EQ(put(b, u16{'b'}, 1), WRITE_OK);
    ASSERT_EQ(put(b, 0, 2), WRITE_OK);
    ASSERT_EQ(world().effects.size(), 1u);
}

}  // namespace
}  // namespace fx
