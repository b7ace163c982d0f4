#include "systime/system_ticks.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../nvmem/nv_board_fixture.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "nvmem/error_log.h"
#include "nvmem/nv_map.h"
#include "testsupport/power_cut.h"

namespace {

namespace power_cut = testsupport::power_cut;
constexpr u32 k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC, the test board's start time
// The start loads the clock as the chip's second turns over: its first turnover on the test board.
constexpr u32 kLoaded = k2024 + 1;

class SystemTimeTest : public NvBoardTest {
protected:
    void TearDown() override {
        system_ticks_set_io_hooks({});
        g_sntp_wake_sem = nullptr;
        error_log::setStampSource(nullptr);
        NvBoardTest::TearDown();
    }
    void inTask(const std::function<void()>& fn) { ASSERT_TRUE(board().runInTask(fn)); }
    void init() {
        inTask([] { initialise_system_ticks(); });
    }
    // Runs the start-up and answers what it printed.
    std::string initPrinting() {
        ::testing::internal::CaptureStdout();
        init();
        return ::testing::internal::GetCapturedStdout();
    }

    std::vector<u8> segmentRecord(u32 copyOffset = kFramPrimaryOffset) const {
        const u8* p = window() + copyOffset + kSegmentRecordFramOffset;
        return {p, p + kSegmentRecordSize};
    }
    void putSegmentRecord(const std::vector<u8>& record, u32 copyOffset = kFramPrimaryOffset) const {
        std::copy(record.begin(), record.end(), window() + copyOffset + kSegmentRecordFramOffset);
    }
    static u32 segment() {
        f64 ticks = 0;
        u32 seg = 0;
        get_ticks_and_seg(&ticks, &seg);
        return seg;
    }
    BrokenDownTime rtcNow() {
        BrokenDownTime bd{};
        int rc = -1;
        inTask([&] { rc = read_from_rtc(bd); });
        EXPECT_EQ(rc, 0);
        return bd;
    }
    std::string fileText(const char* name) const {
        std::ifstream in(systemFile(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(SystemTimeTest, SegmentGrowsByTwoPerStartAndOnePerSet) {
    putSegmentRecord({0, 0, 0, 7, static_cast<u8>(0xA5 + 7)});
    init();
    EXPECT_EQ(segment(), 9u);
    EXPECT_EQ(segmentRecord(), (std::vector<u8>{0, 0, 0, 9, 0xA5 + 9}));
    EXPECT_EQ(segmentRecord(kFramSecondaryOffset), segmentRecord());

    inTask([] { set_system_time(k2024 + 3600); });
    EXPECT_EQ(segment(), 9u);  // the new segment starts with the new time, at the next cycle
    maintain_system_ticks(1);
    EXPECT_EQ(segment(), 10u);

    restart();
    init();
    EXPECT_EQ(segment(), 12u);
}

TEST_F(SystemTimeTest, DamagedSegmentRecordRestartsCountingAtZero) {
    putSegmentRecord({0, 0, 0, 7, 0x00});
    init();
    EXPECT_EQ(segment(), 0u);
    EXPECT_EQ(segmentRecord(), (std::vector<u8>{0, 0, 0, 0, 0xA5}));
}

// A save cut while the primary was written: the secondary still holds the counter.
TEST_F(SystemTimeTest, TornPrimarySegmentRecordIsReadFromTheSecondary) {
    putSegmentRecord({0, 0, 0, 7, static_cast<u8>(0xA5 + 7)}, kFramSecondaryOffset);
    putSegmentRecord({0, 0, 1, 7, static_cast<u8>(0xA5 + 7)});
    init();
    EXPECT_EQ(segment(), 9u);
    EXPECT_EQ(segmentRecord(), (std::vector<u8>{0, 0, 0, 9, 0xA5 + 9}));
    EXPECT_EQ(segmentRecord(kFramSecondaryOffset), segmentRecord());
}

// A cut at any write of the segment record (the start's +2, a clock set's +1; both copies): the next
// start counts on from the counter before that write or after it, so a segment number already used
// is never handed out again.
TEST_F(SystemTimeTest, PowerCutWhileTheSegmentRecordIsWritten) {
    putSegmentRecord({0, 0, 0, 7, static_cast<u8>(0xA5 + 7)});
    putSegmentRecord({0, 0, 0, 7, static_cast<u8>(0xA5 + 7)}, kFramSecondaryOffset);
    power_cut::SavedState saved;
    restartAfter([&](const std::string& dir) { saved.save(dir); });
    const u32 stored[] = {7, 9, 10};  // the counter in FRAM before the operation and after each step
    power_cut::Scenario s;
    s.name = "segment_record";
    s.restore = [&] { restartAfter([&](const std::string& dir) { saved.restore(dir); }); };
    s.operation = [] {
        power_cut::step(1);
        initialise_system_ticks();
        power_cut::step(2);
        set_system_time(k2024 + 3600);
        maintain_system_ticks(1);
    };
    s.run = [this](const std::function<void()>& op) { board().runInTask(op); };
    s.check = [&](const power_cut::Cut& cut) {
        restart();
        init();
        const std::size_t after = static_cast<std::size_t>(cut.step);
        const std::size_t before = after == 0 ? 0 : after - 1;
        const u32 now = segment();
        EXPECT_TRUE(now == stored[before] + 2 || now == stored[after] + 2)
            << "segment " << now << " after a cut in step " << after;
        EXPECT_EQ(segmentRecord(kFramSecondaryOffset), segmentRecord());
    };
    s.ci_cuts = 40;
    power_cut::run(s);
}

TEST_F(SystemTimeTest, StartLoadsTheClockFromTheRtcAsItsSecondTurnsOver) {
    const std::string printed = initPrinting();
    EXPECT_EQ(get_ticks(), kLoaded * 8.0);
    EXPECT_EQ(get_elapsed_ticks(), kElapsedTicksAtStart);
    EXPECT_FALSE(system_ticks_clock_failure());
    EXPECT_EQ(system_os_clock_seconds(), kLoaded);
    EXPECT_NE(printed.find("Current Time: 0:0:1 1/1/2024\n"), std::string::npos);
}

// Every wait of the clock chip's bus driver is a wake-up of the reading task on the host, about 30 a
// one-register transaction. The start reads the whole time once (8 transactions), then the seconds
// register alone, a tick at a time, until it turns: here a whole second of it. A whole read every
// time, with waits of their own after each register access, took over 4,000.
TEST_F(SystemTimeTest, TheTurnIsWaitedForOnTheSecondsRegisterAlone) {
    long wakeUps = 0;
    inTask([&] {
        rusage before{};
        rusage after{};
        getrusage(RUSAGE_THREAD, &before);
        initialise_system_ticks();
        getrusage(RUSAGE_THREAD, &after);
        wakeUps = after.ru_nvcsw - before.ru_nvcsw;
    });
    EXPECT_EQ(get_ticks(), kLoaded * 8.0);
    EXPECT_LT(wakeUps, 2400);
}

// The kernel's 32-bit tick count may wrap between the load and the read (it does in the wrap run).
TEST_F(SystemTimeTest, OsClockSecondsCountOnAcrossTheTickWrap) {
    init();
    const auto rate = static_cast<std::uint64_t>(sysClkRateGet());
    struct Step {
        std::uint64_t seconds;
        u32 expected;
    };
    for (const Step& step : {Step{1, kLoaded + 1}, Step{1, kLoaded + 2}, Step{58, kLoaded + 60}}) {
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(step.seconds * rate));
        EXPECT_EQ(system_os_clock_seconds(), step.expected);
    }
}

class StoppedOscillatorTest : public SystemTimeTest {
protected:
    void SetUp() override {
        options_.boardToml = "[identity]\nmac = \"02:10:20:30:40:50\"\n[power]\nrtc_battery_removed = true\n";
        SystemTimeTest::SetUp();
    }
};

TEST_F(StoppedOscillatorTest, ClockStaysAtTheEpochAndTheRtcIsDefaulted) {
    const std::string printed = initPrinting();
    EXPECT_EQ(get_ticks(), 0.0);
    EXPECT_TRUE(system_ticks_clock_failure());
    const BrokenDownTime rtc = rtcNow();
    EXPECT_EQ(rtc.year, 2000);
    EXPECT_EQ(rtc.month, 0);
    EXPECT_EQ(rtc.day, 1);
    EXPECT_EQ(rtc.hour, 0);
    EXPECT_EQ(segment(), 1u);  // blank record: 0, then one more for the default
    // Stamped in UTC by the clock, which still reads the epoch.
    EXPECT_NE(fileText("errorlog.txt").find("\n01/01/1970 00:00:00\nStored Time: "), std::string::npos);
    EXPECT_NE(fileText("errorlog.txt").find(", time will be defaulted!\n"), std::string::npos);
    EXPECT_NE(printed.find("Default Time: 0:0:0 1/1/2000\n"), std::string::npos);

    int rc = -1;
    inTask([&] { rc = set_system_time(k2024); });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(system_ticks_clock_failure());
}

TEST_F(SystemTimeTest, SetIsDeferredToTheNextCycleWhileWriteToRtcIsImmediate) {
    init();
    const u32 target = k2024 + 86400 * 10;
    inTask([&] { set_system_time(target); });
    EXPECT_EQ(get_ticks(), kLoaded * 8.0);
    maintain_system_ticks(3);  // loads the pending time and adds nothing this cycle
    EXPECT_EQ(get_ticks(), target * 8.0);
    maintain_system_ticks(2);
    EXPECT_EQ(get_ticks(), target * 8.0 + 2);
    EXPECT_EQ(get_elapsed_ticks(), kElapsedTicksAtStart + 5);
    EXPECT_EQ(rtcNow().day, 11);

    BrokenDownTime bd{0, 30, 12, 15, 5, 0, 2030};  // weekday left wrong on purpose
    int rc = -1;
    inTask([&] { rc = write_to_rtc(bd); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bd.weekday, 6);  // 2030-06-15 is a Saturday
    EXPECT_EQ(get_ticks(), time_to_ticks(bd));
    EXPECT_EQ(system_os_clock_seconds(), static_cast<u32>(time_to_ticks(bd) / 8));
    const BrokenDownTime rtc = rtcNow();
    EXPECT_EQ(rtc.year, 2030);
    EXPECT_EQ(rtc.minute, 30);
}

TEST_F(SystemTimeTest, ImpossibleDateFromOutsideChangesNothing) {
    init();
    const u32 seg = segment();
    BrokenDownTime bd{0, 0, 0, 1, 12, 0, 2030};
    int rc = 0;
    inTask([&] { rc = write_to_rtc(bd); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(segment(), seg);
    EXPECT_EQ(get_ticks(), kLoaded * 8.0);
    EXPECT_EQ(rtcNow().year, 2024);
}

TEST_F(SystemTimeTest, RtcRefusalRaisesTheClockFaultAndKeepsTheFile) {
    init();
    inTask([] { system_ticks_create_clock_failure_file(); });
    EXPECT_TRUE(system_ticks_does_clock_fault_file_exist());
    EXPECT_EQ(fileText("ClockFailure.txt"), "rtc");

    int rc = 0;
    inTask([&] { rc = set_system_time(4107542400u); });  // 2100: beyond the clock chip
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(system_ticks_clock_failure());
    EXPECT_TRUE(system_ticks_does_clock_fault_file_exist());
    maintain_system_ticks(1);
    EXPECT_EQ(get_ticks(), 4107542400.0 * 8);

    inTask([&] { rc = set_system_time(k2024); });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(system_ticks_does_clock_fault_file_exist());
    EXPECT_FALSE(system_ticks_clock_failure());
}

// The check runs every engine cycle: a file put in place or taken away behind the instrument's
// back (an FTP client, the host) is seen at the next check, each time it changes.
TEST_F(SystemTimeTest, ClockFailureFileIsSeenWhenItAppearsAndWhenItGoes) {
    init();
    const std::string host = systemFile("ClockFailure.txt");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(system_ticks_does_clock_fault_file_exist());
        EXPECT_FALSE(system_ticks_clock_failure());
        std::ofstream(host) << "rtc";
        EXPECT_TRUE(system_ticks_does_clock_fault_file_exist());
        EXPECT_TRUE(system_ticks_clock_failure());
        std::filesystem::remove(host);
    }
    EXPECT_FALSE(system_ticks_clock_failure());
}

int slips = 0;
int clears = 0;

TEST_F(SystemTimeTest, CycleStepsTheIoSchedulerAndWakesSntpOnlyWhenAdvancing) {
    init();
    slips = clears = 0;
    system_ticks_set_io_hooks({[] { ++slips; }, [] { ++clears; }});
    g_sntp_wake_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    maintain_system_ticks(1);
    EXPECT_EQ(slips, 1);
    EXPECT_EQ(semTake(g_sntp_wake_sem, NO_WAIT), OK);

    inTask([] { set_system_time(k2024 + 60); });
    maintain_system_ticks(1);
    EXPECT_EQ(slips, 1);
    EXPECT_NE(semTake(g_sntp_wake_sem, NO_WAIT), OK);

    BrokenDownTime bd{0, 0, 0, 2, 0, 0, 2024};
    inTask([&] { write_to_rtc(bd); });
    EXPECT_EQ(clears, 1);
}

}  // namespace
