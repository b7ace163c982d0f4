// Broadcast queue throughput: one writer, four readers, each message written once and read by all,
// beside five plain copies of the same bytes (the goal's baseline) and five copies each under a
// std::mutex (shown beside the plain copies).
#include <benchmark/benchmark.h>

#include "bench/baselines.h"

#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "queues/broadcast_queue.h"

namespace {

constexpr u32 kReaders = 4;

// A queue of `size` bytes with four attached readers (ids 1 to 4) on a manual clock, for the scope.
class QueueWithFourReaders {
public:
    QueueWithFourReaders(const char* name, u32 size) : handle_{name, nullptr} {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        create_queue(size, &handle_, 2, 1);
        for (u32 r = 0; r < kReaders; ++r) task_attach_to_read_queue(&handle_, r + 1);
    }
    ~QueueWithFourReaders() {
        for (u32 r = 0; r < kReaders; ++r) task_detach_queue(&handle_, r + 1);
        delete_queue(&handle_, 1);
        kernel::clockShutdown();
    }
    QueueWithFourReaders(const QueueWithFourReaders&) = delete;
    QueueWithFourReaders& operator=(const QueueWithFourReaders&) = delete;
    BroadcastQueue* queue() const { return handle_.queue; }

private:
    QueueHandle handle_;
};

void BM_WriteThenFourReads(benchmark::State& state) {
    const QueueWithFourReaders q("BNCH", 0x20F58);
    const auto length = static_cast<u16>(state.range(0));
    std::vector<u8> message(length, 0xA5), buffer(length);
    u16 got = 0;
    for (auto _ : state) {
        if (write_q(q.queue(), message.data(), length, nullptr, 0, 9) != QUEUE_OK) {
            state.SkipWithError("write refused");
            break;
        }
        for (u32 r = 0; r < kReaders; ++r) read_q(q.queue(), buffer.data(), length, &got, r + 1);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    state.SetLabel("vs:BM_FiveCopies/" + std::to_string(length) + (length == 16 ? " max:4" : ""));
}

// Writes several messages before the readers catch up, so positions wrap while the ring is full.
void BM_BurstsOfSixteen(benchmark::State& state) {
    const QueueWithFourReaders q("BRST", 12000);
    const auto length = static_cast<u16>(state.range(0));
    std::vector<u8> message(length, 0x5A), buffer(length);
    u16 got = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) write_q(q.queue(), message.data(), length, nullptr, 0, 9);
        for (u32 r = 0; r < kReaders; ++r) {
            while (read_q(q.queue(), buffer.data(), length, &got, r + 1) == QUEUE_OK) benchmark::DoNotOptimize(got);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * length);
}

BENCHMARK(benchbase::fiveCopies)->Name("BM_FiveCopies")->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(benchbase::fiveLockedCopies)->Name("BM_FiveLockedCopies")->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_WriteThenFourReads)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_BurstsOfSixteen)->Arg(64)->Arg(512);

}  // namespace
