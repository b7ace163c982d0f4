// Power cuts while a group records onto the history drive on the board's NOR flash: the writer
// starts a file and flushes one sample after another, then ends the file; every program and erase
// is a cut point. After each cut the drive comes up again and the group's file decodes up to its
// last complete record, holding every sample flushed before the step in progress and nothing that
// was not written; a file that was closed holds exactly what the uncut recording wrote; every block
// the drive took into use (its groups' blocks and its free ones) carries a header whose CRC holds.
// Replay a failing cut with QM_POWERCUT_AT=<id>.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "dre_test_set.h"
#include "history/dre_file.h"
#include "history/history_fs.h"
#include "history_drive_board.h"
#include "hw/sim_board.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"

// A cut unwinds the writer and the drive mid-operation; what they held stays allocated.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

namespace power_cut = testsupport::power_cut;
using namespace historytest;

constexpr int kSamples = 10;
constexpr u32 kNow = 1704067200;

class RecordingPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<testsupport::TempDir>(power_cut::scratch_parent());
        drive = std::make_unique<HistoryDriveBoard>(scratch->path().string());
        // The drive stores a group's modify time when it changes: a wall clock would make that
        // write in some runs and not in others.
        hffs::setTimeFunction([] { return kNow; });
    }
    void TearDown() override {
        drive.reset();
        hffs::setTimeFunction(nullptr);
    }

    void powerOn() { drive->powerOn(); }
    void task(const std::function<void()>& fn) { drive->task(fn); }
    static i32 mount() { return HistoryDriveBoard::mount(); }
    static std::vector<PointValue> values(int k) { return {{1.5 * k, 0, 4}, {-2.0 * k, 0, 4}}; }

    // Step 1 starts the file, steps 2 .. kSamples + 1 flush one sample each, the last ends it.
    // The writer is never destroyed here: a cut may unwind it halfway. synced: the memories go to
    // the host's disk after each sample, as the storage task puts them there once a second while
    // a group records a sample a second.
    void recording(bool synced = false) {
        struct Down {
            ~Down() { hffs::shutdownDriver(); }
        } down;
        if (mount() != 0) return;
        power_cut::step(1);
        auto* manager = new DreHistMgr(0x123456, kDreDefaultMemSizeGuide, "/history", true,
                                       DreHistServices{[] { return kNow; }, nullptr});
        auto* file = new DreFile(manager, 0, 5000, 0);
        file->msgHistHdr(set.hist());
        file->msgSegHdr(set.segment());
        for (std::size_t i = 0; i < set.reference.size(); ++i) file->msgPointHdr(set.point(i));
        file->msgHdrEnd();
        file->msgRefPv(set.refPv());
        file->recRefData();
        for (int k = 1; k <= kSamples; ++k) {
            power_cut::step(k + 1);
            file->msgSample(sampleMsg(1, 0, set.start + set.interval * (k - 1), values(k)));
            if (synced) sysMemoriesSync();
        }
        power_cut::step(kSamples + 2);
        file->terminate(false);
    }

    // The group's files after a restart.
    std::vector<Bytes> restartAndRead() {
        std::vector<Bytes> files;
        drive->restart();
        task([&] {
            for (const std::string& dir : history::listDirectory("/history/")) {
                for (const std::string& name : history::listDirectory("/history/" + dir + "/")) {
                    Bytes b;
                    history::readFile("/history/" + dir + "/" + name, &b);
                    files.push_back(b);
                }
            }
        });
        drive->unmount();
        return files;
    }

    // What a restart must find after a cut in the step: complete is the file the uncut recording
    // left. garbled: the cut left its word half programmed, so the last record may be damaged
    // rather than cut short. durableFrom: the first step whose start finds the file on the medium.
    static void verify(const std::vector<Bytes>& files, int step, const Bytes& complete, bool garbled = false,
                       int durableFrom = 2) {
        ASSERT_LE(files.size(), 1u);
        const int flushed = std::clamp(step - 2, 0, kSamples);
        if (files.empty()) {
            EXPECT_LT(step, durableFrom) << "the file exists once its step is done";
            return;
        }
        history::HistError stop = history::HistError::Ok;
        const auto recs = records(files[0], &stop);
        const bool damagedTail =
            garbled && (stop == history::HistError::BadRecord || stop == history::HistError::BadChecksum ||
                        stop == history::HistError::BadEscape);
        EXPECT_TRUE(stop == history::HistError::End || stop == history::HistError::Truncated || damagedTail)
            << "decodes up to its last complete record (" << static_cast<int>(stop) << ")";
        int samples = 0;
        bool closed = false;
        for (const auto& r : recs) {
            closed = closed || r.id == UHH_REC_FILE_END;
            if (r.id != UHH_REC_SAMPLE) continue;
            ++samples;
            const auto& s = std::get<history::UhhSampleRecord>(r.body);
            EXPECT_EQ(s.values, (std::vector<f64>{1.5 * samples, -2.0 * samples})) << "sample " << samples;
        }
        EXPECT_GE(samples, flushed) << "no flushed sample is lost";
        EXPECT_LE(samples, std::min(flushed + 1, kSamples)) << "nothing that was not written";
        if (closed) {
            EXPECT_EQ(files[0].size(), complete.size()) << "a closed file holds exactly what was written";
            EXPECT_TRUE(files[0] == complete) << "a closed file holds exactly what was written";
        }
    }

    // The file a recording without a cut leaves on the saved state.
    Bytes uncutFile(const power_cut::SavedState& saved) {
        drive->powerOff();
        saved.restore(scratch->path().string());
        powerOn();
        task([&] { recording(); });
        const std::vector<Bytes> files = restartAndRead();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? Bytes{} : files[0];
    }

    DreTestSet set = [] {
        DreTestSet s;
        s.reference = {{0, 0, 4}, {0, 0, 4}};
        return s;
    }();
    std::unique_ptr<testsupport::TempDir> scratch;
    std::unique_ptr<HistoryDriveBoard> drive;
};

