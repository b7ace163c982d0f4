// Task "nvol": deferred requests, the Modbus pacing semaphore, EEPROM cleaning and the
// background page verification.
#include "nvol/nvol_task.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/be.h"
#include "kernel/clock.h"
#include "nvol/change_log.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "nvol_fixture.h"

namespace nvoltest {
namespace {

class NvolTask : public NvolFixture {
protected:
    void SetUp() override {
        NvolFixture::SetUp();
        task_ = std::make_unique<nvol_task>(nullptr);
        nvol_generate_checksums();  // the task's constructor starts from an empty table, as at start-up
    }
    void TearDown() override {
        task_.reset();
        NvolFixture::TearDown();
    }
    void iterate(int n) {
        for (int k = 0; k < n; ++k) task_->next_transaction();
    }
    std::unique_ptr<nvol_task> task_;
};

TEST_F(NvolTask, EachIterationGivesTheCommsWriteSemaphore) {
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), ERROR);
    iterate(1);
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), OK);
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), ERROR);
}

TEST_F(NvolTask, APendingClockSetIsCarriedOutOnce) {
    instrument().epoch = 1700000000u;
    EXPECT_TRUE(nvol_is_rtc_write_complete());
    nvol_set_rtc_write_pending();
    EXPECT_FALSE(nvol_is_rtc_write_complete());
    iterate(2);
    EXPECT_EQ(instrument().clock_sets, 1u);
    EXPECT_EQ(instrument().clock_set_to, 1700000000u);
    EXPECT_TRUE(nvol_is_rtc_write_complete());
}

TEST_F(NvolTask, ARequestedProcessByteIsStoredAndTheRequestCleared) {
    instrument().process_byte = 0x5C;
    instrument().process_req = true;
    fakenv::memories().fail_fram_write = true;
    iterate(1);
    EXPECT_TRUE(instrument().process_req);  // kept for the next iteration
    fakenv::memories().fail_fram_write = false;
    iterate(1);
    EXPECT_FALSE(instrument().process_req);
    EXPECT_EQ(fakenv::memories().fram[0][NVOL_FRAM_PROCESS_BYTE], 0x5C);
    EXPECT_EQ(fakenv::memories().fram[1][NVOL_FRAM_PROCESS_BYTE], 0x5C);
}

TEST_F(NvolTask, AProcessByteSetWhileTheOldOneIsStoredKeepsItsRequest) {
    instrument().process_byte = 0x11;
    instrument().process_req = true;
    instrument().process_byte_set_meanwhile = 0x22;
    iterate(1);
    EXPECT_EQ(fakenv::memories().fram[0][NVOL_FRAM_PROCESS_BYTE], 0x11);
    EXPECT_TRUE(instrument().process_req);
    iterate(1);
    EXPECT_EQ(fakenv::memories().fram[0][NVOL_FRAM_PROCESS_BYTE], 0x22);
    EXPECT_FALSE(instrument().process_req);
}

TEST_F(NvolTask, CleaningClearsTheStoredRevisionAndBlanksTheWholeEeprom) {
    const u16 revision = 0xD1B5;
    ASSERT_EQ(nvol_store_db_rev_in_fram(&revision), 0);
    nvol_write_uint32_m(0x01020304u, mirror(kPlainField), 2);
    g_clear_fram_db_rev.store(1);
    iterate(1);
    EXPECT_EQ(g_clear_fram_db_rev.load(), 0);
    EXPECT_EQ(load_be<u16>(&fakenv::memories().fram[0][NVOL_FRAM_DB_REVISION]), 0);
    EXPECT_EQ(load_be<u16>(&fakenv::memories().fram[1][NVOL_FRAM_DB_REVISION]), 0);
    const auto& eeprom = fakenv::memories().eeprom;
    EXPECT_TRUE(std::all_of(eeprom.begin(), eeprom.end(), [](u8 b) { return b == 0xFF; }));
}

TEST_F(NvolTask, OnePageIsVerifiedEveryFortyIterations) {
    nvol_verify_all_checksums();
    ASSERT_EQ(nvol_csums_generated.load(), 1);
    g_nv_mirror[10] ^= 0x40;  // page 0 changed behind the writers' back
    iterate(39);
    EXPECT_EQ(nvol_invalid_section.load(), 0);
    iterate(1);
    EXPECT_EQ(nvol_invalid_section.load(), 1);
}

TEST_F(NvolTask, AMismatchInConfigurationIsReportedWhenTheCursorReachesItAfterwards) {
    nvol_verify_all_checksums();
    g_nv_mirror[NVOL_PAGE_BYTES * 2 + 1] ^= 0x01;  // page 2
    instrument().mode = 2;
    iterate(40 * 5);
    EXPECT_EQ(nvol_invalid_section.load(), 0);
    instrument().mode = 0;
    iterate(40 * 2);  // pages 0 and 1
    EXPECT_EQ(nvol_invalid_section.load(), 0);
    iterate(40);
    EXPECT_EQ(nvol_invalid_section.load(), 1);
}

