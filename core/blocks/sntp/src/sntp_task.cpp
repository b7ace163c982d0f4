// Task SNTPTASK: countdowns, the query and the two health flags.
#include "sntp/sntp_task.h"

#include <atomic>
#include <memory>

#include "sntp_correction.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "tasks/os_task.h"

namespace {

constexpr std::size_t kServerTextMax = 64;

enum QueryResult : u8 { QUERY_TIME = 0, QUERY_DISABLED = 1, QUERY_FAILED = 2 };

// The two flags are atomic because their getters may be called from other tasks. The countdowns
// and the step count have no lock: they change only in the wake-up path and in reset_state, which
// create_sntp_task calls after the old task is gone.
struct SntpState {
    u16 query_countdown = 0;
    u16 verdict_countdown = 0;
    u8 steps = 0;
    std::atomic<u8> server_failure{0};
    std::atomic<u8> sync_failure{0};
};

SntpState g_state;
SntpHooks g_hooks;

class sntpTask : public OSRunnableTask {
public:
    void runTask() override {
        while (!stopRequested()) {
            if (semTake(g_sntp_wake_sem, WAIT_FOREVER) != OK) return;
            // Checked again after the wait, so a stop requested meanwhile does not start another
            // query, which could block for the whole time-out.
            if (!stopRequested()) sntp_wake_once();
        }
    }
};

// The task runs on a raw pointer to this body, so the body must outlive g_task.
std::unique_ptr<sntpTask> g_body;
std::unique_ptr<OSTask> g_task;

// The enabled test comes first, so a disabled client with no server text clears the failure flag
// instead of raising it.
QueryResult query(SntpTime* time) {
    if (g_hooks.sntp_enabled == nullptr || g_hooks.sntp_enabled() == 0) return QUERY_DISABLED;
    const char16be* text = g_hooks.server_text != nullptr ? g_hooks.server_text() : nullptr;
    if (text == nullptr || g_hooks.time_get == nullptr) return QUERY_FAILED;
    char server[kServerTextMax + 1];
    unicode_ncopytoAscii(server, text, kServerTextMax);
    if (server[0] == '\0') return QUERY_FAILED;
    const int timeout = sysClkRateGet() * SNTP_QUERY_TIMEOUT_SECONDS;
    return g_hooks.time_get(server, timeout, time) == OK ? QUERY_TIME : QUERY_FAILED;
}

// Converts the answer to system ticks and rejects an implausible year before anything touches the
// clock. With 125 ms ticks, 10 s and 500,000,000 ns make 80 + 4 = 84 ticks.
void use_time(const SntpTime& time) {
    const f64 ticks_per_second = get_ticks_per_second();
    const f64 server_ticks = time.seconds * ticks_per_second + time.nanoseconds * ticks_per_second / 1e9;
    BrokenDownTime bd{};
    ticks_to_time(bd, server_ticks);
    if (bd.year < SNTP_FIRST_VALID_YEAR || bd.year > SNTP_LAST_VALID_YEAR) {
        g_state.server_failure.store(1);
        return;
    }
    g_state.server_failure.store(0);
    f64 system_ticks = 0.0;
    u32 segment = 0;
    get_ticks_and_seg(&system_ticks, &segment);
    // sntp_correct must stay the left operand: it has to correct the clock even when the count has
    // already stopped at its limit.
    if (sntp_correct(server_ticks, system_ticks, g_hooks) && g_state.steps < SNTP_STEPS_FOR_SYNC_FAILURE) {
        ++g_state.steps;
    }
}

void reset_state() {
    const u8 mac = g_hooks.mac_last_byte != nullptr ? g_hooks.mac_last_byte() : 0;
    // A last MAC byte of 3 skips 24 wake-ups and queries on the 25th. The largest value, 8 * 255 =
    // 2040, fits the u16.
    g_state.query_countdown = static_cast<u16>(8u * mac);
    g_state.verdict_countdown = 0;
    g_state.steps = 0;
    g_state.server_failure.store(0);
    g_state.sync_failure.store(0);
}

}  // namespace

void sntp_set_hooks(const SntpHooks& hooks) { g_hooks = hooks; }
const SntpHooks& sntp_hooks() { return g_hooks; }

void sntp_wake_once() {
    // The test sees the value before the decrement, so a reload of 7200 gives a query every 7201st
    // wake-up. The wrap from 0 is overwritten by the reload at once.
    if (g_state.query_countdown-- != 0) return;
    g_state.query_countdown = SNTP_QUERY_PERIOD;
    SntpTime time{};
    switch (query(&time)) {
        case QUERY_TIME: use_time(time); break;
        case QUERY_DISABLED: g_state.server_failure.store(0); break;
        case QUERY_FAILED: g_state.server_failure.store(1); break;
    }
    // Failed and disabled queries count towards the verdict period too.
    if (g_state.verdict_countdown-- != 0) return;
    g_state.verdict_countdown = SNTP_VERDICT_PERIOD;
    g_state.sync_failure.store(g_state.steps >= SNTP_STEPS_FOR_SYNC_FAILURE ? 1 : 0);
    g_state.steps = 0;
}

bool create_sntp_task() {
    // A repeated call restarts the task. Hooks should be installed before this, since reset_state
    // reads the MAC byte only here.
    destroy_sntp_task();
    reset_state();
    g_sntp_wake_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (g_sntp_wake_sem == nullptr) return false;
    g_body = std::make_unique<sntpTask>();
    g_task = std::make_unique<OSTask>(task_table::kSntp, g_body.get());
    g_task->start();
    return g_task->get_taskid() != ERROR;
}

// The task goes before the body it runs and the semaphore it waits on. With nothing created this
// does nothing.
void destroy_sntp_task() {
    if (g_body != nullptr) g_body->stop();
    g_task.reset();
    g_body.reset();
    if (g_sntp_wake_sem != nullptr) semDelete(g_sntp_wake_sem);
    g_sntp_wake_sem = nullptr;
}

u8 SNTPServerFailure() { return g_state.server_failure.load(); }
u8 SNTPTimeSyncFailure() { return g_state.sync_failure.load(); }
