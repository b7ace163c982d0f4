// A recording-like load on the history drive over the in-memory flash: 30 groups append records of
// 40..200 bytes in turn, a file is closed at 400,000 bytes and the next one started, and the oldest
// closed file is deleted whenever free space runs short, until five times the drive's size was
// written. Beside it, in the same run, the raw medium programs the same bytes in the same pieces
// and erases its blocks in turn. Figures: write amplification (bytes programmed / user bytes),
// erase spread (highest / lowest erase count at the end) and the time of the whole load. The heap
// the file system holds (its own allocator's bytes in use) is measured in runs of its own, so that
// monitoring costs the timed runs nothing: the most held while the load runs, beside what the
// freshly formatted drive holds before the first write. The heap runs take the instrument's own
// geometry and also give what the drive holds beyond each block's first user-map table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hffs/hffs_drive.h"
#include "hffs/hffs_nv_ram.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_user_map.h"
#include "kernel/clock.h"
#include "testsupport/hffs_doubles.h"

namespace {

constexpr u32 kBlockSize = 128 * 1024;
constexpr u32 kBlocks = 128;
// The instrument's history region (0x6100000 bytes) in blocks.
constexpr u32 kHistoryBlocks = 776;
constexpr u32 kTablePerBlock = HffsUserToRawMap::kGrowth * 2 * sizeof(u32);
constexpr u32 kGroups = 30;
constexpr u32 kFileLimit = 400000;
constexpr u64 kFills = 5;

// The medium, counting what it is asked to program.
class CountingMtd : public HffsMtdRam {
public:
    CountingMtd(HffsDriveServices* drive, const HffsMtdRamConfig& config)
        : HffsMtdRam(drive, config), blocks_(config.blockCount) {}
    HffsStatus writeBytes(const u8* buffer, u32 address, u32 length) override {
        programmed += length;
        return HffsMtdRam::writeBytes(buffer, address, length);
    }
    HffsStatus writeBytesNoVerify(const u8* buffer, u32 address, u32 length) override {
        programmed += length;
        return HffsMtdRam::writeBytesNoVerify(buffer, address, length);
    }
    double eraseSpread() const {
        u32 low = eraseCount(0);
        u32 high = low;
        for (u32 i = 1; i < blocks_; ++i) {
            low = std::min(low, eraseCount(i));
            high = std::max(high, eraseCount(i));
        }
        return low == 0 ? 0.0 : static_cast<double>(high) / low;
    }
    u64 programmed = 0;

private:
    u32 blocks_;
};

class NoNvRam : public HffsNonVolRam {
public:
    HffsStatus getModifyTime(u8, u32* time) override {
        *time = 0;
        return hffsOk;
    }
    HffsStatus setModifyTime(u8, u32) override { return hffsOk; }
    HffsStatus dumpNvRamDiags(std::FILE*) override { return hffsOk; }
};

HffsMtdRamConfig geometry(u32 blocks) {
    HffsMtdRamConfig config;
    config.blockSize = kBlockSize;
    config.blockCount = blocks;
    return config;
}

// The record lengths of the load, the same in every run.
std::vector<u32> recordLengths(u32 blocks) {
    std::vector<u32> lengths;
    u64 total = 0;
    u32 seed = 12345;
    while (total < kFills * kBlockSize * blocks) {
        seed = seed * 1103515245U + 12345U;
        lengths.push_back(40 + (seed >> 16) % 161);
        total += lengths.back();
    }
    return lengths;
}

struct Result {
    double amplification = 0;
    double spread = 0;
    u32 heap = 0;   // heap runs only: the most bytes the file system held
    u32 table = 0;  // heap runs only: the share of it the blocks' first user-map tables take
    bool ok = true;
};

u32 heapInUse() {
    HffsHeapInfoT info{};
    hffs_heap::hffs_HeapInfo(&info);
    return info.bytesInUse;
}

std::string filePath(u32 group, u32 n) {
    char dir[24];
    std::snprintf(dir, sizeof dir, "1F2E3D30%02X000041", group);
    char path[96];
    std::snprintf(path, sizeof path, "/%s/r~%08u_%s.uhh", dir, n, dir);
    return path;
}

struct Recorder {
    explicit Recorder(HffsDrive& d) : drive(d) {}
    HffsDrive& drive;
    HffsDescriptor* open[kGroups] = {};
    u32 size[kGroups] = {};
    u32 next[kGroups] = {};
    std::deque<std::string> closed;

