// The 128-slot schedule: commands, subslot order, slow-down, speed-up and time slip.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/spi_scheduler.h"
#include "kernel/clock.h"
#include "testsupport/kernel_task.h"

namespace {

// Steps the message scheduler by hand, one schedule() call per tick, and compares what ran with an
// expected log. Commands and the recording sender append to this shared list, so a test sees the
// order of events as well as anything that ran when it should not have. Since the list outlives a
// single test, it has to be cleared before a new sequence is recorded. Further tests cover the
// slot arithmetic of a lapse, the conversion of milliseconds to ticks, the time slip and the
// printed listing.
std::vector<std::string> g_log;

// Texts are built by append: GCC 12 warns (-Wrestrict) about "literal" + std::to_string(...).
void command(unsigned long argument) { g_log.push_back(std::string("cmd").append(std::to_string(argument))); }
// Leaves its argument out of the log; its text differs from that of command, so a test can tell
// which of the two ran.
void otherCommand(unsigned long) { g_log.push_back("other"); }

// Stands in for the bus: it logs the calls the scheduler makes and transmits nothing.
class RecordingSender : public ScheduledMessageSender {
public:
    // Receives a slot's messages as one linked chain and writes them as one line, so the log shows
    // both the chain's order and how many sends there were.
    void send(ScheduledMessage* head) override {
        std::string line = "send";
        for (ScheduledMessage* m = head; m != nullptr; m = m->getNext())
            line.append(" ").append(std::to_string(m->getDevice()));
        g_log.push_back(line);
    }
    void abort() override { g_log.push_back("abort"); }
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { g_log.clear(); }
    // Runs ticks and returns the slot the next tick would run.
    unsigned ticks(int n) {
        // The slot returned is the one still to run: after one tick from slot 3 it is 4.
        for (int i = 0; i < n; ++i) scheduler.schedule();
        return scheduler.getCurrentSlot();
    }
    // Declared before the scheduler, which is given its address.
    RecordingSender sender;
    // 128 slots numbered 0 to 127, with subslots 0 to 3 in each.
    MessageScheduler scheduler{128, 4, &sender};
};

TEST_F(SchedulerTest, ScheduleSequences) {
    struct Case {
        const char* name;
        unsigned start;
        // A plain function pointer, so the lambdas in the table cannot capture; the message they
        // share is static for that reason.
        void (*prepare)(MessageScheduler&);
        int ticks;
        unsigned next;
        std::vector<std::string> log;
    };
    // Device 0x1A00 is 6656 in decimal, the number the log shows.
    static ScheduledMessage message(0x1A00, 1, 1);
    const Case cases[] = {
        {"command then messages of the same slot",
         5,
         [](MessageScheduler& s) {
             s.scheduleCommand(5, command, 7);
             s.scheduleMessageAtEnd(5, &message);
         },
         1,
         6,
         {"cmd7", "send 6656"}},
        {"slow-down keeps the slot and runs nothing",
         5,
         [](MessageScheduler& s) {
             s.scheduleCommand(5, command, 7);
             // The next tick is spent idle and the slot stays at 5; the tick after it runs the
             // command, as the following case checks.
             s.schedulerSlowdown();
         },
         1,
         5,
         {}},
        {"slow-down costs exactly one tick",
         5,
         [](MessageScheduler& s) {
             s.scheduleCommand(5, command, 7);
             s.schedulerSlowdown();
         },
         2,
         6,
         {"cmd7"}},
        {"speed-up of 127 goes from 126 to 0",
         126,
         [](MessageScheduler& s) {
             s.scheduleCommand(127, otherCommand, 0);
             s.scheduleCommand(0, command, 0);
             // The first tick runs 126 and steps over 127 to 0, and the second runs 0. The command
             // in 127 is there to show up in the log if the skip fails.
             s.schedulerSpeedup(127);
         },
         2,
         1,
         {"cmd0"}},
        {"speed-up skips its slot once",
         9,
         [](MessageScheduler& s) {
             s.scheduleCommand(10, command, 10);
             // The first of the 129 ticks runs slot 9 and skips to 11. The other 128 make a full
             // cycle back to 11 and run slot 10 once, so the skip does not repeat.
             s.schedulerSpeedup(10);
         },
         129,
         11,
         {"cmd10"}},
        {"sending disabled still runs commands",
         5,
         [](MessageScheduler& s) {
             s.scheduleCommand(5, command, 7);
             s.scheduleMessageAtEnd(5, &message);
             // The abort is logged at this call, before the tick, which is why it precedes the
             // command.
             s.disableMessageSending();
         },
         1,
         6,
         {"abort", "cmd7"}},
        {"the cycle wraps after slot 127", 127, [](MessageScheduler&) {}, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSender s;
        MessageScheduler sched(128, 4, &s);
        // The static message is reused by several cases, so its link is cleared before another
        // scheduler takes it into a chain.
        message.setNext(nullptr);
        g_log.clear();
        sched.setNextSlot(c.start);
        c.prepare(sched);
        for (int i = 0; i < c.ticks; ++i) sched.schedule();
        EXPECT_EQ(sched.getCurrentSlot(), c.next);
        EXPECT_EQ(g_log, c.log);
    }
}

TEST_F(SchedulerTest, MessagesKeepSubslotOrderNewestFirstAndEndMessagesLast) {
    ScheduledMessage a(1, 0, 0), b(2, 0, 0), c(3, 0, 0), d(4, 0, 0), e(5, 0, 0);
    // A return of 1 means accepted and 0 refused. The chain grows as a; a e; b a e; b c a e; b c a
    // d e, which gives devices 2 3 1 4 5.
    EXPECT_EQ(scheduler.scheduleMessageAtSubslot(3, 2, &a), 1u);
    EXPECT_EQ(scheduler.scheduleMessageAtEnd(3, &e), 1u);  // subslot 3, after all
    EXPECT_EQ(scheduler.scheduleMessageAtSubslot(3, 0, &b), 1u);
    EXPECT_EQ(scheduler.scheduleMessageAtSubslot(3, 2, &c), 1u);  // newest first among equals
    EXPECT_EQ(scheduler.scheduleMessageAtSubslot(3, 3, &d), 1u);  // before the end message: same subslot
    EXPECT_EQ(e.getSubslot(), 3u);
    ScheduledMessage refused(9, 0, 0);
    // One past the last subslot; the two calls after it are one past the last slot.
    EXPECT_EQ(scheduler.scheduleMessageAtSubslot(3, 4, &refused), 0u);
    EXPECT_EQ(scheduler.scheduleMessageAtSubslot(128, 0, &refused), 0u);
    EXPECT_EQ(scheduler.scheduleMessageAtEnd(128, &refused), 0u);
    scheduler.setNextSlot(3);
    ticks(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"send 2 3 1 4 5"}));
    EXPECT_EQ(scheduler.descheduleMessage(3, &c), 1u);
    EXPECT_EQ(scheduler.descheduleMessage(3, &refused), 1u);  // not there: still fine
    EXPECT_EQ(scheduler.descheduleMessage(3, nullptr), 0u);
    g_log.clear();
    // The earlier tick moved on to slot 4, so the position is set back to run slot 3 again.
    scheduler.setNextSlot(3);
    ticks(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"send 2 1 4 5"}));
}

