// The host's own power goes while the archiver copies a group's history files from the drive on the
// board's NOR flash to the USB stick. The memories keep what was synced and any part of what was
// written since; the stick, a folder the host's file system writes, keeps every file write that
// was synced and any part of the others. The archiver's bookkeeping is the files' not-archived mark
// on the drive and its time of the last archive in /system. After any loss the drive comes up and
// every history file decodes as written; nothing the archiver recorded as archived is missing from
// the stick; and the archive run of the restarted instrument leaves every file on the stick once,
// byte for byte: no sample missed, none doubled.
// Replay a failing loss with QM_POWERCUT_AT=h<write>.<keep>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "am_test_kit.h"
#include "dre_test_set.h"
#include "history_drive_board.h"
#include "hw/sim_board.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"
#include "testsupport/uhh_history_builder.h"

using namespace amtest;
namespace power_cut = testsupport::power_cut;

namespace {

constexpr u32 kDriveSeconds = 1704067200;
constexpr int kFiles = 3;  // the last one still being recorded
const char* const kNames[kFiles] = {"G1~19700101_A1B2C31E00000001.uhh", "G1~19700101_A1B2C31E00000002.uhh",
                                    "G1~19700101_A1B2C31E00000003.uhh"};

// The group's history: two closed files and the one being written, of whole records.
std::string historyFileBytes(int i) {
    historytest::FileSpec spec;
    spec.sequence = static_cast<u32>(i + 1);
    spec.firstSample = 40L * i;
    spec.start += 8.0 * spec.firstSample;
    spec.samples = 40;
    spec.terminated = i + 1 < kFiles;
    const std::vector<u8> bytes = historytest::HistoryBuilder(nullptr).build(spec);
    return std::string(bytes.begin(), bytes.end());
}

// The samples a history file holds, each named by its first value (the sample's number in the
// group's history, halved); whether it decodes to its end (or, being written, to its last whole
// record) is answered on the way.
std::vector<f64> samplesOf(const std::string& bytes, bool* decodes) {
    history::HistError stop = history::HistError::Ok;
    std::vector<f64> samples;
    for (const auto& r : historytest::records({reinterpret_cast<const u8*>(bytes.data()), bytes.size()}, &stop))
        if (r.id == UHH_REC_SAMPLE) samples.push_back(std::get<history::UhhSampleRecord>(r.body).values.at(0));
    *decodes = stop == history::HistError::End || stop == history::HistError::Truncated;
    return samples;
}

class AmHostLoss : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<testsupport::TempDir>(power_cut::scratch_parent());
        drive = std::make_unique<historytest::HistoryDriveBoard>(scratch->path().string());
        // The drive stores a group's modify time when it changes: a wall clock would make that
        // write in some runs and not in others.
        hffs::setTimeFunction([] { return kDriveSeconds; });
        for (int i = 0; i < kFiles; ++i) written[i] = historyFileBytes(i);
    }
    void TearDown() override {
        kit.reset();
        drive.reset();
        hffs::setTimeFunction(nullptr);
    }

    // The archiver of a started instrument (the drive mounted): the recording lists the group's
    // files with the marks they hold (fresh: the files written first, all marked but, with
    // archivedBefore, the closed ones, whose copies an earlier archive left on the stick). rate:
    // of the unattended archive to the stick (0: none).
    void startArchiver(bool fresh, bool archivedBefore = false, u8 rate = 3) {
        kit = std::make_unique<Kit>(OnBoard{}, scratch->path());
        kit->config.rate = rate;
        // The storage task puts the memories on the disk once a second: between one file and the
        // next, where the archiver looks at the stick again, a second may pass.
        kit->mediaChecked = [] { sysMemoriesSync(); };
        // Group 1 records; group 2 has no history, and each archive records its time all the same.
        kit->groups = 2;
        maintain_system_ticks(80);
        const f64 t = get_ticks() - 40;
        drive->task([&] {
            for (int i = 0; i < kFiles; ++i) {
                const bool closed = i + 1 < kFiles;
                slices[i] = fresh ? kit->addSlice(kNames[i], written[i], t + i,
                                                  archivedBefore && closed ? kDreAttrFtp : kUsbAndFtp, !closed)
                                  : kit->listSlice(kNames[i], t + i, 0xFF, !closed);
            }
        });
        for (int i = 0; fresh && archivedBefore && i + 1 < kFiles; ++i) {
            fs::create_directories(kit->onStick(slices[i]).parent_path());
            std::ofstream(kit->onStick(slices[i]), std::ios::binary) << written[i];
        }
        kit->makeBlock();
        kit->block->update();
    }

    // The state every run starts from: the group's files on the drive, saved.
    void prepare(power_cut::SavedState& saved, bool archivedBefore) {
        drive->prepare(saved, [&] {
            startArchiver(true, archivedBefore);
            kit.reset();
        });
    }
    // The instrument started again on the saved state.
    void restore(const power_cut::SavedState& saved) {
        kit.reset();
        drive->powerOff();
        saved.restore(scratch->path().string());
        drive->powerOn();
        drive->task([] { ASSERT_EQ(historytest::HistoryDriveBoard::mount(), 0); });
    }
    // A host power loss at any moment of the archiving cycle (below), checked by checkAfterLoss.
    void runHostLosses(const power_cut::Scenario& base) {
        power_cut::Scenario s = base;
        s.run = [&](const std::function<void()>& op) { drive->task(op); };
        s.operation = [&] { archiving(); };
        s.lose_unsynced = [](const std::function<bool(std::uint32_t)>& keep) {
            return hw::loseUnsyncedMemoryWrites(keep);
        };
        s.check_host_loss = [&](const power_cut::HostLoss&) { checkAfterLoss(); };
        s.ci_host_losses = 16;
        power_cut::run_host_losses(s);
    }

    // One cycle of the archiver: the archives due copy the group's files. The drive goes down with
    // it, as far as the power lets it.
    void archiving() {
        struct Down {
            ~Down() { hffs::shutdownDriver(); }
        } down;
        kit->archiver().cycle();
    }

    // The stick's files by name (the folders they are in are the archiver's).
    std::map<std::string, std::string> stickFiles() const {
        std::map<std::string, std::string> files;
        if (!fs::exists(kit->stick())) return files;
        for (const auto& e : fs::recursive_directory_iterator(kit->stick())) {
            if (e.is_regular_file()) {
                EXPECT_EQ(files.count(e.path().filename().string()), 0u) << "twice on the stick: " << e.path();
                files[e.path().filename().string()] = readHost(e.path());
            }
        }
        return files;
    }

    // The archiver's time of the last archive of group 1 to the stick, 0 when none is recorded.
    f64 lastArchiveToStick() const {
        const std::string text = readHost(scratch->path() / "system" / "TimeLastArchive.uhl");
        unsigned long count = 0;
        double first = 0;
        return std::sscanf(text.c_str(), "%lu,%lf", &count, &first) == 2 ? first : 0;
    }

    // What a restart finds after the loss, then what the restarted instrument's archive leaves.
    void checkAfterLoss() {
        kit.reset();
        drive->restart();
        startArchiver(false);
        u8 marks[kFiles] = {};
        drive->task([&] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string now = kit->historyBytes(slices[i]);
                bool decodes = false;
                samplesOf(now, &decodes);
                EXPECT_TRUE(decodes) << kNames[i] << " decodes";
                EXPECT_TRUE(now == written[i]) << kNames[i] << " holds what was recorded";
                marks[i] = kit->fileMarks(slices[i]);
            }
        });
        std::map<std::string, std::string> onStick = stickFiles();
        const bool archiveRecorded = lastArchiveToStick() > 0;
        for (int i = 0; i < kFiles; ++i) {
            const bool archived = (marks[i] & kDreAttrUsb) == 0;
            if (archived || archiveRecorded)
                EXPECT_TRUE(onStick[kNames[i]] == written[i])
                    << kNames[i] << " is recorded as archived"
                    << (archived ? " (its mark is gone)" : " (the time of the last archive)") << " but the stick holds "
                    << onStick[kNames[i]].size() << " of its " << written[i].size() << " bytes";
        }

        kit->cycle();
        drive->task([&] {
            for (int i = 0; i < kFiles; ++i)
                EXPECT_EQ(kit->fileMarks(slices[i]), i + 1 < kFiles ? kDreAttrFtp : kUsbAndFtp)
                    << kNames[i] << ": only the file being written stays marked for the stick";
        });
        drive->unmount();
        onStick = stickFiles();
        std::vector<f64> archivedSamples, recordedSamples;
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_TRUE(onStick[kNames[i]] == written[i]) << kNames[i] << " is on the stick whole";
            bool decodes = false;
            for (const f64 t : samplesOf(onStick[kNames[i]], &decodes)) archivedSamples.push_back(t);
            for (const f64 t : samplesOf(written[i], &decodes)) recordedSamples.push_back(t);
        }
        const auto temporary = [](const auto& file) { return file.first.ends_with(".tmp"); };
        EXPECT_EQ(std::count_if(onStick.begin(), onStick.end(), [&](const auto& f) { return !temporary(f); }), kFiles)
            << "nothing else on the stick but a copy's temporary a loss left";
        std::sort(archivedSamples.begin(), archivedSamples.end());
        EXPECT_EQ(archivedSamples, recordedSamples) << "every recorded sample archived once";
        EXPECT_GT(lastArchiveToStick(), 0) << "the archive is recorded";
    }

    std::unique_ptr<testsupport::TempDir> scratch;
    std::unique_ptr<historytest::HistoryDriveBoard> drive;
    std::unique_ptr<Kit> kit;
    std::string written[kFiles];
    DRE_SLICE_T* slices[kFiles] = {};
};

// The unattended archive of the first planning copies the marked files and takes their marks.
TEST_F(AmHostLoss, WhatTheArchiverRecordedAsArchivedIsOnTheStickAndTheNextArchiveCompletesIt) {
    power_cut::SavedState saved;
    prepare(saved, false);
    power_cut::Scenario s;
    s.name = "usb_archive_host_loss";
    s.restore = [&] {
        restore(saved);
        startArchiver(false);
    };
    runHostLosses(s);
}

// A demand archive of everything copies again the files archived before: their copies on the stick
// must stay whole until the new ones are, since their marks are gone and no unattended archive
// copies them again.
TEST_F(AmHostLoss, ADemandArchiveOverFilesArchivedBeforeLeavesTheirCopiesWhole) {
    power_cut::SavedState saved;
    prepare(saved, true);
    power_cut::Scenario s;
    s.name = "usb_demand_archive_host_loss";
    s.restore = [&] {
        restore(saved);
        startArchiver(false, true, 0);
        kit->cycle();
        kit->live.archive = 5;  // All: the block takes it in one update and hands it over in the next
        kit->block->update();
        kit->block->update();
    };
    runHostLosses(s);
}

}  // namespace
