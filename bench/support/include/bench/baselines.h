#pragma once
// Plain host equivalents of what the kernel and the block layers do, measured in the same program
// run as the figure they are compared with (tools/bench.sh prints the ratio). A benchmark names its
// baseline and goal in its label: "vs:<baseline> max:<ratio>", or "max:<time>ms" for a budget.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace benchbase {

// The process has more than one thread, as it has once the kernel runs: the C library takes
// single-threaded short cuts until the first thread is made.
inline void becomeMultiThreaded() {
    static const bool done = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)done;
}

// One std::mutex lock and unlock (in a multi-threaded process).
inline void stdMutexLockUnlock(benchmark::State& state) {
    becomeMultiThreaded();
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
        benchmark::ClobberMemory();
    }
}

// One round trip between two threads through a mutex and a condition variable: the main thread
// hands the turn over and waits until it comes back (two hand-offs).
inline void condVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool mainsTurn = true;
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock lk(m);
        for (;;) {
            cv.wait(lk, [&] { return !mainsTurn || stop; });
            if (stop) return;
            mainsTurn = true;
            cv.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lk(m);
        mainsTurn = false;
        cv.notify_one();
        cv.wait(lk, [&] { return mainsTurn; });
    }
    {
        std::lock_guard lk(m);
        stop = true;
    }
    cv.notify_one();
    partner.join();
    const double handoffs = 2.0 * static_cast<double>(state.iterations());
    state.counters["ns_per_handoff"] =
        benchmark::Counter(handoffs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One round trip between two threads through two std::binary_semaphore (two hand-offs), the
// host's cheapest blocking hand-off.
inline void binarySemaphorePingPong(benchmark::State& state) {
    std::binary_semaphore toPartner{0}, toMain{0};
    bool stop = false;
    std::thread partner([&] {
        for (;;) {
            toPartner.acquire();
            if (stop) return;
            toMain.release();
        }
    });
    for (auto _ : state) {
        toPartner.release();
        toMain.acquire();
    }
    stop = true;
    toPartner.release();
    partner.join();
    const double handoffs = 2.0 * static_cast<double>(state.iterations());
    state.counters["ns_per_handoff"] =
        benchmark::Counter(handoffs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One writer and four readers of a message, each a plain copy of range(0) bytes: what a broadcast
// queue does at the least.
inline void fiveCopies(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> message(length, 0xA5), slot(length), reader(length);
    for (auto _ : state) {
        std::memcpy(slot.data(), message.data(), length);
        benchmark::ClobberMemory();
        for (int r = 0; r < 4; ++r) {
            std::memcpy(reader.data(), slot.data(), length);
            benchmark::DoNotOptimize(reader.data());
            benchmark::ClobberMemory();
        }
    }
}

// One writer and four readers of a message under a lock of their own: five std::mutex lock/unlock
// pairs and five copies of range(0) bytes.
inline void fiveLockedCopies(benchmark::State& state) {
    becomeMultiThreaded();
    const auto length = static_cast<std::size_t>(state.range(0));
    std::mutex m;
    std::vector<unsigned char> message(length, 0xA5), slot(length), reader(length);
    for (auto _ : state) {
        {
            std::lock_guard lk(m);
            std::memcpy(slot.data(), message.data(), length);
        }
        for (int r = 0; r < 4; ++r) {
            std::lock_guard lk(m);
            std::memcpy(reader.data(), slot.data(), length);
            benchmark::DoNotOptimize(reader.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel("vs:BM_FiveCopies/" + std::to_string(length));
}

}  // namespace benchbase