// The check reads the instrument mode while a Modbus connection changes it: every writer of the mode
// holds the parameter-database semaphore, and so does the check when it reads it (ThreadSanitizer
// reports a data race otherwise).
TEST_F(NvolTask, TheCheckReadsTheModeUnderTheSemaphoreItsWritersHold) {
    nvol_verify_all_checksums();
    ASSERT_EQ(nvol_csums_generated.load(), 1);
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        for (u32 k = 0; !done.load(); ++k) {
            ParamDbLock held;
            instrument().mode = k % 3 == 0 ? 2 : 0;
        }
    });
    iterate(NVOL_VERIFY_EVERY * 200);
    done.store(true);
    writer.join();
    EXPECT_EQ(nvol_invalid_section.load(), 0);
}

TEST_F(NvolTask, NoBackgroundCheckBeforeAClearSweep) {
    g_nv_mirror[10] ^= 0x40;
    iterate(400);
    EXPECT_EQ(nvol_invalid_section.load(), 0);
    nvol_verify_all_checksums();
    EXPECT_EQ(nvol_invalid_section.load(), 1);
    EXPECT_EQ(nvol_csums_generated.load(), 0);
}

// A writer's commit is the first iteration begun after its ticket: one already under way when the
// ticket was taken (here: carrying out a clock set) may have read the state from before the writes.
TEST_F(NvolTask, ACommitIsAnIterationBegunAfterTheTicket) {
    const u32 idle = nvol::commit_ticket();
    EXPECT_FALSE(nvol::wait_for_commit(idle, 0));
    iterate(1);
    EXPECT_TRUE(nvol::wait_for_commit(idle, 0));
    std::optional<u32> during;
    instrument().during_clock_set = [&during] { during = nvol::commit_ticket(); };
    nvol_set_rtc_write_pending();
    iterate(1);
    instrument().during_clock_set = nullptr;
    ASSERT_TRUE(during.has_value());
    EXPECT_FALSE(nvol::wait_for_commit(*during, 0));
    iterate(1);
    EXPECT_TRUE(nvol::wait_for_commit(*during, 0));
}

// A writer whose writes and ticket come while an iteration is under way, after its sync has put
// the memories on the disk: that iteration does not commit them (a host power loss would lose them
// once answered); the next one does.
TEST_F(NvolTask, WritesMadeAfterAnIterationsSyncWaitForTheNextIteration) {
    std::optional<u32> ticket;
    fakenv::memories().during_sync = [&ticket] {
        if (ticket.has_value()) return;
        nvol_write_uint8_m(0x5A, mirror(kPlainField), 2);
        ticket = nvol::commit_ticket();
    };
    EXPECT_FALSE(nvol::wait_for_commit(nvol::commit_ticket(), 0));  // an earlier writer asks for a sync
    iterate(1);
    fakenv::memories().during_sync = nullptr;
    ASSERT_TRUE(ticket.has_value());
    EXPECT_NE(fakenv::memories().synced_eeprom[kPlainField], 0x5A);
    EXPECT_FALSE(nvol::wait_for_commit(*ticket, 0)) << "answered before its writes were on the disk";
    iterate(1);
    EXPECT_TRUE(nvol::wait_for_commit(*ticket, 0));
    EXPECT_EQ(fakenv::memories().synced_eeprom[kPlainField], 0x5A);
}

// A sync the host's disk refuses commits nothing: its writers hear so at once (not at the end of
// their time), and the writes are committed by the next sync the disk takes.
TEST_F(NvolTask, ACommitWhoseSyncTheDiskRefusesIsNotAnswered) {
    nvol_write_uint8_m(0x11, mirror(kPlainField), 2);
    const u32 ticket = nvol::commit_ticket();
    fakenv::memories().refuse_sync = true;
    EXPECT_FALSE(nvol::wait_for_commit(ticket, 0));
    iterate(1);
    EXPECT_FALSE(nvol::wait_for_commit(ticket, 600)) << "no tick passes: refused at once";
    EXPECT_NE(fakenv::memories().synced_eeprom[kPlainField], 0x11);
    fakenv::memories().refuse_sync = false;
    iterate(1);
    EXPECT_TRUE(nvol::wait_for_commit(ticket, 0));
    EXPECT_EQ(fakenv::memories().synced_eeprom[kPlainField], 0x11);
}