TEST_F(SchedulerTest, FirstCommandOfASlotWins) {
    EXPECT_EQ(scheduler.scheduleCommand(1, command, 1), 1u);  // the watchdog pat
    // The slot is taken, so this call is refused and the command already there stays in place.
    EXPECT_EQ(scheduler.scheduleCommand(1, otherCommand, 2), 0u);
    EXPECT_EQ(scheduler.scheduleCommand(128, command, 0), 0u);
    scheduler.setNextSlot(1);
    ticks(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"cmd1"}));
    EXPECT_EQ(scheduler.descheduleCommand(1), 1u);
    EXPECT_EQ(scheduler.descheduleCommand(200), 0u);
}

// The ticks a stall of the host let pass: the slot position moves on by as many with no command run
// and no message sent, and every pass of slot 0 among them counts as a cycle.
TEST_F(SchedulerTest, ALapseMovesTheSlotsOnAndCountsTheCyclesWithoutRunningThem) {
    struct Case {
        const char* name;
        unsigned start;
        std::uint32_t ticks;
        unsigned next;
        std::uint32_t cycles;
    };
    // The position ends at (start + ticks) mod 128. A cycle counts when slot 0 is passed, not when
    // it is reached: from 5, 123 ticks stop at 0 and count none, while 124 end at 1 and count one.
    // For 20 s, 20480 / 128 gives 160 cycles.
    const Case cases[] = {
        {"none", 5, 0, 5, 0},
        {"within the cycle", 5, 100, 105, 0},
        {"to the end of the cycle", 5, 123, 0, 0},
        {"over slot 0", 5, 124, 1, 1},
        {"from slot 0", 0, 1, 1, 1},
        {"a whole cycle from slot 0", 0, 128, 0, 1},
        {"20 s", 64, 20 * 1024, 64, 160},
        {"an hour", 64, 3600 * 1024, 64, 28800},
    };
    static ScheduledMessage message(0x1A00, 1, 1);
    // Fills the whole schedule, so that a lapse which ran even one slot would leave a trace in the
    // log.
    for (unsigned slot = 0; slot < 128; ++slot) {
        scheduler.scheduleCommand(slot, command, slot);
        scheduler.scheduleMessageAtEnd(slot, &message);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        scheduler.setNextSlot(c.start);
        // The cycle count runs on from case to case, so the difference is compared.
        const std::uint32_t before = scheduler.cyclesPassed();
        scheduler.lapse(c.ticks);
        EXPECT_EQ(scheduler.getCurrentSlot(), c.next);
        EXPECT_EQ(scheduler.cyclesPassed() - before, c.cycles);
        EXPECT_TRUE(g_log.empty()) << "nothing ran or was sent";
    }
    scheduler.setNextSlot(127);
    const std::uint32_t before = scheduler.cyclesPassed();
    // Runs slots 127 and 0, of which the second adds one to the count.
    ticks(2);
    EXPECT_EQ(scheduler.cyclesPassed() - before, 1u) << "a slot 0 that runs counts too";
}

