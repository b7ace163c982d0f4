/*
 * Puts a simulated board, the parameter semaphore and the SNTP task into a known state for each
 * test, and takes them down again. start_task installs hooks that read and record through
 * g_recorded; wake_in_task runs one wake-up in a spawned task, which gives done_ when it ends.
 * wait() and finished() take that semaphore, so each wake-up can be collected once. SetUp must run
 * before start_task, and start_task before a wake-up.
 */
#include "sntp_fixture.h"

#include "instrument/instrument.h"
#include "kernel/clock.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"

namespace sntp_test {
namespace {

Recorded g_recorded;

void wake_entry(std::intptr_t done) {
    sntp_wake_once();
    semGive(reinterpret_cast<SEM_ID>(done));
}

}  // namespace

Recorded& recorded() { return g_recorded; }

void SntpTest::SetUp() {
    board_ = std::make_unique<testboard::TestBoard>(dir_.str());
    ASSERT_TRUE(board_->ok()) << board_->error();
    fram_initialise();
    g_ParameterDBSem = nullptr;
    ASSERT_TRUE(create_ParameterDBSem());
    nvol::reset_state();
    g_recorded = Recorded{};
    unicode_fromAscii(g_recorded.server, "127.0.0.1");
    done_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
}

void SntpTest::TearDown() {
    destroy_sntp_task();
    sntp_set_hooks(SntpHooks{});
    sntp_client_set_port(kSntpDefaultPort);
    board_.reset();
    g_ParameterDBSem = nullptr;
}

void SntpTest::start_task(STATUS (*time_get)(const char*, int, SntpTime*)) {
    SntpHooks hooks;
    // The hooks capture nothing, so their state has to live in the global g_recorded.
    hooks.sntp_enabled = [] { return g_recorded.enabled; };
    hooks.server_text = []() -> const char16be* { return g_recorded.server; };
    hooks.mac_last_byte = [] { return g_recorded.mac; };
    hooks.set_time_slip_offset = [](i32 ms) { g_recorded.slips.push_back(ms); };
    hooks.set_clock_setting = instrument_set_epoch_seconds;
    hooks.time_get = time_get;
    sntp_set_hooks(hooks);
    ASSERT_TRUE(create_sntp_task());
    ASSERT_TRUE(kernel::clockSettle());
}

void SntpTest::set_clock(u32 seconds) {
    ASSERT_TRUE(board_->runInTask([seconds] { set_system_time(seconds); }));
    maintain_system_ticks(0);
    // Eight ticks make one second.
    ASSERT_EQ(get_ticks(), seconds * 8.0);
}

void SntpTest::wake_in_task() {
    ASSERT_NE(taskSpawn("SNTPWAKE", 50, 0, 0, wake_entry, reinterpret_cast<std::intptr_t>(done_)), ERROR);
    ASSERT_TRUE(kernel::clockSettle());
}

void SntpTest::wait() { ASSERT_EQ(semTake(done_, WAIT_FOREVER), OK); }

// A true result uses up the semaphore, so a wait() after it would block.
bool SntpTest::finished() { return semTake(done_, NO_WAIT) == OK; }

}  // namespace sntp_test
