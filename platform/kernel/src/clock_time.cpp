// The clock's time base: nanoseconds since start (host monotonic clock or manual), and the system
// tick derived from it at the current rate.
#include "kernel_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kernel::detail {

namespace {
constexpr std::uint64_t kNsPerSecond = 1000000000ULL;
constexpr int kMaxClkRate = 1000000;
}  // namespace

std::uint64_t nowNsLocked() {
    Kernel& k = kernelState();
    if (k.started && k.mode == ClockMode::Real) {
        const auto elapsed = std::chrono::steady_clock::now() - k.epoch;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) +
               k.skip.skippedNs;
    }
    return k.manualNow;
}

namespace {

std::int64_t hostNs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint64_t ticksAt(std::uint64_t ns, std::uint64_t tickBase, std::uint64_t tickBaseNs, int clkRate) {
    const std::uint64_t since = ns > tickBaseNs ? ns - tickBaseNs : 0;
    const auto rate = static_cast<unsigned __int128>(clkRate);
    return tickBase + static_cast<std::uint64_t>(since * rate / kNsPerSecond);
}

// The published base, read whole with the host's time it holds at. Nothing when the clock is not
// running in real mode or the base is being changed: the caller then reads under the mutex, which
// the changer holds, rather than spin.
struct TimeBase {
    std::int64_t epochNs;
    std::uint64_t skippedNs;
    std::uint64_t tickBase;
    std::uint64_t tickBaseNs;
    int clkRate;
    std::uint32_t firstTick;
    std::int64_t hostNow;
};
std::optional<TimeBase> readPublishedReal() {
    const PublishedTimeBase& p = kernelState().published;
    const std::uint32_t seq = p.seq.load(std::memory_order_acquire);
    if ((seq & 1U) != 0 || !p.real.load(std::memory_order_relaxed)) return std::nullopt;
    const TimeBase base{p.epochNs.load(std::memory_order_relaxed),  p.skippedNs.load(std::memory_order_relaxed),
                        p.tickBase.load(std::memory_order_relaxed), p.tickBaseNs.load(std::memory_order_relaxed),
                        p.clkRate.load(std::memory_order_relaxed),  p.firstTick.load(std::memory_order_relaxed),
                        hostNs(std::chrono::steady_clock::now())};
    // The time is read before the count is checked again: a change that began after the check
    // cannot be paired with a time read after that change.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (p.seq.load(std::memory_order_relaxed) != seq) return std::nullopt;
    return base;
}

// The real clock's time on a published base, as nowNsLocked reads it.
std::uint64_t nowNsOf(const TimeBase& base) {
    return static_cast<std::uint64_t>(base.hostNow - base.epochNs) + base.skippedNs;
}

}  // namespace

std::uint64_t ticksAtLocked(std::uint64_t ns) {
    Kernel& k = kernelState();
    return ticksAt(ns, k.tickBase, k.tickBaseNs, k.clkRate);
}

void beginTimeBaseChangeLocked() {
    PublishedTimeBase& p = kernelState().published;
    const std::uint32_t seq = p.seq.load(std::memory_order_relaxed);
    if ((seq & 1U) == 0) p.seq.store(seq + 1, std::memory_order_relaxed);
    // Visible before the change reads the time it is based on.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void publishTimeBaseLocked() {
    Kernel& k = kernelState();
    PublishedTimeBase& p = k.published;
    beginTimeBaseChangeLocked();
    const std::uint32_t seq = p.seq.load(std::memory_order_relaxed);
    p.real.store(k.started && k.mode == ClockMode::Real, std::memory_order_relaxed);
    p.epochNs.store(hostNs(k.epoch), std::memory_order_relaxed);
    p.skippedNs.store(k.skip.skippedNs, std::memory_order_relaxed);
    p.tickBase.store(k.tickBase, std::memory_order_relaxed);
    p.tickBaseNs.store(k.tickBaseNs, std::memory_order_relaxed);
    p.clkRate.store(k.clkRate, std::memory_order_relaxed);
    p.firstTick.store(k.firstTick, std::memory_order_relaxed);
    p.seq.store(seq + 1, std::memory_order_release);
}