// The conversion is ms x 1024 / 1000: 10 gives 10.24, hence 10, and -3 gives -3.072, hence -3,
// where rounding down would give -4. 2100000 x 1024 is 2150400000, just above the largest 32-bit
// value.
TEST(SpiTimeSlip, MillisecondsToTicksTruncateTowardZeroWithoutOverflow) {
    const struct {
        std::int64_t ms;
        std::int32_t ticks;
    } cases[] = {
        {-3, -3},
        {10, 10},
        {1000, 1024},
        {1, 1},
        {-1, -1},
        // Beyond what 32-bit arithmetic could multiply by 1024.
        {2100000, 2150400},
        {-2100000, -2150400},
        {INT_MAX, 0},
    };
    for (const auto& c : cases) {
        // This row is a marker and its 0 is not compared. It checks both ends of the range, where
        // the result would not fit 32 bits and is held at the limit.
        if (c.ms == INT_MAX) {
            EXPECT_EQ(spiTimeSlipTicks(c.ms), INT32_MAX);
            EXPECT_EQ(spiTimeSlipTicks(INT_MIN), INT32_MIN);
            continue;
        }
        EXPECT_EQ(spiTimeSlipTicks(c.ms), c.ticks) << c.ms;
    }
}

TEST_F(SchedulerTest, TimeSlipWorksOffOneTickPerCall) {
    // 2 ms is 2.048 ticks, truncated to 2, so one call leaves 1 pending.
    scheduler.setPendingTimeSlip(spiTimeSlipTicks(2));
    scheduler.scheduleCommand(72, command, 72);
    scheduler.setNextSlot(70);
    scheduler.consumeTimeSlip(72);  // speed-up: slot 72 skipped
    EXPECT_EQ(scheduler.pendingTimeSlip(), 1);
    // The ticks run slots 70 and 71, and the skip of 72 leaves 73 as next; the command in 72
    // therefore stays out of the log.
    EXPECT_EQ(ticks(2), 73u);
    EXPECT_TRUE(g_log.empty());
    // Replaces the tick still pending from the speed-up.
    scheduler.setPendingTimeSlip(-1);
    scheduler.consumeTimeSlip(72);  // slow-down: one idle tick
    EXPECT_EQ(ticks(1), 73u);
    scheduler.consumeTimeSlip(72);  // nothing pending
    EXPECT_EQ(scheduler.pendingTimeSlip(), 0);
    EXPECT_EQ(ticks(1), 74u);
}

// The listing waits a system tick per message, so it runs as a task on the manual clock.
TEST(SchedulerListing, PrintedForm) {
    RecordingSender sender;
    MessageScheduler scheduler(128, 4, &sender);
    SpiScheduledMessage m(0x1A00, 2, 40, SCI_MODE);
    m.setDelayOnlyAfterFirstByte(1);
    // The buffers are filled directly; the bytes not written here are expected as 0x00 in the
    // listing.
    m.getTxPtr()[0] = 0xAB;
    m.getRxPtr()[1] = 0x05;
    SpiScheduledMessage off(0x2A00, 1, 0, SPI_MODE);
    off.setEnable(0);
    scheduler.scheduleMessageAtSubslot(9, 1, &m);
    scheduler.scheduleMessageAtEnd(9, &off);
    char* text = nullptr;
    std::size_t size = 0;
    // The stream allocates the text itself. Pointer and size are valid after the fclose below, and
    // the buffer is then released with free.
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    // No test board is built here, so the test starts and stops the clock itself around the task.
    kernel::clockStart(kernel::ClockMode::Manual);
    EXPECT_TRUE(testsupport::runInTask([&] { scheduler.print(out, false); }));
    kernel::clockShutdown();
    std::fclose(out);
    const std::string listing(text, size);
    std::free(text);
    // The match ends at "This=", and the next check picks the listing up again at the subslot, so
    // the value printed between them is not compared.
    EXPECT_NE(listing.find("Slot = 9\r\nDelay = 40uS (First Only)\r\nSCI\r\nStart Delay = 2us\r\n"
                           "Post Message Delay = 0us\r\nbaud = 1000000\r\nThis="),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("\r\nSubslot=1\r\nDevice=6656\r\nTX 0xAB 0x00 \r\nRX 0x00 0x05 \r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(listing.find("Device=10752"), std::string::npos);  // disabled: left out
    // The spelling is that of the printed text and has to match it. No tick has run in this test,
    // so the slot and its time are both 0.
    EXPECT_NE(listing.find("Longset slot=0 (0uS)\r\n"), std::string::npos);
}

}  // namespace
