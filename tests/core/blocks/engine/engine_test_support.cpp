/*
 * Runs the engine task on a manually driven clock, with the services set here replaced by lambdas
 * that log to one shared list, so a test can assert which calls came and in what order. SetUp
 * leaves a new engine idle, and run_cycle wakes it once and waits until it is idle again.
 */
#include "engine_test_support.h"

#include "engine/engine.h"
#include "engine/engine_services.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "param/rules.h"
#include "testsupport/param_hooks.h"
#include "testsupport/wire_fixture.h"
#include "wiring/wire_table.h"

namespace {

std::vector<std::string> g_calls;
f64 g_elapsed = 0;
EngineServices g_services;

const char* const kNames[SYSTEM_BLOCK_COUNT] = {"system", "modbus", "dre", "archiver"};

// The object pointer is the block's name, so updating the second block logs "modbus.update".
void record(const char* what, void* object) {
    g_calls.push_back(std::string(static_cast<const char*>(object)) + "." + what);
}

}  // namespace

std::vector<std::string>& EngineTest::calls() { return g_calls; }
f64& EngineTest::elapsed() { return g_elapsed; }
EngineServices& EngineTest::services() { return g_services; }

void EngineTest::SetUp() {
    kernel::clockStart(kernel::ClockMode::Manual);
    g_ParameterDBSem = nullptr;
    engine::reset();
    fixture::reset();
    clear_wire_table(0);
    g_calls.clear();
    g_elapsed = 100;
    EngineServices& s = g_services;
    // Drops hooks an earlier test installed through services().
    s = EngineServices{};
    for (u8 b = 0; b < SYSTEM_BLOCK_COUNT; ++b) {
        s.system_blocks[b].start = [](void* o) { record("start", o); };
        s.system_blocks[b].recreate = [](void* o) { record("recreate", o); };
        s.system_blocks[b].update = [](void* o) { record("update", o); };
        s.system_blocks[b].object = const_cast<char*>(kNames[b]);
    }
    s.profinet_execute = [](void*, u8) { g_calls.emplace_back("profinet"); };
    s.ethernetip_execute = [](void*, u8) { g_calls.emplace_back("eip"); };
    s.elapsed_ticks = [](void*) { return g_elapsed; };
    s.watchdog_reset_now = [](void*) { g_calls.emplace_back("restart"); };
    engine_set_services(&s);
    ASSERT_NE(CreateFBExecutionEngine(), ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(fb_exec_engine_ready());
}

void EngineTest::TearDown() {
    kernel::clockShutdown();
    engine_set_services(nullptr);
    testsupport::set_instrument_mode(nullptr);
    engine::reset();
}

void EngineTest::run_cycle() {
    // Moves the time reported by elapsed_ticks on by one before the wake-up. A cycle held on a
    // semaphore fails the ready check below, so tests that block one signal the engine themselves.
    g_elapsed += 1;
    signalFBExecutionEngine();
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(fb_exec_engine_ready());
}
