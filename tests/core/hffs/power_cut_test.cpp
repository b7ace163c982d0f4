// Power cuts on the history drive on the board's NOR flash, through the shared power-cut runner:
// groups append records, files are closed, the oldest file is deleted and the collector erases its
// blocks; every program and erase of that (and every write of the modify-time store) is a cut
// point. After each cut the drive starts again on what survived: it comes up without a format,
// every file closed before the step in progress reads back as it was, the file being written holds
// a prefix of what was written to it, and no other file changed. Replay a failing cut with
// QM_POWERCUT_AT=<id>; QM_POWERCUT_ALL=1 (optionally QM_POWERCUT_SHARD=i/n) runs every cut.
//
// Two scenarios: a short one on a small region whose every cut runs each time, and a longer one on
// the board's region of a 64 MiB chip, of which the ordinary run takes a sample.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hffs/hffs_drive.h"
#include "hffs/hffs_vx_driver.h"
#include "hffs_collector_idle.h"
#include "hffs_log_fixture.h"
#include "ios/ios.h"
#include "nvmem/nv_map.h"
#include "small_history_region.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

// A cut unwinds a task in the middle of the flash layer (a scan, an erase): what the unwound code
// still held is not freed. The subject here is the flash, so this binary does not count leaks.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

namespace power_cut = testsupport::power_cut;
using Files = std::map<std::string, std::string>;

const std::string kDirA = "/history/1F2E3D3007000041";
const std::string kDirB = "/history/1F2E3D3008000042";
const std::string kA1 = kDirA + "/a~00000001_1F2E3D3007000041.uhh";
const std::string kA2 = kDirA + "/a~00000002_1F2E3D3007000041.uhh";
const std::string kA3 = kDirA + "/a~00000003_1F2E3D3007000041.uhh";
const std::string kB1 = kDirB + "/b~00000001_1F2E3D3008000042.uhh";
const std::string kB2 = kDirB + "/b~00000002_1F2E3D3008000042.uhh";

// The format keeps no length for the newest file of a group: its size runs to the last programmed
// byte of the group. A record cut short after its first byte leaves one 0xFE there (after the
// record's pad, which is written as 0xFF), and while that file has no end record this cannot be
// told from data that ends so; it stays part of the file. The records here hold neither byte.
bool tornMarkerAfter(const std::string& was, const std::string& now) {
    if (now.size() <= was.size() || now.size() > was.size() + 14 || now.compare(0, was.size(), was) != 0) return false;
    return now.back() == '\xFE' && now.find_first_not_of('\xFF', was.size()) == now.size() - 1;
}

// Bytes without 0xFE and 0xFF (unprogrammed flash reads 0xFF).
std::string bytes(u32 seed, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + seed * 13) % 0xFD);
    return data;
}

// A record of 40..200 bytes.
std::string record(u32 seed) { return bytes(seed, 40 + (seed * 37) % 161); }

using hffs_test::kNorEraseBlock;

class HffsPowerCutTest : public hffs_test::HffsLogFixture {
protected:
    void SetUp() override {
        HffsLogFixture::SetUp();
        scratch = std::make_unique<testsupport::TempDir>(power_cut::scratch_parent());
    }
    void TearDown() override {
        board.reset();
        HffsLogFixture::TearDown();
    }
    void powerOn() {
        testboard::Options o;
        o.startClock = false;
        o.boardToml = "[memory]\nnor_size = " + std::to_string(chipBytes) + "\n";
        board = std::make_unique<testboard::TestBoard>(scratch->path().string(), o);
        ASSERT_TRUE(board->ok()) << board->error();
        hffs::clearUnusable();
        if (regionBlocks != 0) hffs_test::useSmallHistoryRegion(chipBytes, regionBlocks);
    }
    void task(const std::function<void()>& fn) { ASSERT_TRUE(board->runInTask(fn, 3600 * 1024)); }
    static i32 mount() {
        // The console lines of every start are not wanted here, also when a cut ends one.
        struct Quiet {
            Quiet() { testing::internal::CaptureStdout(); }
            ~Quiet() { testing::internal::GetCapturedStdout(); }
        } quiet;
        hffsDrvInit(nullptr, nullptr, nullptr, 0);
        return hffsDriveCreate(84, 4000, &corrupt(), 2, get_HFFS_non_vol_memory_region_addr(), kHffsRegionSize,
                               "/history", "/", "/system", false);
    }
    static std::atomic<u8>& corrupt() {
        static std::atomic<u8> flag{0};
        return flag;
    }
    // mustWork false: the power may already be off (a cut that fell in another task, such as the
    // collector), so the writes may fail; what this run does after it is not checked.
    static void append(const std::string& path, int flags, const std::vector<std::string>& records, Files* model,
                       bool mustWork = true) {
        const int fd = ios::iosOpen(path.c_str(), flags);
        if (!mustWork && fd < 0) return;
        ASSERT_GE(fd, 0) << path;
        for (const std::string& r : records) {
            const long written = ios::iosWrite(fd, r.data(), r.size());
            if (!mustWork && written != static_cast<long>(r.size())) break;
            ASSERT_EQ(written, static_cast<long>(r.size())) << path;
            if (model != nullptr) (*model)[path] += r;
        }
        ios::iosClose(fd);
    }
    // Every file of the drive with its content.
    static Files contents() {
        Files files;
        for (const std::string& dir : {kDirA, kDirB}) {
            ios::Dir* d = ios::iosOpenDir(dir.c_str()).release();
            if (d == nullptr) continue;
            std::string name;
            while (ios::iosReadDir(d, &name) == 1) {
                const std::string path = dir + "/" + name;
                const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
                std::string& data = files[path];
                char chunk[4096];
                long got = 0;
                while (fd >= 0 && (got = ios::iosRead(fd, chunk, sizeof chunk)) > 0) {
                    data.append(chunk, static_cast<std::size_t>(got));
                }
                if (fd >= 0) ios::iosClose(fd);
            }
            ios::iosCloseDir(d);
        }
        return files;
    }