// A writer whose commit the disk refuses puts back what it changed before it answers: the values
// read as they were, the next sync keeps those, and so does a restart. A value another writer
// changed since keeps that writer's; a refusal whose writes a later sync kept anyway is answered
// as kept and undoes nothing.
TEST_F(NvolTask, ARefusedCommitPutsBackWhatTheWriterChanged) {
    const u32 theirs = kPlainField + 8;
    nvol_write_uint8_m(0x01, mirror(kPlainField), 2);
    nvol_write_uint32_m(0x01020304, mirror(kPlainField + 4), 2);
    nvol_write_uint8_m(0x01, mirror(theirs), 2);
    iterate(1);
    nvol::ChangeLog log;
    {
        const nvol::ChangeLog::Recording recording(&log);
        nvol_write_uint8_m(0x22, mirror(kPlainField), 2);
        nvol_write_uint8_m(0x33, mirror(kPlainField), 2);
        nvol_write_uint32_m(0x0A0B0C0D, mirror(kPlainField + 4), 2);
        nvol_write_uint8_m(0x22, mirror(theirs), 2);
    }
    nvol_write_uint8_m(0x44, mirror(theirs), 2);  // another writer's, after
    const u32 ticket = nvol::commit_ticket();
    fakenv::memories().refuse_sync = true;
    iterate(1);
    EXPECT_FALSE(nvol::committed_or_undone(ticket, 0, log));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(*mirror(kPlainField), 0x01);
    EXPECT_EQ(load_be<u32>(mirror(kPlainField + 4)), 0x01020304u);
    EXPECT_EQ(*mirror(theirs), 0x44);
    fakenv::memories().refuse_sync = false;
    iterate(1);
    EXPECT_EQ(fakenv::memories().synced_eeprom[kPlainField], 0x01);
    EXPECT_EQ(fakenv::memories().synced_eeprom[theirs], 0x44);
    restart();
    EXPECT_EQ(*mirror(kPlainField), 0x01);
    EXPECT_EQ(load_be<u32>(mirror(kPlainField + 4)), 0x01020304u);

    {
        const nvol::ChangeLog::Recording recording(&log);
        nvol_write_uint8_m(0x55, mirror(kPlainField), 2);
    }
    const u32 later = nvol::commit_ticket();
    fakenv::memories().refuse_sync = true;
    EXPECT_FALSE(nvol::wait_for_commit(later, 0));  // asks for a sync
    iterate(1);
    fakenv::memories().refuse_sync = false;
    EXPECT_FALSE(nvol::wait_for_commit(later, 0)) << "refused";  // and for the next
    iterate(1);
    EXPECT_TRUE(nvol::committed_or_undone(later, 0, log)) << "on the disk by the next sync";
    EXPECT_EQ(*mirror(kPlainField), 0x55);
}

class NvolTaskRunning : public NvolFixture {};

// With nobody waiting, what was written (the recording) still reaches the disk: the task syncs the
// memories once a second, and not more often.
TEST_F(NvolTaskRunning, WithoutWaitersTheMemoriesAreSyncedOnceASecond) {
    SEM_ID engine_started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_TRUE(create_nvol_task(engine_started));
    semGive(engine_started);
    ASSERT_TRUE(kernel::clockSettle());
    const unsigned before = fakenv::memories().syncs;
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10 * sysClkRateGet()));
    const unsigned made = fakenv::memories().syncs - before;
    EXPECT_GE(made, 10u);
    EXPECT_LE(made, 11u);
    destroy_nvol_task();
}

// Once the task iterates, a writer that finds no commit under way carries one out itself, at once
// and with what was asked of the task; one that finds the task's under way (begun before the
// writer's ticket) must wait for the next.
TEST_F(NvolTaskRunning, AWriterCommitsItselfUnlessACommitIsUnderWay) {
    SEM_ID engine_started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_TRUE(create_nvol_task(engine_started));
    semGive(engine_started);
    ASSERT_TRUE(kernel::clockSettle());
    instrument().epoch = 1234;
    nvol_set_rtc_write_pending();
    EXPECT_TRUE(nvol::wait_for_commit(nvol::commit_ticket(), 0)) << "no tick passes";
    EXPECT_EQ(instrument().clock_set_to, 1234u);

    std::optional<bool> committed_beside;
    instrument().during_clock_set = [&committed_beside] {
        if (committed_beside.has_value()) return;
        std::thread([&committed_beside] { committed_beside = nvol::wait_for_commit(nvol::commit_ticket(), 0); }).join();
    };
    nvol_set_rtc_write_pending();
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(NVOL_TASK_DELAY_TICKS));
    instrument().during_clock_set = nullptr;
    ASSERT_TRUE(committed_beside.has_value());
    EXPECT_FALSE(*committed_beside);
    EXPECT_EQ(instrument().clock_sets, 2u);
    destroy_nvol_task();
}

