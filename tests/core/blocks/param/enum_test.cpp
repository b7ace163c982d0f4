// Enumeration search, membership and the bounded nearest-value search.
#include "fixture_class.h"
#include "model/registry.h"
#include "param/enums.h"
#include "param/write.h"

namespace fx {
namespace {

using EnumTest = ParamTest;

TEST_F(EnumTest, FindPairOf0xFFSignedAndUnsigned) {
    const EnumPair pairs[] = {{0x00, 0, 1}, {0xFF, 0, 2}};
    const EnumDescriptor e{pairs, 2, 0, 0xFFFF};
    EXPECT_EQ(find_enum_pair(&e, 0xFF, false), 1);
    EXPECT_EQ(find_enum_pair(&e, -1, false), -1);
    EXPECT_EQ(find_enum_pair(&e, -1, true), 1);
    EXPECT_EQ(find_enum_pair(&e, 0xFF, true), -1);
    EXPECT_EQ(find_enum_pair(nullptr, 0, false), -1);
}

TEST_F(EnumTest, SparseAndSharedEnumerations) {
    EXPECT_TRUE(sparse_enum(param_enum(at(0, 0, ENUM))));
    EXPECT_FALSE(sparse_enum(param_enum(at(0, 0, BIT3))));
    EXPECT_EQ(param_enum(at(0, 0, BIT3)), &GlobalsEnums[7]);
    EXPECT_FALSE(isEnumerated(at(0, 0, BIT3)));  // Off/On does not count
    EXPECT_TRUE(isEnumerated(at(0, 0, ENUM)));
    EXPECT_EQ(ui_get_num_enums(at(0, 0, ENUM)), 4);
    EXPECT_EQ(ui_get_num_enums(at(0, 0, BYTE)), 0);
}

TEST_F(EnumTest, ClassEnumerationsOfSignedTypesCompareSigned) {
    EXPECT_TRUE(is_value_enumerated(at(0, 0, SIGNED), -1));
    EXPECT_FALSE(is_value_enumerated(at(0, 0, SIGNED), 0xFF));
    EXPECT_TRUE(is_value_enumerated(at(0, 0, ENUM), 7));
    EXPECT_FALSE(is_value_enumerated(at(0, 0, BYTE), 0));
}

TEST_F(EnumTest, NearestValueBelow) {
    EXPECT_EQ(ui_change_enum_val(at(0, 0, ENUM), 6, 0, WS_ENGINE), 5);
    EXPECT_EQ(ui_change_enum_val(at(0, 0, ENUM), 3, 0, WS_ENGINE), 2);
    EXPECT_EQ(ui_change_enum_val(at(0, 0, ENUM), 200, 0, WS_ENGINE), 7);  // clamped to the high limit first
    EXPECT_EQ(ui_change_enum_val(at(0, 0, BYTE), 200, 0, WS_ENGINE), 100);
}

TEST_F(EnumTest, RejectedCandidatesMoveOnAndTheSearchEnds) {
    world().enum_rejected = 5;
    EXPECT_EQ(ui_change_enum_val(at(0, 0, ENUM), 6, 0, WS_ENGINE), 2);
    world().enum_rejected = 0;
    EXPECT_EQ(ui_change_enum_val(at(0, 0, ENUM), 1, 0, WS_ENGINE), 7);  // below the first value: the last
    world().enum_reject_all = true;
    // nothing is acceptable: the search gives up with the clamped value instead of looping
    EXPECT_EQ(ui_change_enum_val(at(0, 0, ENUM), 200, 0, WS_ENGINE), 10);
}

}  // namespace
}  // namespace fx
