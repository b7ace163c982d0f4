// The user linearisation block: which tables reach the analogue inputs' "User n" tables, the
// point counts at the ends of the range, and the changed flags the inputs watch.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "blockgen/UserLin.h"
#include "io_lin/lin_tables.h"
#include "model/instances.h"
#include "model/registry.h"
#include "testsupport/block_class.h"
#include "userlin/userlin.h"

namespace {

using Points = std::vector<std::pair<f32, f32>>;

// Points go into a block instance's non-volatile record, and the copy in use is looked for in the
// global tables. Instance n feeds type_user_lin(n+1), so instance 1 belongs to type_user_lin2.
// Those tables outlive a test, hence the reset before and after.
class UserLinTest : public ::testing::Test {
protected:
    void SetUp() override { ioUserLinReset(); }
    void TearDown() override { ioUserLinReset(); }
    static UserLin_nv_t* nv(u8 instance) {
        return reinterpret_cast<UserLin_nv_t*>(exe_get_nv_data(make_block_key(UserLin_CLASS_ID, instance)));
    }
    static void store(u8 instance, const Points& points) {
        nv(instance)->count = static_cast<u8>(points.size());
        // The record has room for 32 points, so further ones are not stored although the count
        // keeps the full size.
        for (std::size_t k = 0; k < points.size() && k < 32; ++k) {
            // X and Y alternate in one array: the third point {2, 5} lands in point[4] and
            // point[5].
            nv(instance)->point[2 * k] = points[k].first;
            nv(instance)->point[2 * k + 1] = points[k].second;
        }
    }
    // A write of the table as the parameter database leaves it: stored, then the effect. Answers
    // what was printed.
    static std::string write(u8 instance, const Points& points) {
        store(instance, points);
        u8* ram = exe_get_RAM_data(make_block_key(UserLin_CLASS_ID, instance));
        // The effect has no argument for the instance, so the first RAM byte carries its number.
        ram[0] = instance;
        // Capturing starts just before the effect, so the text returned is what the effect
        // printed.
        testing::internal::CaptureStdout();
        UserLin_Effects(1, ram, reinterpret_cast<u8*>(nv(instance)), 2, CONN_INTERNAL_FOR_TEST);
        return testing::internal::GetCapturedStdout();
    }
    static constexpr u8 CONN_INTERNAL_FOR_TEST = 0xFF;
};

TEST_F(UserLinTest, TablesReachTheInputsOnlyWhenBothColumnsRise) {
    struct Case {
        const char* what;
        Points points;
        bool taken;
    } const cases[] = {
        {"rising", {{0, 0}, {1, 1}, {2, 5}}, true},   {"falling x", {{0, 0}, {1, 1}, {0.5f, 2}}, false},
        {"equal x", {{0, 0}, {1, 1}, {1, 2}}, false}, {"equal y", {{0, 0}, {1, 3}, {2, 3}}, false},
        {"falling y", {{0, 4}, {1, 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset puts back a two-point table and clears the changed flags, so each case starts
        // from the same table in use.
        ioUserLinReset();
        const std::string printed = write(1, c.points);
        EXPECT_EQ(type_user_lin2.invalid, c.taken ? 0u : 1u);
        // The flag tells the inputs to pick up new content, so a refused table must leave it at 0.
        EXPECT_EQ(type_user_lin2.changed[0], c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(type_user_lin2.count, c.points.size());
            // Index 2 exists because the one accepted case has three points; its last, {2, 5},
            // splits into raw 2 and eng 5.
            EXPECT_EQ(type_user_lin2.raw[2], 2.0f);
            EXPECT_EQ(type_user_lin2.eng[2], 5.0f);
        } else {
            EXPECT_EQ(printed, "USER LIN TABLE NOT MONOTONIC\n\r");
            EXPECT_EQ(type_user_lin2.count, 2) << "the table in use keeps its content";
            EXPECT_EQ(type_user_lin2.raw[1], 1.0f);
            // A refusal stops the copy but does not undo the write, so the stored points and those
            // in use may differ.
            EXPECT_EQ(nv(1)->count, c.points.size()) << "the written value stays";
        }
        EXPECT_EQ(type_user_lin1.changed[0], 0) << "other tables untouched";
    }
}

TEST_F(UserLinTest, PointCountsAtTheEndsOfTheRange) {
    Points full;
    // Y is twice X, so both columns rise and the last point is 31 and 62.
    for (int k = 0; k < 32; ++k) full.emplace_back(static_cast<f32>(k), static_cast<f32>(2 * k));
    EXPECT_EQ(write(3, full), "");
    EXPECT_EQ(type_user_lin4.count, 32);
    EXPECT_EQ(type_user_lin4.raw[31], 31.0f);
    EXPECT_EQ(type_user_lin4.eng[31], 62.0f);
    // Going from 32 points to 2 shows that the count shrinks with the table. Negative values are
    // fine as long as both columns rise.
    EXPECT_EQ(write(3, {{-5, -1}, {5, 1}}), "");
    EXPECT_EQ(type_user_lin4.count, 2);
    // Counts the parameter's limits refuse, should they be found stored: the copy is refused and
    // nothing past the block's points is read.
    for (const u8 count : {u8{0}, u8{1}, u8{33}, u8{255}}) {
        SCOPED_TRACE(int(count));
        // The count is set straight in the record, past store(), to get values that do not match
        // the points. 0 and 1 are too few for a line, 33 and 255 more than the record holds.
        nv(3)->count = count;
        EXPECT_EQ(UserLin_copy_table(3, reinterpret_cast<u8*>(nv(3))), 1);
        // The 2 is left from the last accepted write; a refused copy must not touch it.
        EXPECT_EQ(type_user_lin4.count, 2);
        EXPECT_EQ(type_user_lin4.invalid, 1u);
    }
    EXPECT_EQ(UserLin_copy_table(4, reinterpret_cast<u8*>(nv(3))), 1) << "no fifth table";
}

TEST_F(UserLinTest, ColdStartGivesTheIdentityAndConfigurationCopiesIt) {
    testsupport::BlockRun block(UserLin_CLASS_ID, 2);
    // A falling table is stored first so that the defaults can be told from leftovers: X1 has to
    // change from 3 to 0.
    store(2, {{3, 3}, {1, 1}});
    UserLin_cold_start(0, block.ram(), block.nv(), 2);
    EXPECT_EQ(nv(2)->count, 2);
    EXPECT_EQ(block.get(UserLin_param::S0_X2), 1.0f);
    EXPECT_EQ(block.get(UserLin_param::S0_Y2), 1.0f);
    EXPECT_EQ(block.get(UserLin_param::S0_X1), 0.0f);
    EXPECT_EQ(block.get(UserLin_param::S0_X3), 0.0f);
    // The flags are cleared by hand so that a 1 afterwards can come only from the configuration
    // cycle.
    std::memset(type_user_lin3.changed, 0, kLinChannels);
    block.run(1, FBLOCK_MODE_CONFIG);
    EXPECT_EQ(type_user_lin3.invalid, 0u);
    // The last channel is checked to show that the flags are raised up to the end of the array.
    EXPECT_EQ(type_user_lin3.changed[kLinChannels - 1], 1);
    std::memset(type_user_lin3.changed, 0, kLinChannels);
    block.run(1);
    EXPECT_EQ(type_user_lin3.changed[0], 0) << "an ordinary cycle copies nothing";
}

TEST_F(UserLinTest, PointsAreShownUpToTheCount) {
    testsupport::BlockRun block(UserLin_CLASS_ID, 0);
    // With a count of 3, point 3 is still shown, while 4 and the last one, 32, are hidden.
    nv(0)->count = 3;
    EXPECT_EQ(UserLin_AvailAlt(0, block.ram(), block.nv(), 2, 0xFF), 1);
    EXPECT_EQ(UserLin_AvailAlt(3, block.ram(), block.nv(), 2, 0xFF), 1);
    EXPECT_EQ(UserLin_AvailAlt(4, block.ram(), block.nv(), 2, 0xFF), 0);
    EXPECT_EQ(UserLin_AvailAlt(32, block.ram(), block.nv(), 2, 0xFF), 0);
}

}  // namespace
