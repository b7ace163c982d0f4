// The recording queue "DREQ" while a demand archive of "All" copies the whole history to the stick:
// 30 groups of 16 points recording at the fastest interval into a history of 768 files (the most
// the history manager keeps), the recording task and the archive task running as tasks of their
// own on the real clock, and the engine cycling every 125 ms. The archive locks every slice under
// the recording task's history lock, which leaves "DREQ" unread meanwhile. Measured: the queue's
// high-water mark, beside the same recording without an archive for as many cycles (the archive
// runs first; it waits about 5 s after each group's copy, as a stick is given time to settle).
// Goal: at most twice; a lost message in either run fails it. One run each: the archive alone
// takes minutes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "am_test_kit.h"
#include "history/fb_archiver.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/task_table.h"
#include "recording_load.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace recordingload;
namespace fs = std::filesystem;

constexpr std::size_t kHistoryFiles = 768;
constexpr u32 kBuildFileBytes = 40000;  // files sliced this small while the history is built
constexpr u32 kRecordFileBytes = 400000;
constexpr int kMaxCycles = 8 * 1800;  // an archive still running after 30 minutes fails the run
constexpr u8 kArchiveAll = 5;

std::size_t historyFilesUnder(const fs::path& folder) {
    std::size_t n = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.path().extension() == ".uhh" ? 1 : 0;
    return n;
}

// The host folders, removed when the program ends (the tasks are idle by then).
const fs::path& folder() {
    static testsupport::TempDir dir;
    return dir.path();
}

// The recording and the archiver on host folders; built once and left to the process's end (the
// tasks run until then).
class Archiving {
public:
    Archiving() {
        kernel::clockStart(kernel::ClockMode::Real);
        ios::iosReset();
        for (const char* d : {"history", "usb0", "system"}) fs::create_directories(folder() / d);
        ios::iosDevAdd("/history", ios::makeHostFolderDriver(history().string(), true));
        ios::iosMountFolder("/usb0", stick().string(), 4ull << 30);
        ios::iosMountFolder("/system", (folder() / "system").string(), 0);
        pipe_ = std::make_unique<RecordingPipe>();
        DreTask& task = pipe_->task();
        task.setSizeGuides(kDreDefaultMemSizeGuide, kBuildFileBytes, 5000);
        while (historyFilesUnder(history()) < kHistoryFiles) {
            for (int c = 0; c < 50; ++c) {
                pipe_->cycle();
                task.serviceQueue(false);
            }
        }
        task.serviceQueue(true);
        task.setSizeGuides(kDreDefaultMemSizeGuide, kRecordFileBytes, 5000);
        dret_ = std::make_unique<OSTask>(task_table::kRecording, &task);
        dret_->start();
        archiving_ = std::make_unique<fb_archiver>(services());
        archiving_->recreate();
        archiving_->startTask();
    }

    struct Run {
        u32 peak = 0;
        int cycles = 0;
        std::size_t files = 0, copied = 0;
    };

    // Engine cycles every 125 ms until the archive has copied every file, or without an archive
    // for as many cycles as the last archive took.
    Run run(bool archive) {
        fs::remove_all(stick() / "arc");
        Run r;
        r.files = historyFilesUnder(history());
        queue_peak_fill(g_dreQ.queue, true);
        if (archive) live_.archive = kArchiveAll;
        const f64 period = sysClkRateGet() / 8.0;
        f64 due = tickGet();
        for (; r.cycles < kMaxCycles; ++r.cycles) {
            pipe_->cycle();
            archiving_->update();
            if (!archive && r.cycles >= archiveCycles_) break;
            if (archive && archiving_->archiver()->getTransferInProgress(AM_ROUTE_USB) == 0 &&
                (r.copied = historyFilesUnder(stick() / "arc")) >= r.files)
                break;
            due += period;
            const f64 left = due - tickGet();
            if (left >= 1) taskDelay(static_cast<int>(left));
        }
        r.peak = queue_peak_fill(g_dreQ.queue, false);
        if (archive) archiveCycles_ = r.cycles;
        return r;
    }
    bool lost() const { return pipe_->task().queueOverflow(); }

private:
    fs::path history() const { return folder() / "history"; }
    fs::path stick() const { return folder() / "usb0"; }

    AmServices services() {
        AmServices s;
        s.context = this;
        s.read_config = [](void*, AmConfig* out) {
            out->destination = AM_ROUTE_USB;
            out->rate = 0;  // demand archives only
            out->usbRemotePath = "arc";
        };
        s.live = amtest::liveValuesOf(live_);
        s.history_capacity = [](void*) -> u32 { return 1u << 30; };
        s.mac = kMac;
        s.group_queues = g_groupQ;
        s.system_queue = &g_systemQ;
        s.group_count = kGroups;
        return s;
    }

    amtest::Live live_;
    int archiveCycles_ = 8 * 60;
    std::unique_ptr<RecordingPipe> pipe_;
    std::unique_ptr<OSTask> dret_;
    std::unique_ptr<fb_archiver> archiving_;
};

Archiving& archiving() {
    static Archiving* a = new Archiving;
    return *a;
}

void measure(benchmark::State& state, bool archive) {
    Archiving& a = archiving();
    Archiving::Run r;
    for (auto _ : state) r = a.run(archive);
    if (archive && r.copied < r.files) state.SkipWithError("the archive did not copy every file");
    if (a.lost()) state.SkipWithError("messages were lost");
    const f64 cycleBytes = kGroups * (dreSampleLength(kPoints) + 2.0);
    state.counters["peak_bytes"] = r.peak;
    state.counters["peak_cycles"] = r.peak / cycleBytes;
    state.counters["cycles"] = r.cycles;
    state.counters["files"] = static_cast<f64>(r.files);
    state.counters["copied"] = static_cast<f64>(r.copied);
}

void BM_DreqFillArchivingAll(benchmark::State& state) {
    measure(state, true);
    state.SetLabel("vs:BM_DreqFillRecording/iterations:1/repeats:1 max:2 metric:peak_bytes");
}
BENCHMARK(BM_DreqFillArchivingAll)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DreqFillRecording(benchmark::State& state) { measure(state, false); }
BENCHMARK(BM_DreqFillRecording)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