// The common path: the task idle, a writer carries out the commit itself. A sync the disk refuses
// there commits nothing either: the writer hears so at once, and the next sync the disk takes
// commits the write.
TEST_F(NvolTaskRunning, AWriterThatCommitsItselfHearsOfARefusedSync) {
    SEM_ID engine_started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_TRUE(create_nvol_task(engine_started));
    semGive(engine_started);
    ASSERT_TRUE(kernel::clockSettle());
    nvol_write_uint8_m(0x11, mirror(kPlainField), 2);
    const u32 ticket = nvol::commit_ticket();
    fakenv::memories().refuse_sync = true;
    const unsigned syncs = fakenv::memories().syncs;
    EXPECT_FALSE(nvol::wait_for_commit(ticket, 0)) << "no tick passes";
    EXPECT_EQ(fakenv::memories().syncs, syncs + 1) << "the writer's own commit synced";
    EXPECT_NE(fakenv::memories().synced_eeprom[kPlainField], 0x11);
    fakenv::memories().refuse_sync = false;
    EXPECT_TRUE(nvol::wait_for_commit(ticket, 0));
    EXPECT_EQ(fakenv::memories().synced_eeprom[kPlainField], 0x11);
    destroy_nvol_task();
}

TEST_F(NvolTaskRunning, WaitsForTheEngineThenIteratesEveryTwoTicks) {
    SEM_ID engine_started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_TRUE(create_nvol_task(engine_started));
    ASSERT_NE(taskNameToId("nvol"), ERROR);
    int priority = 0;
    taskPriorityGet(taskNameToId("nvol"), &priority);
    EXPECT_EQ(priority, 105);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10));
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), ERROR);  // the engine has not started
    semGive(engine_started);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), OK);
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), ERROR);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), OK);
    destroy_nvol_task();
    EXPECT_EQ(pnvol_task, nullptr);
}

// A writer learns whether its own writes changed stored data: bytes that differ, or a request left
// for the task, count; an unchanged value and the writes of other tasks do not.
TEST_F(NvolTask, ChangesAreCountedForTheTaskThatMadeThem) {
    const u32 before = nvol::changes_by_this_task();
    nvol_write_uint8_m(0x11, mirror(kPlainField), 2);
    EXPECT_EQ(nvol::changes_by_this_task(), before + 1);
    nvol_write_uint8_m(0x11, mirror(kPlainField), 2);
    EXPECT_EQ(nvol::changes_by_this_task(), before + 1);
    std::thread([] { nvol_write_uint8_m(0x22, mirror(kPlainField), 2); }).join();
    EXPECT_EQ(*mirror(kPlainField), 0x22);
    EXPECT_EQ(nvol::changes_by_this_task(), before + 1);
    nvol_set_rtc_write_pending();
    EXPECT_EQ(nvol::changes_by_this_task(), before + 2);
}

// Every waiter is woken by the iteration it waits for, which it asks for: the task runs it at once
// rather than at the end of its delay; waiters give up after their time when none comes (here:
// the engine has not started). Without waiters the task keeps its period.
TEST_F(NvolTaskRunning, WaitersAreWokenByTheIterationsTheyAskFor) {
    SEM_ID engine_started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_TRUE(create_nvol_task(engine_started));
    constexpr int kWaiters = 3;
    std::array<std::atomic<int>, kWaiters> results{};
    const auto start_waiters = [&](int timeout) {
        for (auto& r : results) {
            r.store(-1);
            auto* result = &r;
            ASSERT_NE(taskSpawn(
                          "tWaiter", 100, 0, 16384,
                          [](std::intptr_t arg) {
                              auto* w = reinterpret_cast<std::pair<std::atomic<int>*, int>*>(arg);
                              const u32 ticket = nvol::commit_ticket();
                              w->first->store(nvol::wait_for_commit(ticket, w->second) ? 1 : 0);
                              delete w;
                          },
                          reinterpret_cast<std::intptr_t>(new std::pair<std::atomic<int>*, int>(result, timeout))),
                      ERROR);
        }
        ASSERT_TRUE(kernel::clockSettle());
    };
    const auto all = [&](int v) {
        return std::all_of(results.begin(), results.end(), [v](const std::atomic<int>& r) { return r.load() == v; });
    };
    start_waiters(60);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(59));
    EXPECT_TRUE(all(-1));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_TRUE(all(0));
    semGive(engine_started);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), OK);  // the first iteration
    start_waiters(600);                                     // no tick passes
    EXPECT_TRUE(all(1));
    // Asked-for iterations leave the period as it was: the next one comes a whole delay later.
    semTake(nvol_comms_write_sem, NO_WAIT);  // left given by the last of them, unless a waiter took it
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(NVOL_TASK_DELAY_TICKS - 1));
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), ERROR);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(semTake(nvol_comms_write_sem, NO_WAIT), OK);
    destroy_nvol_task();
}

}  // namespace
}  // namespace nvoltest
