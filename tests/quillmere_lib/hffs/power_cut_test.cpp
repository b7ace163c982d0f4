// Power cuts on the history drive on the board's NOR flash, through the shared power-cut runner:
// groups append records, files are closed, the oldest file is deleted and the collector erases its
// blocks; every program and erase of that (and every write of the modify-time store) is a cut
// point. After each cut the drive starts again on what survived: it comes up without a format,
// every file closed before the step in progress reads back as it was, the file being written holds
// a prefix of what was written to it, and no other file changed. Replay a failing cut with
// QM_POWERCUT_AT=<id>; QM_POWERCUT_ALL=1 (optionally QM_POWERCUT_SHARD=i/n) runs every cut.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hffs/hffs_vx_driver.h"
#include "hffs_log_fixture.h"
#include "ios/ios.h"
#include "nvmem/nv_map.h"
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

// A record of 40..200 bytes without 0xFE and 0xFF (unprogrammed flash reads 0xFF).
std::string record(u32 seed) {
    std::string data(40 + (seed * 37) % 161, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + seed * 13) % 0xFD);
    return data;
}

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
        o.boardToml = "[memory]\nnor_size = " + std::to_string(64u << 20) + "\n";
        board = std::make_unique<testboard::TestBoard>(scratch->path().string(), o);
        ASSERT_TRUE(board->ok()) << board->error();
        hffsClearUnusable();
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
            ios::Dir* d = ios::iosOpenDir(dir.c_str());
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

    std::unique_ptr<testsupport::TempDir> scratch;
    std::unique_ptr<testboard::TestBoard> board;
};

TEST_F(HffsPowerCutTest, RecordingGroupsKeepEveryClosedFileAndAPrefixOfTheOpenOne) {
    // Starting state: two groups, the oldest file of group A spanning two blocks, every file closed,
    // the region formatted.
    Files start;
    powerOn();
    task([&] {
        ASSERT_EQ(mount(), 0);
        ASSERT_EQ(ios::iosMkdir(kDirA.c_str()), 0);
        ASSERT_EQ(ios::iosMkdir(kDirB.c_str()), 0);
        std::vector<std::string> big;
        u32 bytes = 0;
        for (u32 n = 0; bytes < 140 * 1024; ++n) {
            big.push_back(record(n));
            bytes += static_cast<u32>(big.back().size());
        }
        append(kA1, O_CREAT | O_WRONLY, big, &start);
        append(kA2, O_CREAT | O_WRONLY, {record(1000)}, &start);
        append(kB1, O_CREAT | O_WRONLY, {record(2000), record(2001)}, &start);
        // Let the collector format the region, so the scenario's erases are its own.
        ios::FsStat fs{};
        for (int i = 0; i < 20000 && (ios::iosStatfs(kDirA.c_str(), &fs) != 0 || fs.freeBlocks + 3 < 316 - 1); ++i) {
            taskDelay(60);
        }
        hffsDrvShutdown();
    });
    board.reset();
    power_cut::SavedState saved;
    saved.save(scratch->path().string());

    // The steps and the files after each (taken from the run without a cut).
    std::vector<Files> model(1, start);
    int tornRecords = 0;
    bool modelled = false;
    power_cut::Scenario s;
    s.name = "recording_groups";
    s.restore = [&] {
        board.reset();
        saved.restore(scratch->path().string());
        powerOn();
    };
    s.run = [&](const std::function<void()>& op) { task(op); };
    s.operation = [&] {
        Files files = start;
        const auto done = [&] {
            if (!modelled) model.push_back(files);
        };
        // Shut down in every case while the power is still off for the writes of late tasks.
        struct Down {
            ~Down() { hffsDrvShutdown(); }
        } down;
        if (mount() != 0) return;
        power_cut::step(1);
        // A restart completes every file: the groups start new ones.
        append(kA3, O_CREAT | O_WRONLY, {record(1001), record(1002), record(1003)}, &files, !modelled);
        done();
        power_cut::step(2);
        append(kB2, O_CREAT | O_WRONLY, {record(2002), record(2003)}, &files, !modelled);
        done();
        power_cut::step(3);
        if (ios::iosUnlink(kA1.c_str()) == 0) files.erase(kA1);
        done();
        power_cut::step(4);
        append(kB2, O_WRONLY | O_APPEND, {record(2004), record(2005), record(2006)}, &files, !modelled);
        done();
        // The collector erases what the delete left.
        power_cut::step(5);
        taskDelay(120);
        done();
        modelled = true;
    };
    s.check = [&](const power_cut::Cut& cut) {
        ASSERT_TRUE(modelled);
        ASSERT_EQ(model.size(), 6U);
        board.reset();
        powerOn();
        clearLog();
        Files now;
        i32 rc = -1;
        task([&] {
            rc = mount();
            now = contents();
            hffsDrvShutdown();
        });
        ASSERT_EQ(rc, 0) << "the drive comes up";
        EXPECT_FALSE(logged("Drive not formatted"));
        EXPECT_FALSE(logged("explicitly reformatted"));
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
            // The file in progress: what it held before the step, then a prefix of what was written.
            const std::string& old = was != before.end() ? was->second : std::string();
            EXPECT_TRUE(it->second.size() >= old.size() && it->second.size() <= expected.size() &&
                        expected.compare(0, it->second.size(), it->second) == 0)
                << path << ": " << it->second.size() << " bytes, before " << old.size() << ", after "
                << expected.size();
        }
        for (const auto& [path, data] : now) {
            if (after.count(path) != 0) continue;
            // Only the file the step deletes may still be there, unchanged.
            const auto was = before.find(path);
            EXPECT_TRUE(was != before.end() && was->second == data) << path << " should not be there";
        }
    };
    s.ci_cuts = 12;
    power_cut::run(s);
    if (tornRecords > 0)
        std::printf("cuts that left the first byte of a record after a group's newest file: %d\n", tornRecords);
}

}  // namespace
