// The engine task's timing: stall restarts, the hand-off of the database semaphore between
// instances, the sample period after an overrun (through the 125 ms driver), and the single
// writer of the configuration image.
#include "engine_test_support.h"

#include <algorithm>
#include <atomic>

#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "engine/engine_services.h"
#include "engine/io_hooks.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "param/rules.h"
#include "testsupport/param_hooks.h"
#include "testsupport/wire_fixture.h"
#include "wiring/wire_edits.h"

namespace {

// Calls the stall check until the restart is recorded; answers the number of calls, or limit.
int checks_until_restart(const std::vector<std::string>& calls, int limit) {
    for (int n = 1; n <= limit; ++n) {
        checkFBExecution();
        if (std::find(calls.begin(), calls.end(), "restart") != calls.end()) return n;
    }
    return limit;
}

TEST_F(EngineTest, StallRestartComesOneToTwoWindowsAfterTheLastOrdinaryCycle) {
    for (int k = 0; k < 3; ++k) run_cycle();
    ASSERT_EQ(engine::stall_state(), STALL_CYCLE_SEEN);
    for (int k = 0; k < 1000; ++k) checkFBExecution();  // part of the current window has passed
    calls().clear();
    const int n = checks_until_restart(calls(), 3 * STALL_CHECK_TICKS);
    EXPECT_GE(1000 + n, 5120);  // 5 s of FPGA ticks
    EXPECT_LE(1000 + n, 10240);
}

TEST_F(EngineTest, StartAndConfigurationCyclesAreNoProgress) {
    run_cycle();  // 0x45
    run_cycle();  // 0x44
    EXPECT_EQ(engine::stall_state(), STALL_ARMED);
    for (int k = 0; k < STALL_CHECK_TICKS; ++k) checkFBExecution();
    EXPECT_EQ(engine::stall_state(), STALL_CYCLE_SEEN);  // the first check only arms it
    for (int k = 0; k < STALL_CHECK_TICKS; ++k) checkFBExecution();
    EXPECT_EQ(engine::stall_state(), STALL_WAITING);
    engine::set_mode_request(FBLOCK_REQUEST_CONFIG);
    run_cycle();  // a configuration cycle
    calls().clear();
    EXPECT_EQ(checks_until_restart(calls(), STALL_CHECK_TICKS), STALL_CHECK_TICKS);
    EXPECT_EQ(calls(), std::vector<std::string>{"restart"});
}

TEST_F(EngineTest, DisabledStallCheckNeverRestarts) {
    for (int k = 0; k < 3; ++k) run_cycle();
    checkFBExecutionDisable(true);
    calls().clear();
    EXPECT_EQ(checks_until_restart(calls(), 4 * STALL_CHECK_TICKS), 4 * STALL_CHECK_TICKS);
    EXPECT_TRUE(calls().empty());
    run_cycle();
    EXPECT_EQ(engine::stall_state(), STALL_DISABLED);
    checkFBExecutionDisable(false);  // re-armed: a cycle must come within the next window
    EXPECT_EQ(checks_until_restart(calls(), STALL_CHECK_TICKS), STALL_CHECK_TICKS);
    EXPECT_FALSE(calls().empty());
}

SEM_ID g_hold_cycle = nullptr;
constexpr BlockKey kWriterMark = 0xFFFF;

void waiting_writer(std::intptr_t) {
    get_ParameterDBSem();
    fixture::executed().push_back({kWriterMark, 0});
    release_ParameterDBSem();
}

// Stops a cycle inside instance 0, where the engine holds the parameter-database semaphore, starts
// a task running body that waits for the semaphore, then lets the cycle finish.
void cycle_with_writer_waiting(const char* name, void (*body)(std::intptr_t)) {
    fixture::executed().clear();
    g_hold_cycle = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    fixture::on_execute = [](u8 instance) {
        if (instance == 0) semTake(g_hold_cycle, WAIT_FOREVER);
    };
    signalFBExecutionEngine();
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_NE(taskSpawn(name, 101, 0, 10000, body, 0), ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    fixture::on_execute = nullptr;
    semGive(g_hold_cycle);
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(fb_exec_engine_ready());
}

TEST_F(EngineTest, AWaitingWriterGetsTheSemaphoreBetweenInstances) {
    for (int k = 0; k < 3; ++k) run_cycle();
    ASSERT_NO_FATAL_FAILURE(cycle_with_writer_waiting("writer", waiting_writer));
    const auto& seq = fixture::executed();
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(seq[0].key, make_block_key(fixture::kClass, 0));
    EXPECT_EQ(seq[1].key, kWriterMark);
    EXPECT_EQ(seq[2].key, make_block_key(fixture::kClass, 1));
}

constexpr BlockKey kSlowWriterMark = 0xFFFE;

// A writer whose turn costs the cycle a tick of the clock, as a loaded host's late thread switches do.
void slow_writer(std::intptr_t) {
    get_ParameterDBSem();
    fixture::executed().push_back({kSlowWriterMark, 0});
    taskDelay(1);
    release_ParameterDBSem();
}

// A turn that took longer than the instances' work so far: a writer queued after it waits for the
// end of the cycle, not for the next instance.
TEST_F(EngineTest, AfterATurnThatCostMoreThanTheWorkTheNextWaiterWaitsForTheCycleToEnd) {
    for (int k = 0; k < 3; ++k) run_cycle();
    fixture::executed().clear();
    g_hold_cycle = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    fixture::on_execute = [](u8 instance) {
        if (instance == 0) semTake(g_hold_cycle, WAIT_FOREVER);
    };
    signalFBExecutionEngine();
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_NE(taskSpawn("slow", 101, 0, 10000, slow_writer, 0), ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    fixture::on_execute = nullptr;
    semGive(g_hold_cycle);
    ASSERT_TRUE(kernel::clockSettle());  // the slow writer has its turn; the engine queues behind it
    ASSERT_NE(taskSpawn("writer", 101, 0, 10000, waiting_writer, 0), ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    ASSERT_TRUE(fb_exec_engine_ready());
    const auto& seq = fixture::executed();
    ASSERT_EQ(seq.size(), 252u);
    EXPECT_EQ(seq[0].key, make_block_key(fixture::kClass, 0));
    EXPECT_EQ(seq[1].key, kSlowWriterMark);
    EXPECT_EQ(seq[2].key, make_block_key(fixture::kClass, 1));
    EXPECT_EQ(seq.back().key, kWriterMark);
}

std::atomic<bool> g_reading{false};
std::atomic<int> g_reads{0};

// A reader at full speed whose every turn costs the cycle a tick of the clock, as a loaded host's
// late thread switches do: it holds the semaphore over a tick, gives it up and asks again at once.
void costly_reader(std::intptr_t) {
    while (g_reading.load()) {
        get_ParameterDBSem();
        ++g_reads;
        taskDelay(1);
        release_ParameterDBSem();
    }
}

// Turns at every instance made such a reader stretch each cycle to a tick per instance (250 here):
// the engine's cycles came as slowly as the readers pleased. Now the turns take no more of a cycle
// than its own work, and the reader still gets its turns.
TEST_F(EngineTest, CostlyTurnsStretchACycleNoLongerThanItsOwnWork) {
    for (int k = 0; k < 3; ++k) run_cycle();
    g_reading = true;
    ASSERT_NE(taskSpawn("reader", 104, 0, 10000, costly_reader, 0), ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    for (int cycle = 0; cycle < 3; ++cycle) {
        const int reads = g_reads.load();
        elapsed() += 1;
        signalFBExecutionEngine();
        ASSERT_TRUE(kernel::clockSettle());
        int ticks = 0;
        while (!fb_exec_engine_ready() && ticks < 1000) {
            ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
            ++ticks;
        }
        EXPECT_LE(ticks, 3) << "cycle " << cycle;
        EXPECT_GE(g_reads.load() - reads, 1) << "cycle " << cycle << ": the reader waits, and is answered";
    }
    EXPECT_EQ(engine::stall_state(), STALL_CYCLE_SEEN);
    g_reading = false;
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));
}

void stopping_task(std::intptr_t) {
    engine::stop_until_restart();
    fixture::executed().push_back({kWriterMark, 0});
}

// The I/O test mode reconfigures the modules' points right after the stop: a cycle already under
// way must have ended by then, and a wake-up still pending must run no block.
TEST_F(EngineTest, TheStopWaitsForTheCycleUnderWayAndNoBlockRunsAfterIt) {
    for (int k = 0; k < 3; ++k) run_cycle();
    ASSERT_NO_FATAL_FAILURE(cycle_with_writer_waiting("stopper", stopping_task));
    const auto& seq = fixture::executed();
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back().key, kWriterMark) << "the stop returned inside the cycle";
    EXPECT_EQ(seq.size(), 251u);
    calls().clear();
    for (int k = 0; k < 3; ++k) run_cycle();
    EXPECT_EQ(seq.size(), 251u) << "blocks ran after the stop";
    EXPECT_TRUE(calls().empty()) << calls().front();
}

void editing_writer(std::intptr_t) {
    get_ParameterDBSem();
    exe_modify_wires(fixture::param(7, fixture::OUT), fixture::param(3, fixture::FLOAT), 1, WS_COMMS, nullptr, 0);
    release_ParameterDBSem();
}

TEST_F(EngineTest, AWiringEditBetweenInstancesLeavesTheCycleWhole) {
    for (int k = 0; k < 3; ++k) run_cycle();
    ASSERT_NO_FATAL_FAILURE(cycle_with_writer_waiting("editor", editing_writer));
    std::size_t fixture_runs = 0;
    for (const auto& call : fixture::executed()) fixture_runs += block_key_class(call.key) == fixture::kClass ? 1 : 0;
    EXPECT_EQ(fixture_runs, 250u);  // every instance once, the edit notwithstanding
    fixture::ram(7)[36] = 0x40;     // Out = 2.0
    run_cycle();
    EXPECT_EQ(fixture::ram(3)[12], 0x40);
}

u16 g_advanced = 0;

// The I/O task's part for the engine, every 125 ms: count the cycle and, when the engine is idle,
// hand it the cycles counted so far.
u32 g_io_cycles = 0;
void io_cycle(void*) {
    ++g_io_cycles;
    if (!checkExecEngineComplete(1)) return;
    runExecEngine(1, g_io_cycles);
    g_io_cycles = 0;
}

TEST_F(EngineTest, AnOverrunCycleGivesTheNextOneAQuarterSecond) {
    services().maintain_system_ticks = [](void*, u32 ticks) {
        g_advanced = static_cast<u16>(g_advanced + ticks);
        elapsed() += ticks;
    };
    for (int k = 0; k < 3; ++k) run_cycle();
    g_io_cycles = 0;
    const kernel::SourceId io = kernel::sourceAddPeriodic("ioCycle", 125000000, 1, io_cycle, nullptr);
    ASSERT_GE(io, 0);
    ASSERT_TRUE(kernel::clockAdvance(125000000));  // an ordinary cycle on time
    EXPECT_FLOAT_EQ(exe_get_sample_period(), 0.125f);

    g_hold_cycle = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    fixture::on_execute = [](u8 instance) {
        if (instance == 0) semTake(g_hold_cycle, WAIT_FOREVER);
    };
    ASSERT_TRUE(kernel::clockAdvance(125000000));  // the cycle starts and hangs in instance 0
    EXPECT_FALSE(fb_exec_engine_ready());
    ASSERT_TRUE(kernel::clockAdvance(125000000));  // the I/O cycle comes while it is busy
    fixture::on_execute = nullptr;
    semGive(g_hold_cycle);
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(fb_exec_engine_ready());
    ASSERT_TRUE(kernel::clockAdvance(125000000));
    EXPECT_FLOAT_EQ(exe_get_sample_period(), 0.25f);
    EXPECT_EQ(exe_get_ticks_since_last_exec(), 2);
    kernel::sourceRemove(io);
}

std::atomic<int> g_writers{0};
std::atomic<int> g_most_writers{0};
std::atomic<int> g_writes{0};
SEM_ID g_write_gate = nullptr;
std::vector<std::string> g_config_calls;

TEST_F(EngineTest, TheConfigurationImageHasOneWriterAtATime) {
    g_writers = 0;
    g_most_writers = 0;
    g_writes = 0;
    g_config_calls.clear();
    g_write_gate = semCCreate(SEM_Q_FIFO, 0);
    EngineServices& s = services();
    s.compare_config_file = [](void*) { return -1; };
    s.write_config_file = [](void*) {
        const int now = ++g_writers;
        g_most_writers = std::max(g_most_writers.load(), now);
        semTake(g_write_gate, WAIT_FOREVER);
        --g_writers;
        ++g_writes;
        return 0;
    };
    s.set_configuration_revision = [](void*) { g_config_calls.emplace_back("config revision"); };
    s.set_security_revision = [](void*) { g_config_calls.emplace_back("security revision"); };
    s.clear_factory_password = [](void*) { g_config_calls.emplace_back("factory password"); };

    exit_from_configuration(0, 0);
    ASSERT_TRUE(kernel::clockSettle());
    exit_from_configuration(0, 0);  // while the first image is being written
    exit_from_configuration(1, 0);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(g_writers.load(), 1);
    for (int k = 0; k < 3; ++k) {
        semGive(g_write_gate);
        ASSERT_TRUE(kernel::clockSettle());
    }
    EXPECT_EQ(g_writes.load(), 2);  // the first, and one more holding the latest state
    EXPECT_EQ(g_most_writers.load(), 1);
    EXPECT_EQ(g_config_calls,
              (std::vector<std::string>{"config revision", "factory password", "security revision", "config revision",
                                        "factory password", "security revision", "config revision"}));
    EXPECT_NE(g_Requested_FBlock_Mode.load() & FBLOCK_REQUEST_RECREATE, 0);
}

TEST_F(EngineTest, LeavingConfigurationFromThePanelWhileTheInstrumentStaysInItRequestsNoRecreate) {
    testsupport::set_instrument_mode([](void*) -> u8 { return 2; });
    exit_from_configuration(1, 0);
    EXPECT_EQ(g_Requested_FBlock_Mode.load() & FBLOCK_REQUEST_RECREATE, 0);
    exit_from_configuration(0, 0);
    EXPECT_NE(g_Requested_FBlock_Mode.load() & FBLOCK_REQUEST_RECREATE, 0);
}

}  // namespace
