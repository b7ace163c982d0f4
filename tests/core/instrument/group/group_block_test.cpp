// The recording group block: cold start, intervals, rules and rights, write effects (points,
// interval zoom, notes), the history drive figures and the recording status.
#include <cmath>
#include <string>

#include "access/connection.h"
#include "access/rights.h"
#include "access/security_services.h"
#include "group_fixture.h"
#include "model/data_types.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "queues/group_message.h"
#include "testsupport/param_hooks.h"
#include "testsupport/text16.h"

namespace group_test {
namespace {

using namespace qv_group_param;

constexpr u64 kMiB = 1u << 20;
u64 g_drive_size = 0;
u64 g_drive_free = 0;
u8 g_zoom = 0;
// One bit per permission number: bit 4 set grants permission 4.
u32 g_permissions = 0;

// Writes as a given connection. The slot is marked as writing only for the duration of the call
// and only when it is the writer, so later internal writes are not taken for the connection's.
// Point words such as 0x2105 pass through the float exactly.
u32 write_as(u8 connection, CISP cisp, f32 value, u8 group = 0) {
    connectionSetWriting(kSlot, connection == kSlot);
    const u32 status = pa_write_float(PT_F32, cisp_with_instance(cisp, group), WS_COMMS, 0, connection, value);
    connectionSetWriting(kSlot, false);
    return status;
}

// Adds cold-started groups and a permission table to the group fixture. The base SetUp has zeroed
// the blocks, so the defaults the tests see come from the cold start here.
class GroupBlock : public GroupTest {
protected:
    void SetUp() override {
        GroupTest::SetUp();
        testsupport::set_instrument_mode([](void*) -> u8 { return 2; });
        g_permissions = 0;
        // Static, since the table is handed over by address and is used after SetUp returns. Only
        // the engineer can hold a permission, and g_permissions is read at each question, so a
        // test can change rights between two writes.
        static constexpr UserTableHooks kTable{.has_permission = [](void*, u16 user, u8 p) {
            return user == kEngineer && (g_permissions >> p & 1u) != 0;
        }};
        security_ports::set_user_table(&kTable);
        for (u8 g = 0; g < GROUP_COUNT; ++g) qv_group_cold_start(0, ram_bytes(g), nv_bytes(g), g);
    }
};

TEST_F(GroupBlock, ColdStartRecordsGroupOneEveryTenSecondsWithNoPoints) {
    for (u8 g = 0; g < GROUP_COUNT; ++g) {
        EXPECT_EQ(testsupport::narrow(nv(g)->descriptor), "Group " + std::to_string(g + 1));
        EXPECT_EQ(nv(g)->enable, g == 0 ? 1 : 0) << int{g};
        EXPECT_EQ(getRecordingInterval(g), 10000);
        EXPECT_EQ(getRecordingIntervalB(g), 10000);
        EXPECT_EQ(getTrendInterval(g), 10000);
        EXPECT_EQ(getTrendIntervalB(g), 10000);
        EXPECT_EQ(getNumberRecordPoints(nv_bytes(g)), 0);
    }
    EXPECT_EQ(nv()->grid_type, 1);
    EXPECT_EQ(nv()->major_divisions, 5);
    EXPECT_EQ(nv()->minor_divisions, 1);
    EXPECT_EQ(testsupport::narrow(&nv(3)->note[0]), "Note 1");
    // Notes lie 101 characters apart in one array, so the tenth starts at 9 * 101 = 909.
    EXPECT_EQ(testsupport::narrow(&nv(3)->note[9 * 101]), "Note 10");
    // The descriptor is reached through its parameter too.
    EXPECT_EQ(nv_bytes(0) + 520, PA_Get_Value_Pointer(S1_Descriptor));
}

TEST_F(GroupBlock, IntervalCodesOutsideOneToFifteenGiveTheShortestInterval) {
    // Codes 1 to 15 select from the table; 0, 16, negative and large codes all fall back to 125
    // ms, so a corrupt setting still gives a usable, nonzero interval.
    const struct {
        i32 code, ms;
    } cases[] = {{0, 125},      {1, 250},  {3, 1000}, {6, 10000}, {9, 60000},
                 {15, 3600000}, {16, 125}, {-1, 125}, {1000, 125}};
    for (const auto& c : cases) EXPECT_EQ(intervalToMilliseconds(c.code), c.ms) << c.code;
    // Index 30 would be group 31, which does not exist; it gets the same fallback and not the
    // 10000 ms of a cold-started group.
    EXPECT_EQ(getRecordingInterval(30), 125);
    EXPECT_EQ(getPointModule(nullptr, 0), 0);
    set_point(0, 239, 33, 250);
    EXPECT_EQ(getPointModule(nv_bytes(), 239), 33);
    EXPECT_EQ(getPointChannel(nv_bytes(), 239), 250);
    // Points run from 0 to 239, so 240 is the first index past the end and reads as 0.
    EXPECT_EQ(getPointChannel(nv_bytes(), 240), 0);
}

TEST_F(GroupBlock, RulesAndTheRightsAConnectionNeeds) {
    // Front-panel and internal questions: the base answers.
    nv()->enable = 0;
    EXPECT_FALSE(isAvailable(S2_Suspend, 3, WS_UI, CONN_INTERNAL)) << "Suspend only while recording is enabled";
    nv()->enable = 1;
    EXPECT_TRUE(isAvailable(S2_Suspend, 3, WS_UI, CONN_INTERNAL));
    EXPECT_FALSE(isAlterable(S2_Suspend, 3, WS_UI, CONN_INTERNAL)) << "Suspend is for wires";
    EXPECT_TRUE(isAlterable(S2_Suspend, 3, WS_WIRE, CONN_INTERNAL));
    for (u8 source : {WS_UI, WS_WIRE}) EXPECT_FALSE(isAvailable(S2_Status, 3, source, CONN_INTERNAL));
    for (u8 source : {WS_COMMS, WS_UI_5}) EXPECT_TRUE(isAvailable(S2_Status, 3, source, CONN_INTERNAL));

    // A writing connection: a note needs no right, acknowledge needs 4, the rest Full Configuration.
    EXPECT_EQ(write_as(kSlot, S2_Point1, 0x0101), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(write_as(kSlot, S3_Acknowledge, 1), WRITE_NOT_ALTERABLE);
    // The permissions are replaced at each step, not added. With only permission 4 the acknowledge
    // passes while the interval write is still refused.
    g_permissions = 1u << 4;
    EXPECT_EQ(write_as(kSlot, S3_Acknowledge, 1), WRITE_OK);
    EXPECT_EQ(write_as(kSlot, S2_IntervalA, 3), WRITE_NOT_ALTERABLE);
    g_permissions = 1u << PERMISSION_FULL_CONFIGURATION;
    EXPECT_EQ(write_as(kSlot, S2_IntervalA, 3), WRITE_OK);
    EXPECT_EQ(write_as(kSlot, S2_Point1, 0x0101), WRITE_OK);
}

TEST_F(GroupBlock, PointWritesReachTheStoreWithTheirWriteSource) {
    // Static so that the hook lambda can reach it without a capture; it therefore has to be
    // cleared before use.
    static std::vector<std::pair<std::size_t, u8>> commits;
    commits.clear();
    testsupport::set_nv_commit([](void*, u8* dest, const u8* bytes, u8 length, u8 source) -> u8 {
        // This hook takes the place of the store's own write, so it must copy the bytes itself or
        // the point would never change.
        std::memcpy(dest, bytes, length);
        commits.emplace_back(static_cast<std::size_t>(dest - nv_bytes(2)), source);
        return 0;
    });
    ASSERT_EQ(write_as(CONN_INTERNAL, S2_Point240, 0x2105, 2), WRITE_OK);
    testsupport::set_nv_commit(nullptr);
    ASSERT_EQ(commits.size(), 2u) << "the store step, then the effect's write";
    // Point 240 has index 239, so it lies at byte 40 + 2 * 239 = 518. The effect must pass on
    // WS_COMMS, the source of the original write.
    EXPECT_EQ(commits[1], (std::pair<std::size_t, u8>{40 + 2 * 239, WS_COMMS}));
    // 0x2105 splits into source 0x21, which is 33 or a virtual channel, and channel 5.
    EXPECT_EQ(getPointModule(nv_bytes(2), 239), 0x21);
    EXPECT_EQ(getPointChannel(nv_bytes(2), 239), 0x05);
}

TEST_F(GroupBlock, IntervalWritesMoveTheTrendZoomLimit) {
    GroupHooks hooks;
    hooks.set_zoom_limit_hi = [](u8 v) { g_zoom = v; };
    group_set_hooks(hooks);
    // Interval code 4 moves the limit to 13. The later write of code 11 to IntervalB must leave
    // that value standing.
    ASSERT_EQ(write_as(CONN_INTERNAL, S2_IntervalA, 4), WRITE_OK);
    EXPECT_EQ(g_zoom, 13);
    ASSERT_EQ(write_as(CONN_INTERNAL, S2_IntervalB, 11), WRITE_OK);
    EXPECT_EQ(g_zoom, 13) << "IntervalA decides";
}

TEST_F(GroupBlock, ANoteIsSentAsUserCommaNoteAndThenEmptied) {
    const char note[] = "Batch 7 started late";
    // The text goes in one character at a time, each at its own index. The fixture grants no
    // permission here, so this also shows that a note needs none.
    for (std::size_t k = 0; note[k] != 0; ++k) {
        ASSERT_EQ(pa_write_unicode_char(static_cast<u8>(note[k]), PT_STRING, cisp_with_instance(S4_Note, 5), WS_COMMS,
                                        static_cast<u8>(k), kSlot),
                  WRITE_OK);
    }
    // Writing the terminator completes the text and runs the effect.
    connectionSetWriting(kSlot, true);
    // The note has 20 characters and sizeof counts the terminator too, so sizeof note - 1 = 20 is
    // the index just after the last character.
    ASSERT_EQ(pa_write_unicode_char(0, PT_STRING, cisp_with_instance(S4_Note, 5), WS_COMMS, sizeof note - 1, kSlot),
              WRITE_OK);
    connectionSetWriting(kSlot, false);
    const auto records = queues->all(5);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0],
              testsupport::group_record_bytes(kGroupMessageText, now_ms(), "Engineer,Batch 7 started late"));
    EXPECT_EQ(ram(5)->note[0], 0);
    EXPECT_TRUE(queues->all(4).empty());
}

TEST_F(GroupBlock, FlashFiguresAreSizeFreeAndDaysAtTheRecordingRate) {
    GroupHooks hooks;
    hooks.history_drive_size = [] { return g_drive_size; };
    hooks.history_drive_free = [] { return g_drive_free; };
    group_set_hooks(hooks);
    g_drive_size = 64 * kMiB;
    // The 5 spare bytes do not make a whole megabyte, so 47 is counted.
    g_drive_free = 47 * kMiB + 5;
    // Group 1: 10 points every 10 s, normal compression: 10 x 5 + 5 + 2 = 57 bytes per sample.
    for (unsigned k = 0; k < 10; ++k) set_point(0, k, 33, static_cast<u8>(k + 1));
    // 57 bytes every 10 s are 5.7 bytes per second, and the factor 1.005 adds half a percent. That
    // gives about 183045 s, or 2.12 days, per megabyte.
    const f64 per_mb = 1048576.0 / (1.005 * 5.7);
    EXPECT_NEAR(secondsPerMegabyteOfFlash(), per_mb, per_mb * 1e-6);
    groupUpdateFlashFigures(ram_bytes(), nv_bytes());
    EXPECT_EQ(static_cast<f32>(ram()->flash_size), 64.0f);
    EXPECT_EQ(static_cast<f32>(ram()->flash_free), 46.0f);  // 47 whole free megabytes, less the margin
    // The duration is worked out from the whole drive size and not from the free space: 2.12 days
    // for each of 64 megabytes, about 135.6 days.
    EXPECT_NEAR(static_cast<f32>(ram()->flash_duration), per_mb / 86400.0 * 64.0, 1e-3);

    // High compression and a second group add up.
    nv()->uhh_compression = 1;
    nv(1)->enable = 1;
    set_point(1, 0, 1, 1);
    // Compression is set for group 1 only: its points take 2 bytes instead of 5, so a sample is 27
    // bytes. The single point of group 2 makes 8 bytes. Together that is 2.7 + 0.8 = 3.5 bytes per
    // second.
    const f64 rate = (10 * 2 + 5 + 2) / 10.0 + (1 * 5 + 1 + 2) / 10.0;
    EXPECT_NEAR(secondsPerMegabyteOfFlash(), 1048576.0 / (1.005 * rate), 1e-2);

    // The rate the recording engine records at (interval B selected, or slowed down after an
    // overload); a group it records nothing for uses nothing up.
    hooks.recording_interval_ms = [](u8 group) { return group == 0 ? 2500 : 0; };
    group_set_hooks(hooks);
    EXPECT_NEAR(secondsPerMegabyteOfFlash(), 1048576.0 / (1.005 * (27 / 2.5)), 1e-2);
    hooks.recording_interval_ms = nullptr;
    group_set_hooks(hooks);
}

TEST_F(GroupBlock, NoGroupRecordingGivesAFiniteFigure) {
    GroupHooks hooks;
    hooks.history_drive_size = [] { return g_drive_size; };
    hooks.history_drive_free = [] { return g_drive_free; };
    group_set_hooks(hooks);
    g_drive_size = 8 * kMiB;
    g_drive_free = kMiB / 2;  // less than the margin: nothing shown free
    // The cold start enables only group 1, so no group records after this. The rate is then 0, and
    // the figure must come out as 0 instead of a division by zero.
    nv()->enable = 0;
    EXPECT_EQ(secondsPerMegabyteOfFlash(), 0.0);
    groupUpdateFlashFigures(ram_bytes(), nv_bytes());
    EXPECT_TRUE(std::isfinite(static_cast<f32>(ram()->flash_duration)));
    EXPECT_EQ(static_cast<f32>(ram()->flash_duration), 0.0f);
    EXPECT_EQ(static_cast<f32>(ram()->flash_free), 0.0f);
}

TEST_F(GroupBlock, FiguresRefreshForSupervisorsAndInConfigurationAndStatusEveryCycle) {
    GroupHooks hooks;
    hooks.history_drive_size = [] { return g_drive_size; };
    hooks.recording_status = [](u8 group) -> u8 { return group == 2 ? 4 : 3; };
    group_set_hooks(hooks);
    // Takes away the mode 2 set by the fixture, which would refresh the figures by itself and hide
    // the effect of the panel's level.
    testsupport::set_instrument_mode(nullptr);  // operating
    g_drive_size = 32 * kMiB;
    run(2);
    // The fixture zeroed this RAM, so 0 shows that the figure was not written, while the status
    // beside it was updated in the same cycle.
    EXPECT_EQ(static_cast<f32>(ram(2)->flash_size), 0.0f) << "not refreshed for a logged-out panel";
    EXPECT_EQ(ram(2)->status, 4);
    testsupport::set_ui_sources([](void*) -> u8 { return 2; }, nullptr);
    run(2);
    EXPECT_EQ(static_cast<f32>(ram(2)->flash_size), 32.0f);
    run(7);
    EXPECT_EQ(ram(7)->status, 3);
}

}  // namespace
}  // namespace group_test