    bool makeRoom() {
        // The oldest closed file goes; the collector erases its blocks meanwhile.
        if (drive.numBytesInFreeBlocks() >= 4 * kBlockSize || closed.empty()) return true;
        if (drive.remove(closed.front().c_str()) != hffsOk) return false;
        closed.pop_front();
        return true;
    }
    bool append(u32 group, const u8* data, u32 length) {
        if (!makeRoom()) return false;
        if (open[group] == nullptr) {
            if (drive.createFile(filePath(group, next[group]++).c_str(), kHffsWriteOnlyAccess, &open[group]) != hffsOk)
                return false;
            size[group] = 0;
        }
        if (drive.write(open[group], data, length) != hffsOk) return false;
        size[group] += length;
        if (size[group] >= kFileLimit) {
            drive.close(open[group]);
            open[group] = nullptr;
            closed.push_back(filePath(group, next[group] - 1));
        }
        return true;
    }
};

// With monitorHeap the file system's allocator counts from before the drive is made until after it
// is gone: switching it while an allocation is outstanding would free with the wrong header.
Result load(const std::vector<u32>& lengths, bool monitorHeap, u32 blocks) {
    Result result;
    kernel::clockStart(kernel::ClockMode::Manual);
    if (monitorHeap) {
        hffs_heap::hffs_initHeapMonitoring(1);
        result.table = blocks * kTablePerBlock;
    }
    testsupport::runInTask(
        [&] {
            NoNvRam nv;
            auto drive = std::make_unique<HffsDrive>(&nv, "/history", "/", 84, 4000, false);
            CountingMtd mtd(drive.get(), geometry(blocks));
            if (mtd.initMtd() != hffsOk || drive->initialise(true) != hffsOk) {
                result.ok = false;
                drive.reset();
                return;
            }
            const std::vector<u8> data(256, 0x5A);
            Recorder recorder(*drive);
            u64 user = 0;
            mtd.programmed = 0;
            if (monitorHeap) result.heap = heapInUse();
            for (std::size_t i = 0; i < lengths.size() && result.ok; ++i) {
                result.ok = recorder.append(static_cast<u32>(i % kGroups), data.data(), lengths[i]);
                user += lengths[i];
                if (monitorHeap) result.heap = std::max(result.heap, heapInUse());
            }
            if (user != 0) result.amplification = static_cast<double>(mtd.programmed) / static_cast<double>(user);
            result.spread = mtd.eraseSpread();
            drive.reset();
        },
        hffs_test::kTaskTicks1024);
    // Everything the drive allocated is back; otherwise monitoring stays on for the frees to come.
    if (monitorHeap && heapInUse() == 0) hffs_heap::hffs_initHeapMonitoring(0);
    if (monitorHeap && heapInUse() != 0) result.ok = false;
    kernel::clockShutdown();
    return result;
}

Result recordingLoad(const std::vector<u32>& lengths) { return load(lengths, false, kBlocks); }
Result heapOfLoad(const std::vector<u32>& lengths) { return load(lengths, true, kHistoryBlocks); }
Result heapOfMount(const std::vector<u32>&) { return load({}, true, kHistoryBlocks); }

// The same pieces straight onto the medium, each block erased when it is reached again.
Result rawProgram(const std::vector<u32>& lengths) {
    Result result;
    kernel::clockStart(kernel::ClockMode::Manual);
    hffs_test::FakeDrive owner;
    CountingMtd mtd(&owner, geometry(kBlocks));
    const std::vector<u8> data(256, 0x5A);
    u64 at = 0;
    u64 user = 0;
    u64 erases = 0;
    const u64 size = u64{kBlockSize} * kBlocks;
    for (const u32 length : lengths) {
        const u64 room = kBlockSize - at % kBlockSize;
        if (room < length) at += room;  // a piece stays inside one block, as a record does
        if (at % kBlockSize == 0) {
            if (erases == kFills * kBlocks) break;  // every block erased as often as the others
            result.ok = mtd.blockErase(static_cast<u32>(at % size)) == hffsOk && result.ok;
            ++erases;
        }
        result.ok = mtd.writeBytes(data.data(), static_cast<u32>(at % size), length) == hffsOk && result.ok;
        at += length;
        user += length;
    }
    result.amplification = static_cast<double>(mtd.programmed) / static_cast<double>(user);
    result.spread = mtd.eraseSpread();
    kernel::clockShutdown();
    return result;
}

template <Result (*Load)(const std::vector<u32>&)>
void run(benchmark::State& state, const char* label, u32 blocks = kBlocks) {
    const std::vector<u32> lengths = recordLengths(blocks);
    Result result;
    for (auto _ : state) result = Load(lengths);
    if (!result.ok) state.SkipWithError("the load failed");
    state.counters["amplification"] = result.amplification;
    state.counters["spread"] = result.spread;
    state.counters["heap"] = result.heap;
    if (result.table != 0) {
        state.counters["table"] = result.table;
        state.counters["beyondTable"] = static_cast<double>(result.heap) - result.table;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFills) * kBlockSize *
                            blocks);
    if (label != nullptr) state.SetLabel(label);
}

void BM_RecordingRawProgram(benchmark::State& state) { run<rawProgram>(state, nullptr); }
void BM_RecordingAppendThroughput(benchmark::State& state) { run<recordingLoad>(state, "vs:BM_RecordingRawProgram"); }
void BM_RecordingWriteAmplification(benchmark::State& state) {
    run<recordingLoad>(state, "vs:BM_RecordingRawProgram max:1.2 metric:amplification");
}
void BM_RecordingEraseSpread(benchmark::State& state) {
    run<recordingLoad>(state, "vs:BM_RecordingRawProgram max:1.1 metric:spread");
}
void BM_RecordingHeapMounted(benchmark::State& state) { run<heapOfMount>(state, nullptr, kHistoryBlocks); }
void BM_RecordingHeapHeld(benchmark::State& state) {
    run<heapOfLoad>(state, "vs:BM_RecordingHeapMounted metric:beyondTable max:64kB", kHistoryBlocks);
}

}  // namespace

BENCHMARK(BM_RecordingRawProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingAppendThroughput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingWriteAmplification)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingEraseSpread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingHeapMounted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingHeapHeld)->Unit(benchmark::kMillisecond);
