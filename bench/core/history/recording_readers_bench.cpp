// The recording task's longest queue service while four history clients read 350-item runs flat
// out through the local server, beside the same without readers: one engine cycle of the recording
// load (30 groups of 16 points at the fastest interval), then what the task does before its next
// wait (the requests on "DREX", the readers' flushes among them, and its service of "DREQ"). The
// history is a host folder, so the readers and the writer really share it. Goal: at most twice the
// longest service without readers; a lost message in either run fails it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "recording_load.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace recordingload;

constexpr int kReaders = 4;
constexpr int kItems = 350;
constexpr f64 kItemMs = 125;
constexpr int kHistoryCycles = 2 * kItems;  // enough history for every run from the latest
constexpr int kMeasuredCycles = 400;
constexpr int kRunsEach = 5;        // runs of 350 items each reader completes while measured
constexpr int kMaxCycles = 200000;  // a reader that never completes fails the run

// Requests and queue service as the task's loop does them between two waits; the time it took.
f64 serviceSeconds(DreTask& task) {
    const auto start = std::chrono::steady_clock::now();
    ExchangeBuffer b{};
    while (request_x(task.exchange(), &b, 1, 0) == EXCH_OK) task.request(b.message);
    task.serviceQueue(false);
    return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
}

// The load on a host folder served as "/history" by the history server on a free loopback port.
class Served {
public:
    Served() {
        kernel::clockStart(kernel::ClockMode::Real);
        ios::iosReset();
        ios::iosDevAdd("/history", ios::makeHostFolderDriver(dir_.path().string()));
        pipe_ = std::make_unique<RecordingPipe>();
        for (int c = 0; c < kHistoryCycles; ++c) {
            pipe_->cycle();
            serviceSeconds(pipe_->task());
        }
        pipe_->task().serviceQueue(true);
        history::uhhSetServerPort(0);
        history::uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
        history::uhhCreateSocketServer();
        while (history::uhhBoundPort() == 0) taskDelay(1);
    }
    RecordingPipe& pipe() { return *pipe_; }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<RecordingPipe> pipe_;
};

// Built once and left to the process's end: the server's tasks read it until then.
Served& served() {
    static Served* s = new Served;
    return *s;
}

// Clients reading the newest 350 one-cycle items of group 1 again and again until stopped.
class Readers {
public:
    explicit Readers(int count) {
        for (int k = 0; k < count; ++k) threads_.emplace_back([this] { read(); });
    }
    ~Readers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    bool failed() const { return failed_.load(); }
    long runs() const { return runs_.load(); }

private:
    void read() {
        history::UhhNavApi* nav = history::GetNewUhhNav("127.0.0.1");
        history::HeaderData* header = history::AllocHeaderData();
        history::DrawData* draw = history::AllocDrawData(0, 0);
        if (nav == nullptr || history::GetHeaderData(nav, 0, -1, header, 0, kItemMs) != 0) failed_ = true;
        while (!stop_.load() && !failed_.load()) {
            if (history::WebGetDrawData(nav, 0, kItems, -1, draw, 0, kItemMs, true, -1, 0, 0) != 0 ||
                draw->samples != kItems) {
                failed_ = true;
            }
            ++runs_;
        }
        history::KillDrawData(draw);
        history::KillHeaderData(header);
        if (nav != nullptr) history::KillUhhNav(nav);
    }
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<long> runs_{0};
};

void measure(benchmark::State& state, int readers) {
    Served& s = served();
    f64 longest = 0;
    long runs = 0;
    bool failed = false;
    for (auto _ : state) {
        // The task answers the readers' flushes from its loop: they make progress only while it runs.
        Readers r(readers);
        for (int c = 0; c < kMaxCycles && (c < kMeasuredCycles || r.runs() < kRunsEach * readers); ++c) {
            s.pipe().cycle();
            longest = std::max(longest, serviceSeconds(s.pipe().task()));
        }
        failed = failed || r.failed();
        runs += r.runs();
    }
    if (failed || runs < kRunsEach * readers) state.SkipWithError("a reader failed");
    if (s.pipe().task().queueOverflow()) state.SkipWithError("messages were lost");
    state.counters["longest_ms"] = longest * 1e3;
    state.counters["reads"] = static_cast<f64>(runs);
}

void BM_RecordingServiceAlone(benchmark::State& state) { measure(state, 0); }
BENCHMARK(BM_RecordingServiceAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordingServiceWithFourReaders(benchmark::State& state) {
    measure(state, kReaders);
    state.SetLabel("vs:BM_RecordingServiceAlone/iterations:1 max:2 metric:longest_ms");
}
BENCHMARK(BM_RecordingServiceWithFourReaders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
