// The USB route on a simulated stick: what each archive copies, the marks it clears, a full stick,
// a missing or oversized one, and the last archive times kept in /system.
#include <gtest/gtest.h>

#include "am_test_kit.h"

using namespace amtest;

namespace {

constexpr f64 kHour = 3600.0 * get_ticks_per_second();

// The false selects the manual clock, so time moves when a test advances it. The pointer lets a
// test replace the kit within its body.
class AmUsb : public ::testing::Test {
protected:
    std::unique_ptr<Kit> kit = std::make_unique<Kit>(false);
};

TEST_F(AmUsb, UnattendedArchiveCopiesMarkedFilesOnceAndKeepsTheGrowingOnesMark) {
    // Moving on three hours first keeps t0, three hours back, from falling before the clock's
    // starting point.
    advanceClock(3 * kHour);
    const f64 t0 = get_ticks() - 3 * kHour;
    DRE_SLICE_T* a = kit->addSlice("G1~19700101_A1B2C31E00000001.uhh", pattern(20000, 1), t0, kUsbAndFtp);
    // Without the USB mark this file counts as done for the stick, although it still waits for
    // FTP.
    DRE_SLICE_T* b = kit->addSlice("G1~19700101_A1B2C31E00000002.uhh", pattern(7000, 2), t0 + kHour, kDreAttrFtp);
    DRE_SLICE_T* c =
        kit->addSlice("G1~19700101_A1B2C31E00000003.uhh", pattern(9000, 3), t0 + 2 * kHour, kUsbAndFtp, true);
    c->size = 6000;  // what the growing file held when the archive began
    kit->makeBlock();
    kit->cycle();  // the first planning archives at once

    EXPECT_EQ(readHost(kit->onStick(a)), kit->historyBytes(a));
    EXPECT_FALSE(fs::exists(kit->onStick(b))) << "already archived to USB";
    EXPECT_EQ(readHost(kit->onStick(c)), kit->historyBytes(c).substr(0, 6000));
    EXPECT_EQ(kit->fileMarks(a), kDreAttrFtp) << "USB mark cleared, FTP mark kept";
    // The mark lives in two places, the file's attributes and the listed slice. The recording task
    // clears the slice's copy when it gets the unlock request, so both are checked.
    EXPECT_EQ(a->attributes & kUsbAndFtp, kDreAttrFtp);
    EXPECT_EQ(kit->fileMarks(c), kUsbAndFtp) << "the growing file is copied again next time";
    for (const DRE_SLICE_T* s : {a, b, c}) EXPECT_EQ(s->archiveLock, 0) << s->name();
    EXPECT_EQ(kit->historyLocks(), 0) << "every history lock released";
    EXPECT_EQ(kit->live.status, AM_COMPLETE);
    EXPECT_EQ(kit->alarms[kAmAlarmMediaFailure], 0u);
    EXPECT_GT(kit->archiver().route(AM_ROUTE_USB).lastArchive[0], 0);
    EXPECT_TRUE(fs::exists(kit->root() / "system" / "TimeLastArchive.uhl"));

    // The next day's archive copies only what is still marked: the grown file, whole.
    fs::remove(kit->onStick(a));
    // The recording has finished the file: its full 9000 bytes now count, and with active at 0 a
    // successful copy may clear the USB mark.
    c->size = 9000;
    c->active = 0;
    // The kit's default rate is 3, daily, so 24 hours are certain to pass one midnight.
    advanceClock(24 * kHour);
    kit->cycle();
    // It was removed from the stick above, so it could be there again only through a second copy.
    EXPECT_FALSE(fs::exists(kit->onStick(a))) << "never copied twice";
    EXPECT_EQ(readHost(kit->onStick(c)), kit->historyBytes(c));
    EXPECT_EQ(kit->fileMarks(c), kDreAttrFtp);
}

// With the clock at t0 plus 3 hours, the span begins at t0 plus 2. Going from newest to oldest,
// the slice at 5 hours is skipped, those at 2.8 and 2.2 are taken, and the one at 1.5 is taken
// because it may hold the start of the span. The walk ends there. The slices carry no marks, which
// a demand archive does not need.
TEST_F(AmUsb, DemandArchiveOfTheLastHourStopsAtTheFirstSliceStartingBeforeIt) {
    advanceClock(3 * kHour);
    const f64 t0 = get_ticks() - 3 * kHour;
    // Oldest first; a slice listed after another may start earlier (the clock was set back).
    DRE_SLICE_T* s0 = kit->addSlice("G1~19700101_A1B2C31E00000001.uhh", pattern(100, 1), t0, 0);
    DRE_SLICE_T* s1 = kit->addSlice("G1~19700101_A1B2C31E00000002.uhh", pattern(100, 2), t0 + 1.5 * kHour, 0);
    DRE_SLICE_T* s2 = kit->addSlice("G1~19700101_A1B2C31E00000003.uhh", pattern(100, 3), t0 + 2.2 * kHour, 0);
    DRE_SLICE_T* s3 = kit->addSlice("G1~19700101_A1B2C31E00000004.uhh", pattern(100, 4), t0 + 2.8 * kHour, 0, true);
    DRE_SLICE_T* future = kit->addSlice("G1~19700101_A1B2C31E00000005.uhh", pattern(100, 5), t0 + 5 * kHour, 0);
    // Rate 0 turns unattended archives off, so whatever reaches the stick comes from the demand
    // request.
    kit->config.rate = 0;
    kit->makeBlock();
    kit->cycle();
    kit->live.archive = 1;  // Last Hour
    // The update takes the request and clears the byte; the copying waits for the archiver's own
    // cycle below.
    kit->block->update();
    EXPECT_EQ(kit->live.archive, 0) << "taken";
    kit->cycle();
    EXPECT_FALSE(fs::exists(kit->onStick(future))) << "starts after the end";
    EXPECT_TRUE(fs::exists(kit->onStick(s3)));
    EXPECT_TRUE(fs::exists(kit->onStick(s2)));
    EXPECT_TRUE(fs::exists(kit->onStick(s1))) << "the first one starting before the hour is included";
    EXPECT_FALSE(fs::exists(kit->onStick(s0)));
    EXPECT_EQ(kit->live.status, AM_COMPLETE);
}

// "Suspend Schedule" holds unattended and demand archives alike (alarm 23 while it lasts); once
// resumed, what was due runs in the next cycle.
TEST_F(AmUsb, ASuspendedScheduleCopiesNothingUntilResumed) {
    advanceClock(3 * kHour);
    DRE_SLICE_T* a =
        kit->addSlice("G1~19700101_A1B2C31E00000001.uhh", pattern(5000, 1), get_ticks() - kHour, kUsbAndFtp);
    kit->makeBlock();
    kit->live.suspendSchedule = 1;  // the block clears it when it is made
    kit->block->update();           // the block takes it in one update and hands it over in the next, the
    kit->cycle();                   // cycle where the first planning's archive is due at once
    kit->live.archive = 5;          // All
    kit->cycle();
    // Two midnights pass, so daily archives fall due while the schedule is held, besides the
    // demand request.
    for (int day = 0; day < 2; ++day) {
        advanceClock(24 * kHour);
        kit->cycle();
    }
    EXPECT_FALSE(fs::exists(kit->onStick(a)));
    EXPECT_EQ(kit->fileMarks(a), kUsbAndFtp);
    EXPECT_EQ(kit->archiver().route(AM_ROUTE_USB).state, AM_SUSPENDED);
    EXPECT_EQ(kit->alarms[kAmAlarmDisabled], 1u);
    // Waiting in suspension must not keep the history locked against the recording.
    EXPECT_EQ(kit->historyLocks(), 0);

    kit->live.suspendSchedule = 0;
    kit->block->update();
    kit->cycle();
    EXPECT_EQ(kit->alarms[kAmAlarmDisabled], 0u);
    EXPECT_EQ(kit->archiver().route(AM_ROUTE_USB).state, AM_READY);
    EXPECT_EQ(readHost(kit->onStick(a)), kit->historyBytes(a));
    EXPECT_EQ(kit->fileMarks(a), kDreAttrFtp) << "the unattended archive, due all along, ran";
    EXPECT_EQ(kit->live.status, AM_COMPLETE);
}

struct FullCase {
    const char* name;
    u8 onMediaFull;
    bool copied;
};

class AmUsbFull : public ::testing::TestWithParam<FullCase> {};

// The 2 MiB stick holds about 1200 KiB, leaving some 848 KiB, too little for the new 1024 KiB
// file. Deleting the 900 KiB archive makes room. With onMediaFull at 1 nothing is deleted and the
// archive fails.
TEST_P(AmUsbFull, AFullStickDeletesOnlyThisInstrumentsOldestArchivesOrStops) {
    Kit kit(false, 2u << 20);
    const fs::path ours = kit.stick() / "arc" / "group1" / "A1B2C31E00000000";
    const fs::path theirs = kit.stick() / "arc" / "group1" / "0102031E00000000";
    fs::create_directories(ours / "CSV");
    fs::create_directories(theirs);
    const fs::path oldUhh = ours / "G1~19700101_A1B2C31E00000000.uhh";
    const fs::path oldCsv = ours / "CSV" / "G1~19700101_A1B2C31E00000000-sample-values.csv";
    const fs::path other = theirs / "G1~19700101_0102031E00000000.uhh";
    const fs::path notes = kit.stick() / "notes.txt";
    std::ofstream(oldUhh, std::ios::binary) << pattern(900 << 10, 7);
    std::ofstream(oldCsv) << "a,b\n";
    std::ofstream(other, std::ios::binary) << pattern(300 << 10, 8);
    std::ofstream(notes) << "keep me";
    // The files that must stay get older times, 500 and 100 against 1000, so deleting by age alone
    // would take them first.
    ios::iosUtime("/usb0/arc/group1/A1B2C31E00000000/G1~19700101_A1B2C31E00000000.uhh", 1000);
    ios::iosUtime("/usb0/arc/group1/A1B2C31E00000000/CSV/G1~19700101_A1B2C31E00000000-sample-values.csv", 1000);
    ios::iosUtime("/usb0/arc/group1/0102031E00000000/G1~19700101_0102031E00000000.uhh", 500);
    ios::iosUtime("/usb0/notes.txt", 100);
    DRE_SLICE_T* s = kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", pattern(1 << 20, 9), get_ticks(), kUsbAndFtp);
    kit.config.onMediaFull = GetParam().onMediaFull;
    // Moves the clock past the new slice's start time, so it does not begin after the archive's
    // end.
    maintain_system_ticks(800);
    kit.makeBlock();
    kit.cycle();

    EXPECT_EQ(fs::exists(kit.onStick(s)), GetParam().copied);
    EXPECT_NE(fs::exists(oldUhh), GetParam().copied) << "this instrument's oldest archive";
    EXPECT_NE(fs::exists(oldCsv), GetParam().copied) << "and its CSV go together";
    EXPECT_TRUE(fs::exists(other)) << "another instrument's file stays";
    EXPECT_TRUE(fs::exists(notes));
    // Reading an alarm that was never set creates it as 0, so the 0 also covers an alarm that was
    // not touched.
    EXPECT_EQ(kit.alarms[kAmAlarmMediaFull], GetParam().copied ? 0u : 1u);
    // After a stop the USB mark remains, which leaves the file due for a later archive.
    EXPECT_EQ(kit.fileMarks(s), GetParam().copied ? kDreAttrFtp : kUsbAndFtp);
    EXPECT_EQ(kit.live.status, GetParam().copied ? AM_COMPLETE : AM_FAILED);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AmUsbFull,
                         ::testing::Values(FullCase{"Overwrite", 0, true}, FullCase{"Stop", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AmUsb, MissingPulledAndOversizedSticks) {
    kit->makeBlock();
    AM_Archiver& a = kit->archiver();
    // No cycle runs in this test, so the configuration and the route's state are set by hand
    // before the media check is called directly.
    a.config() = kit->config;
    a.route(AM_ROUTE_USB).state = AM_READY;
    a.getMediaStatus();
    EXPECT_EQ(a.route(AM_ROUTE_USB).state, AM_READY);
    EXPECT_EQ(a.mediaSize(), 64.0 * 1048576);

    // Renaming the host folder plays the pulled stick: the mount stays but its folder is gone.
    fs::rename(kit->stick(), kit->root() / "pulled");
    a.getMediaStatus();
    EXPECT_EQ(a.route(AM_ROUTE_USB).state, AM_MEDIA_MISSING);
    EXPECT_EQ(kit->alarms[kAmAlarmMediaMissing], 1u);
    EXPECT_EQ(a.mediaSize(), 0);

    fs::rename(kit->root() / "pulled", kit->stick());
    a.getMediaStatus();
    EXPECT_EQ(a.route(AM_ROUTE_USB).state, AM_SUSPENDED) << "until the next suspend check resumes it";
    EXPECT_EQ(kit->alarms[kAmAlarmMediaMissing], 0u);

    // 16 GiB counts as missing: its size must not wrap below the limit.
    ios::iosMountFolder("/usb0", kit->stick().string(), 16ull << 30);
    // 16 GiB is 2^34 bytes, a multiple of 2^32, so a 32-bit byte count would come out as 0.
    a.getMediaStatus();
    EXPECT_EQ(a.route(AM_ROUTE_USB).state, AM_MEDIA_MISSING);
    EXPECT_EQ(kit->alarms[kAmAlarmMediaMissing], 1u);
    EXPECT_EQ(a.mediaSize(), 0);
}

// The text is a count of groups, then that many times for route 0, then as many for route 1.
struct TimeFileCase {
    const char* name;
    std::string text;
    bool kept;  // read whole, not rewritten
    f64 route0group0, route1group0;
};

// With a count of 30, route 1 starts at the 31st value, 1030. With 40 it starts at the 41st, 2040,
// so the file's own count sets the offset even though 30 groups are in use. One bad or absent
// value discards the whole file: the 5 before "nan" is not kept either.
TEST_F(AmUsb, TimeLastArchiveFile) {
    std::string sixty = "30";
    for (int i = 0; i < 60; ++i) sixty += "," + std::to_string(1000 + i);
    std::string forty = "40";
    for (int i = 0; i < 80; ++i) forty += "," + std::to_string(2000 + i);
    const TimeFileCase cases[] = {
        {"30 and 60 values", sixty, true, 1000, 1030},
        {"a larger count keeps 30 a route", forty, true, 2000, 2040},
        {"short", "30,1,2,3", false, 0, 0},
        {"nan", "2,5,nan,7,8", false, 0, 0},
        {"negative", "2,5,-6,7,8", false, 0, 0},
        {"no count", "x", false, 0, 0},
    };
    for (const TimeFileCase& c : cases) {
        // The old kit must go before the new one is built. Assigning directly would destroy it
        // afterwards, and its destructor resets the devices and shuts down the clock the new kit
        // had just started.
        kit.reset();
        kit = std::make_unique<Kit>(false);
        // The file has to be in place before makeBlock, because the times are read while the block
        // is made; no cycle runs here.
        std::ofstream(kit->root() / "system" / "TimeLastArchive.uhl") << c.text;
        kit->makeBlock();
        AM_Archiver& a = kit->archiver();
        EXPECT_EQ(a.route(0).lastArchive[0], c.route0group0) << c.name;
        EXPECT_EQ(a.route(1).lastArchive[0], c.route1group0) << c.name;
        const std::string now = readHost(kit->root() / "system" / "TimeLastArchive.uhl");
        if (c.kept) {
            EXPECT_EQ(now, c.text) << c.name;
        } else {
            EXPECT_EQ(now.substr(0, 5), "30,0,") << c.name << ": rewritten with the current values";
        }
    }
}

}  // namespace