TEST_F(RecordingPowerCut, EveryFileDecodesAndNothingFlushedIsLost) {
    power_cut::SavedState saved;
    drive->prepare(saved);
    const Bytes complete = uncutFile(saved);
    ASSERT_FALSE(complete.empty());
    power_cut::Scenario s;
    s.name = "recording";
    s.restore = [&] {
        drive->powerOff();
        saved.restore(scratch->path().string());
        powerOn();
    };
    s.run = [&](const std::function<void()>& op) { task(op); };
    s.operation = [&] { recording(); };
    s.check = [&](const power_cut::Cut& cut) { verify(restartAndRead(), cut.step, complete, cut.flip != 0); };
    s.ci_cuts = 60;
    power_cut::run(s);
}

// The host's own power goes at any moment of a recording: the memory files keep what was synced and
// any part of what was written since. The drive comes up, its blocks' headers hold, the file decodes
// and holds every sample synced before the loss: what a loss costs is the samples since the last sync.
TEST_F(RecordingPowerCut, AHostPowerLossCostsAtMostTheSamplesSinceTheLastSync) {
    power_cut::SavedState saved;
    drive->prepare(saved);
    const Bytes complete = uncutFile(saved);
    ASSERT_FALSE(complete.empty());
    power_cut::Scenario s;
    s.name = "recording_host_loss";
    s.restore = [&] {
        drive->powerOff();
        saved.restore(scratch->path().string());
        powerOn();
    };
    s.run = [&](const std::function<void()>& op) { task(op); };
    s.operation = [&] { recording(true); };
    s.lose_unsynced = [](const std::function<bool(std::uint32_t)>& keep) { return hw::loseUnsyncedMemoryWrites(keep); };
    // The sample flushed in the step before the one in progress was synced, and the file with it: they
    // must be there.
    s.check_host_loss = [&](const power_cut::HostLoss& loss) {
        verify(restartAndRead(), loss.step, complete, false, 3);
    };
    s.ci_host_losses = 24;
    power_cut::run_host_losses(s);
}

// The check itself: a closed file that grew by a stray byte after its end is refused, while the
// file as written passes.
TEST_F(RecordingPowerCut, TheCheckRefusesAClosedFileLongerThanWritten) {
    power_cut::SavedState saved;
    drive->prepare(saved);
    const Bytes complete = uncutFile(saved);
    ASSERT_FALSE(complete.empty());
    verify({complete}, kSamples + 2, complete);
    Bytes grown = complete;
    grown.push_back(0xFE);
    testing::TestPartResultArray failures;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        verify({grown}, kSamples + 2, complete);
    }
    bool named = false;
    for (int i = 0; i < failures.size(); ++i)
        named = named || std::string(failures.GetTestPartResult(i).message()).find("exactly what was written") !=
                             std::string::npos;
    EXPECT_TRUE(named) << "the stray byte passed the check";
}

}  // namespace

namespace {

// The header check itself: a block in use whose header CRC no longer holds (as a drive that skipped
// the check would take it) is refused, while the chip as written passes.
TEST_F(RecordingPowerCut, TheCheckRefusesABlockInUseWithABadHeaderCrc) {
    power_cut::SavedState saved;
    drive->prepare(saved);
    uncutFile(saved);
    const std::vector<u32> blocks = drive->lastBlocks();
    ASSERT_FALSE(blocks.empty());
    drive->powerOff();
    drive->verifyHeaders(blocks);
    ASSERT_FALSE(HasFailure());
    {
        // One bit of the erase count, which the CRC covers, changed on the chip (a set cell bit is a
        // programmed 0).
        std::fstream nor(drive->norFile(), std::ios::binary | std::ios::in | std::ios::out);
        const std::streamoff at = static_cast<std::streamoff>(drive->region()) + blocks[0] + kHffsEraseCountOffset;
        char cell = 0;
        nor.seekg(at);
        nor.get(cell);
        nor.seekp(at);
        nor.put(static_cast<char>(cell ^ 0x01));
    }
    testing::TestPartResultArray failures;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        drive->verifyHeaders(blocks);
    }
    EXPECT_EQ(failures.size(), 1) << "the bad header passed the check";
}

}  // namespace