std::uint64_t nsAtTickLocked(std::uint64_t tick) {
    // The first nanosecond at which the tick count reaches `tick`.
    Kernel& k = kernelState();
    if (tick <= k.tickBase) return k.tickBaseNs;
    const auto dt = static_cast<unsigned __int128>(tick - k.tickBase);
    const auto rate = static_cast<unsigned __int128>(k.clkRate);
    return k.tickBaseNs + static_cast<std::uint64_t>((dt * kNsPerSecond + rate - 1) / rate);
}

std::optional<std::uint64_t> deadlineAfterTicks(int ticks) {
    if (ticks < 0) return std::nullopt;
    return nsAtTickLocked(ticksAtLocked(nowNsLocked()) + static_cast<std::uint64_t>(ticks));
}

std::uint32_t firstTickFromEnvironment() {
    const char* text = std::getenv("QM_TICK_START");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFULL) {
        std::fprintf(stderr, "kernel: QM_TICK_START=%s is not a 32-bit count; starting at 0\n", text);
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

void latchFirstTickLocked() {
    Kernel& k = kernelState();
    k.firstTick = k.nextFirstTick;
}

void setModeLocked(ClockMode mode) {
    Kernel& k = kernelState();
    k.mode = mode;
    k.manualMode = mode == ClockMode::Manual;
}

void startLocked(Lock& lk, ClockMode mode) {
    Kernel& k = kernelState();
    setModeLocked(mode);
    k.started = true;
    k.epoch = std::chrono::steady_clock::now();
    k.skip = SkipAllowance{};
    latchFirstTickLocked();
    publishTimeBaseLocked();
    startExecutor(lk);
}

void ensureStarted(Lock& lk) {
    // Used before clockStart: the clock starts in manual mode, so nothing moves by itself.
    if (!kernelState().started) startLocked(lk, ClockMode::Manual);
}

}  // namespace kernel::detail

using namespace kernel::detail;

std::uint32_t tickGet() {
    if (const std::optional<TimeBase> base = readPublishedReal()) {
        return static_cast<std::uint32_t>(base->firstTick +
                                          ticksAt(nowNsOf(*base), base->tickBase, base->tickBaseNs, base->clkRate));
    }
    Kernel& k = kernelState();
    Lock lk(k.m);
    return static_cast<std::uint32_t>(k.firstTick + ticksAtLocked(nowNsLocked()));
}

int sysClkRateGet() { return kernelState().published.clkRate.load(std::memory_order_relaxed); }

STATUS sysClkRateSet(int ticksPerSecond) {
    if (ticksPerSecond <= 0 || ticksPerSecond > kMaxClkRate) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    Kernel& k = kernelState();
    Lock lk(k.m);
    beginTimeBaseChangeLocked();
    // The tick count stays continuous across a rate change; waits already scheduled keep their time.
    const std::uint64_t now = nowNsLocked();
    k.tickBase = ticksAtLocked(now);
    k.tickBaseNs = now;
    k.clkRate = ticksPerSecond;
    publishTimeBaseLocked();
    return OK;
}

namespace kernel {

ClockMode clockMode() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    return k.mode;
}

std::uint64_t clockNowNs() {
    if (const std::optional<TimeBase> base = readPublishedReal()) return nowNsOf(*base);
    Kernel& k = kernelState();
    Lock lk(k.m);
    return nowNsLocked();
}

std::optional<std::uint64_t> clockRealDeadlineAfterTicks(int ticks) {
    Kernel& k = kernelState();
    if (k.manualMode.load(std::memory_order_relaxed)) return std::nullopt;
    Lock lk(k.m);
    if (!k.started || k.mode != ClockMode::Real) return std::nullopt;
    return deadlineAfterTicks(ticks);
}

void realtimeSet(std::uint32_t seconds) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    k.realtimeBase = seconds;
    k.realtimeBaseTick = ticksAtLocked(nowNsLocked());
}

std::uint32_t realtimeGet() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    const std::uint64_t elapsed = ticksAtLocked(nowNsLocked()) - k.realtimeBaseTick;
    return k.realtimeBase + static_cast<std::uint32_t>(elapsed / static_cast<std::uint64_t>(k.clkRate));
}

void clockSetFirstTick(std::uint32_t tick) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    k.nextFirstTick = tick;
}

std::uint32_t clockFirstTick() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    return k.started ? k.firstTick : k.nextFirstTick;
}

}  // namespace kernel
