// Clipping after a configuration cycle.
#include <cmath>
#include <limits>

#include "base/be.h"
#include "fixture_class.h"
#include "param/param_access.h"
#include "param/write.h"

namespace fx {
namespace {

using ClipTest = ParamTest;

// The return value says whether the stored value was changed. A clipped value is written back in
// its own type: 150 becomes 100, -300 becomes -100 and 250.0 becomes 100.0.
TEST_F(ClipTest, IntegersAndFloatsAreClippedWithEffects) {
    *PA_Get_Value_Pointer(at(0, 0, BYTE)) = 150;
    EXPECT_TRUE(pa_clip_to_limits(at(0, 0, BYTE), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(*PA_Get_Value_Pointer(at(0, 0, BYTE)), 100);
    EXPECT_EQ(world().effects.size(), 1u);
    store_be<i16>(PA_Get_Value_Pointer(at(0, 0, SHORT)), -300);
    EXPECT_TRUE(pa_clip_to_limits(at(0, 0, SHORT), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(load_be<i16>(PA_Get_Value_Pointer(at(0, 0, SHORT))), -100);
    store_be<f32>(PA_Get_Value_Pointer(at(0, 0, NVFLOAT)), 250.0f);
    EXPECT_TRUE(pa_clip_to_limits(at(0, 0, NVFLOAT), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(load_be<f32>(PA_Get_Value_Pointer(at(0, 0, NVFLOAT))), 100.0f);
    // NVFLOAT is written through the NV commit, whose hook records the source that was handed to
    // the clip.
    EXPECT_EQ(world().commit_sources.back(), WS_ENGINE);
}

// The second argument asks for the effect even without a change. The answer stays false, because
// it reports a change and not whether the effect ran.
TEST_F(ClipTest, InRangeValuesOnlyRunTheEffectWhenAsked) {
    *PA_Get_Value_Pointer(at(0, 0, BYTE)) = 50;
    EXPECT_FALSE(pa_clip_to_limits(at(0, 0, BYTE), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_TRUE(world().effects.empty());
    EXPECT_FALSE(pa_clip_to_limits(at(0, 0, BYTE), 1, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(world().effects.size(), 1u);
}

TEST_F(ClipTest, NaNFloatIsNoChangeAndIsNotRewritten) {
    // NaN never equals itself: taking it for a change would rewrite an NV value every cycle.
    store_be<f32>(PA_Get_Value_Pointer(at(0, 0, NVFLOAT)), std::numeric_limits<f32>::quiet_NaN());
    // The store above goes straight to memory and is not recorded, so a higher count afterwards
    // could only come from the clip.
    const std::size_t commits = world().commit_sources.size();
    EXPECT_FALSE(pa_clip_to_limits(at(0, 0, NVFLOAT), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_TRUE(world().effects.empty());
    EXPECT_EQ(world().commit_sources.size(), commits);
    EXPECT_TRUE(std::isnan(load_be<f32>(PA_Get_Value_Pointer(at(0, 0, NVFLOAT)))));
}

// The value 1000 is far above the limit of 5 and still stays. Passing 1 makes no difference
// either: these types run no effect even when it is asked for.
TEST_F(ClipTest, Int32TextsAndAddressesAreNeverClipped) {
    world().long_high = 5;
    store_be<i32>(PA_Get_Value_Pointer(at(0, 0, LONG)), 1000);
    EXPECT_FALSE(pa_clip_to_limits(at(0, 0, LONG), 1, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(load_be<i32>(PA_Get_Value_Pointer(at(0, 0, LONG))), 1000);
    EXPECT_FALSE(pa_clip_to_limits(at(0, 0, NAME), 1, WS_ENGINE, CONN_INTERNAL));
    EXPECT_TRUE(world().effects.empty());
}

// The limit is a set of bits here, 6 = 4 + 2, and the result is one of them: 9 goes down to 4 and
// 1 goes up to 2.
TEST_F(ClipTest, MaskLimitsClipToSingleBits) {
    *PA_Get_Value_Pointer(at(0, 0, MASK6)) = 9;  // above the highest bit (4) of the mask 6
    EXPECT_TRUE(pa_clip_to_limits(at(0, 0, MASK6), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(*PA_Get_Value_Pointer(at(0, 0, MASK6)), 4);
    *PA_Get_Value_Pointer(at(0, 0, MASK6)) = 1;  // below the lowest bit (2)
    EXPECT_TRUE(pa_clip_to_limits(at(0, 0, MASK6), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(*PA_Get_Value_Pointer(at(0, 0, MASK6)), 2);
}

// The value 4 lies between the members 2 and 5 and moves down to 2. The class's Limits entry
// accepts that candidate, since the world refuses only 0xFF by default.
TEST_F(ClipTest, BytesOutsideTheirEnumerationMoveToTheNearestMemberBelow) {
    *PA_Get_Value_Pointer(at(0, 0, ENUM)) = 4;
    EXPECT_TRUE(pa_clip_to_limits(at(0, 0, ENUM), 0, WS_ENGINE, CONN_INTERNAL));
    EXPECT_EQ(*PA_Get_Value_Pointer(at(0, 0, ENUM)), 2);
}

}  // namespace
}  // namespace fx