    // The highest erase count the drive took from the headers it found (its wear figures).
    static u32 highestEraseCount() {
        HffsDriveInfoT info{};
        const int fd = ios::iosOpen(kDirA.c_str(), O_RDONLY);
        const int rc = ios::iosIoctl(fd, hffsIoDriveInfo, reinterpret_cast<std::intptr_t>(&info));
        ios::iosClose(fd);
        return rc == 0 ? info.highestEraseCount : std::numeric_limits<u32>::max();
    }

    // Starting state: two groups, the oldest file of group A spanning two blocks, every file
    // closed. A new region's blocks all go to the collector, which erases and formats them one by
    // one; with eraseBacklog the scenario starts while most of them are still waiting (each start
    // marks them again and the collector's erases go on among the scenario's writes), else once
    // they are all free, so that the scenario's erases are its own. Saved for every run.
    void prepare(power_cut::SavedState* saved) {
        powerOn();
        task([&] {
            ASSERT_EQ(mount(), 0);
            ASSERT_EQ(ios::iosMkdir(kDirA.c_str()), 0);
            ASSERT_EQ(ios::iosMkdir(kDirB.c_str()), 0);
            append(kA1, O_CREAT | O_WRONLY, firstFiles.a1, &start);
            append(kA2, O_CREAT | O_WRONLY, {record(1000)}, &start);
            append(kB1, O_CREAT | O_WRONLY, firstFiles.b1, &start);
            if (!eraseBacklog) {
                ASSERT_TRUE(hffs_test::waitForCollector(kDirA.c_str()));
            }
            startHighest = highestEraseCount();
            ios::FsStat fs{};
            ASSERT_EQ(ios::iosStatfs(kDirA.c_str(), &fs), 0);
            if (regionBlocks != 0) {
                EXPECT_EQ(fs.totalBlocks, regionBlocks);
            }
            hffs::shutdownDriver();
        });
        board.reset();
        saved->save(scratch->path().string());
    }

    // The recording: every program and erase it makes is a cut point; cuts is how many of them
    // the ordinary run takes.
    void runRecording(const std::string& name, unsigned cuts) {
        power_cut::SavedState saved;
        prepare(&saved);
        if (HasFatalFailure()) return;
        model.assign(1, start);
        modelled = false;
        power_cut::Scenario s;
        s.name = name;
        s.restore = [&] {
            board.reset();
            saved.restore(scratch->path().string());
            powerOn();
        };
        s.run = [&](const std::function<void()>& op) { task(op); };
        s.operation = [&] { recording(); };
        s.check = [&](const power_cut::Cut& cut) { check(cut); };
        s.ci_cuts = cuts;
        power_cut::run(s);
        if (tornRecords > 0) {
            std::printf("cuts that left the first byte of a record after a group's newest file: %d\n", tornRecords);
        }
    }

    // The steps; model[n] holds the files after step n (taken from the run without a cut).
    void recording() {
        Files files = start;
        const auto done = [&] {
            if (!modelled) model.push_back(files);
        };
        // Shut down in every case while the power is still off for the writes of late tasks.
        struct Down {
            ~Down() { hffs::shutdownDriver(); }
        } down;
        if (mount() != 0) return;
        power_cut::step(1);
        // A restart completes every file: the groups start new ones.
        append(kA3, O_CREAT | O_WRONLY, load.a3, &files, !modelled);
        done();
        power_cut::step(2);
        append(kB2, O_CREAT | O_WRONLY, load.b2, &files, !modelled);
        done();
        power_cut::step(3);
        if (ios::iosUnlink(kA1.c_str()) == 0) files.erase(kA1);
        done();
        power_cut::step(4);
        append(kB2, O_WRONLY | O_APPEND, load.b2Again, &files, !modelled);
        done();
        // The collector erases what the delete left.
        power_cut::step(5);
        taskDelay(120);
        done();
        modelled = true;
    }

