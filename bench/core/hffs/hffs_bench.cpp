// Record and data throughput of the history flash layers, each beside the raw program and read
// speed of the same medium in the same run: the ratio is what the file system's layers cost.
// Each iteration writes (or reads) one 64 KiB span of 512-byte pieces: raw, or through a group's
// block as a file-end record followed by user data (the record's core, pad and CRCs included).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "hffs/hffs_mtd_socket.h"
#include "kernel/clock.h"
#include "testsupport/hffs_doubles.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

using hffs_test::FakeDrive;
using hffs_test::FakeGroup;

constexpr u32 kPiece = 512;
constexpr u32 kSpan = 64 * 1024;

// A medium, a group block on it and a file; recreated (block erased) whenever the span is used up.
struct Medium {
    explicit Medium(HffsMtdBase* flash) : mtd(flash) {}
    void reset() {
        group.files.clear();
        group.blocks.clear();
        group.newest = HffsLogicalRawAddr{};
        blocks = HffsBlockPool::make(mtd, 1);
        HffsBlock* block = &blocks->block(0);
        block->erase();
        block->format(0);
        block->formatForGroup(&group, 0, 0);
        group.blocks.push_back(block);
        file.reset(HffsFile::make("0000000005000001.uhh", 16, 1));
    }
    // One span of records and data through the block layer.
    void writeSpan(const std::vector<u8>& data) {
        reset();
        for (u32 done = 0; done + kPiece <= kSpan; done += kPiece) {
            HffsFileEndRecordV1p0 record(file.get());
            record.writeRecord(&group);
            u32 written = 0;
            group.userDataWrite(data.data(), kPiece - 40, &written);
        }
    }
    void rawSpan(const std::vector<u8>& data) {
        mtd->blockErase(0);
        for (u32 done = 0; done < kSpan; done += kPiece) mtd->writeBytes(data.data(), done, kPiece);
    }

    HffsMtdBase* mtd;
    FakeGroup group;
    HffsBlockPool::Owner blocks;
    std::unique_ptr<HffsFile> file;
};

struct RamSetup {
    RamSetup() {
        kernel::clockStart(kernel::ClockMode::Manual);
        HffsMtdRamConfig config;
        config.blockSize = 128 * 1024;
        config.blockCount = 2;
        mtd = std::make_unique<HffsMtdRam>(&drive, config);
    }
    ~RamSetup() {
        mtd.reset();
        kernel::clockShutdown();
    }
    FakeDrive drive;
    std::unique_ptr<HffsMtdRam> mtd;
};

void BM_RamRawProgram(benchmark::State& state) {
    auto setup = std::make_unique<RamSetup>();
    Medium medium(setup->mtd.get());
    const std::vector<u8> data(kPiece, 0x5A);
    for (auto _ : state) medium.rawSpan(data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpan);
}

void BM_RamRecordsAndData(benchmark::State& state) {
    auto setup = std::make_unique<RamSetup>();
    Medium medium(setup->mtd.get());
    const std::vector<u8> data(kPiece, 0x5A);
    for (auto _ : state) medium.writeSpan(data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpan);
    state.SetLabel("vs:BM_RamRawProgram");
}

void BM_RamRawRead(benchmark::State& state) {
    auto setup = std::make_unique<RamSetup>();
    std::vector<u8> out(kPiece);
    for (auto _ : state) {
        for (u32 done = 0; done < kSpan; done += kPiece) setup->mtd->readBytes(done, kPiece, out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpan);
}

void BM_RamUserDataReadBack(benchmark::State& state) {
    auto setup = std::make_unique<RamSetup>();
    Medium medium(setup->mtd.get());
    const std::vector<u8> data(kPiece, 0x5A);
    medium.writeSpan(data);
    u32 userSize = 0;
    medium.blocks->block(0).whatUserSize(&userSize);
    std::vector<u8> out(kPiece);
    for (auto _ : state) {
        for (u32 done = 0; done + kPiece <= userSize; done += kPiece) {
            u32 length = kPiece;
            medium.blocks->block(0).readUserBytes(out.data(), done, &length);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * userSize);
    state.SetLabel("vs:BM_RamRawRead");
}

// The same on the board's flash driver and simulated NOR chip (manual time, work in a kernel task).
struct NorSetup {
    NorSetup() : board(dir.path(), options()) {}
    static testboard::Options options() {
        testboard::Options o;
        o.boardToml = "[memory]\nnor_size = 67108864\n";
        return o;
    }
    testsupport::TempDir dir;
    testboard::TestBoard board;
    FakeDrive drive;
};

template <typename Work>
void onNor(benchmark::State& state, Work work, const char* label) {
    NorSetup setup;
    std::unique_ptr<HffsMtdVxTffsSkt> mtd;
    setup.board.runInTask([&] { mtd = std::make_unique<HffsMtdVxTffsSkt>(&setup.drive, 2); });
    Medium medium(mtd.get());
    const std::vector<u8> data(kPiece, 0x5A);
    for (auto _ : state) setup.board.runInTask([&] { work(medium, data); });
    setup.board.runInTask([&] { mtd.reset(); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpan);
    if (label != nullptr) state.SetLabel(label);
}

void BM_NorRawProgram(benchmark::State& state) {
    onNor(
        state, [](Medium& m, const std::vector<u8>& data) { m.rawSpan(data); }, nullptr);
}

void BM_NorRecordsAndData(benchmark::State& state) {
    onNor(
        state, [](Medium& m, const std::vector<u8>& data) { m.writeSpan(data); }, "vs:BM_NorRawProgram/iterations:20");
}

}  // namespace

BENCHMARK(BM_RamRawProgram);
BENCHMARK(BM_RamRecordsAndData);
BENCHMARK(BM_RamRawRead);
BENCHMARK(BM_RamUserDataReadBack);
BENCHMARK(BM_NorRawProgram)->Iterations(20);
BENCHMARK(BM_NorRecordsAndData)->Iterations(20);
