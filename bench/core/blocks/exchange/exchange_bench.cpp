// Exchange costs on the real-time kernel clock: a request/reply round trip through a second task
// (against a std::binary_semaphore ping-pong between two threads; a condition-variable ping-pong is
// shown beside it), a send and receive without waiting, and an uncontended lock and unlock (against
// a std::mutex).
#include <benchmark/benchmark.h>

#include "bench/baselines.h"

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

constexpr std::uintptr_t kStop = ~std::uintptr_t{0};

struct EchoExchanges {
    xcb* requests = nullptr;
    xcb* replies = nullptr;
};

// Answers every request on `requests` with the same message on `replies` until told to stop.
void echoTask(std::intptr_t arg) {
    auto* x = reinterpret_cast<EchoExchanges*>(arg);
    ExchangeBuffer b{};
    while (request_x(x->requests, &b, 0, 0) == EXCH_OK && b.message.word[0] != kStop) {
        exchange::send_waiting(x->replies, &b, 0);
    }
}

class RealClock {
public:
    RealClock() {
        kernel::clockStart(kernel::ClockMode::Real);
        initialise_x();
    }
    ~RealClock() { kernel::clockShutdown(); }
};

void BM_RoundTripThroughSecondTask(benchmark::State& state) {
    RealClock clock;
    EchoExchanges x;
    create_x("ECHO", &x.requests);
    create_x("RPLY", &x.replies);
    taskSpawn("tEcho", 101, VX_FP_TASK, 4000, echoTask, reinterpret_cast<std::intptr_t>(&x));
    ExchangeBuffer b{};
    std::uintptr_t n = 0;
    for (auto _ : state) {
        b.message.word[0] = n++;
        send_x(x.requests, &b);
        request_x(x.replies, &b, 0, 0);
        benchmark::DoNotOptimize(b.message.word[0]);
    }
    b.message.word[0] = kStop;
    send_x(x.requests, &b);
    state.SetLabel("vs:BM_BinarySemaphorePingPong max:2");
}
void BM_CondVarPingPong(benchmark::State& state) {
    benchbase::condVarPingPong(state);
    state.SetLabel("vs:BM_BinarySemaphorePingPong");
}
BENCHMARK(benchbase::binarySemaphorePingPong)->Name("BM_BinarySemaphorePingPong")->UseRealTime();
BENCHMARK(BM_CondVarPingPong)->UseRealTime();
BENCHMARK(BM_RoundTripThroughSecondTask)->UseRealTime();

void BM_SendAndRequestWithoutWaiting(benchmark::State& state) {
    RealClock clock;
    xcb* x = nullptr;
    create_x("SELF", &x);
    ExchangeBuffer b{};
    for (auto _ : state) {
        send_x(x, &b);
        request_x(x, &b, 1, 0);
        benchmark::DoNotOptimize(b.message.word[0]);
    }
}
BENCHMARK(BM_SendAndRequestWithoutWaiting);

void BM_UncontendedLockUnlock(benchmark::State& state) {
    RealClock clock;
    xcb* l = create_lock("LOCK");
    for (auto _ : state) {
        lock(l);
        unlock(l);
    }
    state.SetLabel("vs:BM_StdMutexLockUnlock");
}
BENCHMARK(benchbase::stdMutexLockUnlock)->Name("BM_StdMutexLockUnlock");
BENCHMARK(BM_UncontendedLockUnlock);

}  // namespace