    void check(const power_cut::Cut& cut) {
        ASSERT_TRUE(modelled);
        ASSERT_EQ(model.size(), 6U);
        board.reset();
        powerOn();
        clearLog();
        Files now;
        i32 rc = -1;
        u32 highest = 0;
        task([&] {
            rc = mount();
            now = contents();
            highest = highestEraseCount();
            hffs::shutdownDriver();
        });
        ASSERT_EQ(rc, 0) << "the drive comes up";
        EXPECT_FALSE(logged("Drive not formatted"));
        EXPECT_FALSE(logged("explicitly reformatted"));
        // A block is erased at most once by the recording and once more by the start after the cut;
        // a header whose write was cut in its erase count is no header, and its count no wear.
        EXPECT_LE(highest, startHighest + 2) << "erase counts";
        const Files& before = model[static_cast<std::size_t>(std::max(0, cut.step - 1))];
        const Files& after = model[static_cast<std::size_t>(std::min<int>(cut.step, 5))];
        for (const auto& [path, expected] : after) {
            const auto it = now.find(path);
            const auto was = before.find(path);
            if (it == now.end()) {
                EXPECT_TRUE(was == before.end()) << path << " lost";  // only a file the step creates may be missing
                continue;
            }
            if (was != before.end() && it->second == was->second) continue;
            if (was != before.end() && tornMarkerAfter(was->second, it->second)) {
                ++tornRecords;
                continue;
            }
            // The file in progress: what it held before the step, then a prefix of what was written
            // (its last byte half programmed when the cut garbled it).
            const std::string& old = was != before.end() ? was->second : std::string();
            EXPECT_TRUE(power_cut::cut_prefix(cut, expected, it->second, old.size()))
                << path << ": " << it->second.size() << " bytes, before " << old.size() << ", after "
                << expected.size();
        }
        for (const auto& [path, data] : now) {
            if (after.count(path) != 0) continue;
            // Only the file the step deletes may still be there, unchanged.
            const auto was = before.find(path);
            EXPECT_TRUE(was != before.end() && was->second == data) << path << " should not be there";
        }
    }

    // The records the steps append: to a new file of group A, to a new file of group B, and to
    // that file again after the delete.
    struct Load {
        std::vector<std::string> a3, b2, b2Again;
    };

    // What the first files of the groups hold: A1 spans two blocks, so deleting it frees one.
    struct FirstFiles {
        std::vector<std::string> a1, b1;
    };

    static std::vector<std::string> records(u32 totalBytes) {
        std::vector<std::string> all;
        u32 size = 0;
        for (u32 n = 0; size < totalBytes; ++n) {
            all.push_back(record(n));
            size += static_cast<u32>(all.back().size());
        }
        return all;
    }

    static std::vector<std::string> pieces(u32 totalBytes) {
        std::vector<std::string> all;
        for (u32 n = 0; n < totalBytes / 4096; ++n) all.push_back(bytes(n, 4096));
        return all;
    }

    FirstFiles firstFiles{records(140 * 1024), {record(2000), record(2001)}};
    Load load{{record(1001), record(1002), record(1003)},
              {record(2002), record(2003)},
              {record(2004), record(2005), record(2006)}};
    bool eraseBacklog = true;
    u32 chipBytes = 64u << 20;
    u32 regionBlocks = 0;  // 0: the board's own layout
    std::unique_ptr<testsupport::TempDir> scratch;
    std::unique_ptr<testboard::TestBoard> board;
    Files start;
    u32 startHighest = 0;
    std::vector<Files> model;
    bool modelled = false;
    int tornRecords = 0;
};

// Every cut, in every run: a region near the smallest the drive accepts keeps each restart short.
TEST_F(HffsPowerCutTest, EveryCutOfARecordingOnASmallRegionKeepsTheFiles) {
    chipBytes = 32u << 20;
    regionBlocks = hffs_test::kSmallRegionBlocks;
    eraseBacklog = false;
    // A start reads each group's newest block back from its end to its last programmed byte: the
    // first files leave little of those blocks unprogrammed.
    firstFiles = {pieces(2 * kNorEraseBlock - 4096), {bytes(2000, kNorEraseBlock - 4096)}};
    load = {{bytes(1001, 40)}, {bytes(2002, 40)}, {bytes(2004, 40)}};
    runRecording("recording_small_region", std::numeric_limits<unsigned>::max());
}

TEST_F(HffsPowerCutTest, RecordingGroupsKeepEveryClosedFileAndAPrefixOfTheOpenOne) {
    runRecording("recording_groups", 12);
}

}  // namespace
