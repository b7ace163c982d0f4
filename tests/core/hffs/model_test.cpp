// The history file system against a model: random creates, writes, closes, deletes and reads on the
// in-memory flash, with restarts and power cuts at any write; after every restart the groups,
// directories, files (oldest first), sizes and contents must be exactly the model's. An operation
// cut short may have happened or not (a write may have kept any prefix, a delete any of the older
// files it deletes first); the restart's state decides, within those bounds.
//
// QM_HFFS_MODEL_SEED=n replays one seed (a failure prints its seed and the last operations).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hffs_test_drive.h"
#include "kernel/clock.h"
#include "testsupport/power_cut.h"

namespace {

using hffs_test::kTaskTicks1024;
namespace power_cut = testsupport::power_cut;
using hffs_test::TestDrive;

constexpr u32 kNow = 1700000000;
// At most 14 * 30 = 420 steps for a seed; a power cut ends its session early.
constexpr int kSessions = 14;
constexpr int kSteps = 30;
// create() chooses from these with pick(4), so the number there has to follow the length of this
// list.
constexpr u8 kGroups[] = {0, 5, 17, 29};

// What the runs went through, so the test shows it reached the cases it is about.
struct Coverage {
    u32 cuts = 0;          // operations cut short
    u32 newerDeletes = 0;  // deletes that took older files with them
    u32 refused = 0;       // creates and writes refused for want of free blocks
    u32 multiBlockFiles = 0;
};

struct ModelFile {
    u8 group;
    std::string dir;
    std::string name;
    std::string data;
    std::string path() const { return "/" + dir + "/" + name; }
};

// The operation a power cut interrupted, settled by the next start-up.
struct Pending {
    enum Kind { kNone, kCreate, kWrite, kDelete } kind = kNone;
    ModelFile file;                    // create: the file; write: the file written
    std::string data;                  // write: the bytes asked for
    std::vector<std::string> deleted;  // delete: the paths it deletes, oldest first
};

// Drives the file system and a plain list of files side by side. Each session starts a drive on
// the saved image, settles the operation that a cut left open, compares everything and then takes
// random steps. Creates, writes and deletes note in pending_ what they are about to do before they
// call the drive. The image, the modify times, the model and pending_ pass from one session to the
// next.
class ModelRun {
public:
    ModelRun(u32 seed, Coverage* coverage) : seed_(seed), rng_(seed), coverage_(coverage) {
        config_.blockSize = 4096;
        config_.blockCount = 24;
        // The seed also selects the drive's set-up. Seeds 1, 2, 3 and 6 cover the four
        // combinations: units of 64 and 16 bytes with overwriting to zero, then 64 and 16 without
        // it.
        config_.atomicWriteAlignSize = seed % 2 == 0 ? 16 : 64;
        config_.overwriteToZero = seed % 3 != 0;
    }

    void run() {
        for (int s = 0; s < kSessions && !::testing::Test::HasFatalFailure(); ++s) {
            note("-- restart " + std::to_string(s));
            ASSERT_TRUE(testsupport::runInTask([&] { session(); }, kTaskTicks1024));
        }
        if (::testing::Test::HasFailure()) {
            std::string last;
            const std::size_t from = log_.size() > 60 ? log_.size() - 60 : 0;
            for (std::size_t i = from; i < log_.size(); ++i) last += "\n  " + log_[i];
            ADD_FAILURE() << "seed " << seed_ << " (QM_HFFS_MODEL_SEED=" << seed_
                          << " replays it), last steps:" << last;
        }
    }

private:
    void note(const std::string& text) { log_.push_back(text); }
    // Gives 0 to n - 1; n must not be 0, so callers check for empty containers first. All choices
    // come from this one generator, so adding or removing a call shifts the later choices and a
    // seed no longer replays the same run.
    u32 pick(u32 n) { return static_cast<u32>(rng_() % n); }

    void session() {
        hffs::clearUnusable();
        auto drive = std::make_unique<TestDrive>(config_, image_, &modifyTimes_, 2);
        TestDrive& d = *drive;
        const HffsStatus built = d.start();
        // A start-up that reports a lost block or group is accepted here; whether a file suffered
        // is for compare() to find.
        EXPECT_TRUE(built == hffsOk || built == hffsNewestBlockLost || built == hffsGroupNotRebuilt) << built;
        // settle() has to come first: it brings the model in line with what the cut operation
        // left, otherwise compare() would report a permitted outcome as a failure.
        settle(d);
        compare(d);
        // These pointers came from the descriptor table of the previous drive, which no longer
        // exists.
        writers_.clear();
        // The power stays off (every write stores nothing) until the drive is gone and its image taken.
        std::unique_ptr<power_cut::CutAt> power;
        if (pick(3) == 0) {
            // For example at = 5 and units = 2 with 16-byte units set the cut at the fifth write
            // or erase, after 32 bytes. If the steps never get that far, the session ends without
            // a cut.
            const u32 at = 1 + pick(40);
            const u32 units = pick(4);
            note("cut at write/erase " + std::to_string(at) + " after " + std::to_string(units) + " units");
            // Only this task's writes count, so the cut falls on the same step whatever the collector did.
            power = std::make_unique<power_cut::CutAt>(at, units * config_.atomicWriteAlignSize,
                                                       power_cut::CutAt::Counted::ThisThread);
        }
        bool cut = false;
        for (int step = 0; step < kSteps && !cut && !::testing::Test::HasFailure(); ++step) {
            try {
                this->step(d);
                // Skipped when the step throws, so after a cut pending_ still describes the
                // interrupted operation for settle() in the next session.
                pending_ = Pending{};
            } catch (const power_cut::PowerCut&) {
                cut = true;
                ++coverage_->cuts;
                note("power cut");
            }
        }
        if (!cut) pending_ = Pending{};
        d.descs = std::make_unique<HffsMultiDescs>();
        d.stop();
        image_ = d.mtd->image();
        // Locals are destroyed in reverse order, so without this line power would go before the
        // drive, and the drive would be torn down with the power back on.
        drive.reset();
    }

    void step(TestDrive& d) {
        const bool short_ = d.recycler.numFreeBlocks() < 4;
        // Out of 100 there are 30 creates, 40 writes, 10 closes, 14 reads and 6 deletes. With
        // fewer than 4 free blocks the 30 creates become deletes, and deletes then take a group's
        // oldest file, so the run gains space again.
        const u32 r = pick(100);
        if ((short_ && r < 30) || (r >= 86 && r < 92)) {
            deleteSome(d, short_);
        } else if (r < 30) {
            create(d);
        } else if (r < 70) {
            write();
        } else if (r < 80) {
            closeSome(d);
        } else {
            readSome(d);
        }
    }

    // Oldest first, because files_ is. The pointers lead into files_ and must not be used after a
    // file is added or erased.
    std::vector<ModelFile*> filesOf(u8 group) {
        std::vector<ModelFile*> out;
        for (ModelFile& f : files_) {
            if (f.group == group) out.push_back(&f);
        }
        return out;
    }
    ModelFile* find(const std::string& path) {
        for (ModelFile& f : files_) {
            if (f.path() == path) return &f;
        }
        return nullptr;
    }

    void create(TestDrive& d) {
        ModelFile file;
        file.group = kGroups[pick(4)];
        char dir[32];
        std::snprintf(dir, sizeof dir, "0A1B2C30%02X0000%02X", file.group, 1 + pick(3));
        char name[64];
        // The counter rises for refused creates too, so no name is used twice in a run.
        std::snprintf(name, sizeof name, "x~%08u_%s.uhh", ++counter_, dir);
        file.dir = dir;
        file.name = name;
        note("create " + file.path());
        const bool existed = d.groups.locateGroup(file.group) != nullptr;
        HffsFile* created = nullptr;
        HffsDirectory* where = nullptr;
        // Set before the call, because a cut leaves createFile by an exception.
        pending_ = Pending{Pending::kCreate, file, {}, {}};
        const HffsStatus status = d.groups.createFile(HffsPathname(file.path().c_str()), &created, &where);
        const auto writer = writers_.find(file.group);
        // An open writer must block the create. Closing it here lets a later create in this group
        // go through; the model stays as it was.
        if (writer != writers_.end()) {
            EXPECT_EQ(status, hffsFileBusy) << "the group's newest file is open for writing";
            EXPECT_EQ(d.descs->close(writer->second), hffsOk);
            writers_.erase(writer);
            return;
        }
        if (status == hffsTooFewBlocks) {
            ++coverage_->refused;
            if (!existed) {
                EXPECT_EQ(d.groups.locateGroup(file.group), nullptr) << "no trace of a refused group";
            }
            return;
        }
        ASSERT_EQ(status, hffsOk);
        files_.push_back(file);
        // One new file in five gets no writer and stays empty, which restarts must preserve too.
        if (pick(5) != 0) {
            HffsDescriptor* desc = nullptr;
            ASSERT_EQ(d.descs->openFile(created, where, kHffsWriteOnlyAccess | 0x200, &desc), hffsOk);
            writers_[file.group] = desc;
        }
    }

    void write() {
        if (writers_.empty()) return;
        auto it = writers_.begin();
        std::advance(it, pick(static_cast<u32>(writers_.size())));
        // The open file is its group's newest: no create succeeds while the writer is open, and a
        // delete that reaches the newest file empties the group, after which deleteSome() drops
        // the writer. So back() is the file being written and the list is not empty.
        ModelFile& file = *filesOf(it->first).back();
        std::string data(1 + pick(pick(4) == 0 ? 8000 : 2500), '\0');
        for (char& c : data) c = static_cast<char>(pick(0xFE));  // never a marker byte, never erased flash
        note("write " + std::to_string(data.size()) + " to " + file.path());
        pending_ = Pending{Pending::kWrite, file, data, {}};
        auto* desc = static_cast<HffsFileDesc*>(it->second);
        const HffsStatus status =
            desc->writeFile(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()));
        const u32 size = desc->fileSize();
        // A refused write may have stored a prefix. With 3000 bytes before, 2000 asked for and a
        // size of 4200 now, the model takes the first 1200 bytes of data.
        if (status == hffsTooFewBlocks) {
            ++coverage_->refused;
            ASSERT_GE(size, file.data.size());
            ASSERT_LE(size, file.data.size() + data.size());
            file.data += data.substr(0, size - file.data.size());
            return;
        }
        ASSERT_EQ(status, hffsOk);
        // True at most once for a file, when it grows past one block, as from 3000 to 5000 bytes
        // with blocks of 4096.
        if (file.data.size() < config_.blockSize && file.data.size() + data.size() >= config_.blockSize) {
            ++coverage_->multiBlockFiles;
        }
        file.data += data;
        EXPECT_EQ(size, file.data.size());
    }

    void closeSome(TestDrive& d) {
        if (writers_.empty()) return;
        auto it = writers_.begin();
        std::advance(it, pick(static_cast<u32>(writers_.size())));
        // Sets no pending operation: a close changes no content, so after a cut here the model
        // must match as it is.
        note("close the writer of group " + std::to_string(it->first));
        EXPECT_EQ(d.descs->close(it->second), hffsOk);
        writers_.erase(it);
    }

    void deleteSome(TestDrive& d, bool oldest) {
        if (files_.empty()) return;
        const ModelFile* target = &files_[pick(static_cast<u32>(files_.size()))];
        if (oldest || pick(2) == 0) target = filesOf(target->group).front();
        const u8 group = target->group;
        // Copied, since target points into files_ and apply() erases from it below.
        const std::string path = target->path();
        Pending pending{Pending::kDelete, *target, {}, {}};
        // Collects the group's files up to and including the target: asking for the third oldest
        // gives three paths, and all three are expected to go.
        for (ModelFile* f : filesOf(group)) {
            pending.deleted.push_back(f->path());
            if (f->path() == path) break;
        }
        note("delete " + path + " (" + std::to_string(pending.deleted.size()) + " files)");
        pending_ = pending;
        const HffsStatus status = d.groups.deleteFile(HffsPathname(path.c_str()));
        ASSERT_EQ(status, hffsOk);
        if (pending.deleted.size() > 1) ++coverage_->newerDeletes;
        apply(pending.deleted.size());
        const auto writer = writers_.find(group);
        // The group's newest file went too, so the writer has no file any more. It must leave
        // writers_ here, or write() would take the last element of an empty list.
        if (writer != writers_.end() && filesOf(group).empty()) {
            EXPECT_EQ(d.descs->close(writer->second), hffsOk) << "a detached descriptor still closes";
            writers_.erase(writer);
        }
    }

    // The first n files of the pending delete's group leave the model.
    void apply(std::size_t n) {
        // Looked up by path each time, because an erase moves the files behind it.
        for (std::size_t i = 0; i < n; ++i) {
            ModelFile* f = find(pending_.deleted[i]);
            if (f != nullptr) files_.erase(files_.begin() + (f - files_.data()));
        }
    }

    void readSome(TestDrive& d) {
        if (files_.empty()) return;
        const ModelFile& file = files_[pick(static_cast<u32>(files_.size()))];
        note("read " + file.path());
        EXPECT_EQ(readWhole(d, file.path()), file.data) << file.path();
    }

    // What the cut operation left behind, within what it may have done.
    void settle(TestDrive& d) {
        switch (pending_.kind) {
            case Pending::kNone: break;
            case Pending::kCreate: {
                const std::string got = readWhole(d, pending_.file.path());
                note(std::string("  the cut create ") + (got == "<missing>" ? "did not happen" : "happened"));
                // Both outcomes are allowed, but a file that exists must be empty, and it joins
                // the model as the newest.
                if (got != "<missing>") {
                    EXPECT_EQ(got, "");
                    files_.push_back(pending_.file);
                }
                break;
            }
            case Pending::kWrite: {
                ModelFile* file = find(pending_.file.path());
                const std::string got = readWhole(d, pending_.file.path());
                ASSERT_NE(file, nullptr);
                ASSERT_GE(got.size(), file->data.size()) << "a cut write lost earlier data";
                ASSERT_LE(got.size(), file->data.size() + pending_.data.size());
                // Only the length decides how much was kept: 1500 bytes read with 1000 in the
                // model gives 500. Whether they are the right bytes shows in compare().
                const std::size_t kept = got.size() - file->data.size();
                note("  the cut write kept " + std::to_string(kept) + " bytes");
                file->data += pending_.data.substr(0, kept);
                break;
            }
            case Pending::kDelete: {
                // Counts up to the first file that still exists, since the delete works from the
                // oldest on. A file missing behind that one stays in the model and makes compare()
                // fail.
                std::size_t gone = 0;
                while (gone < pending_.deleted.size() && readWhole(d, pending_.deleted[gone]) == "<missing>") ++gone;
                note("  the cut delete removed " + std::to_string(gone) + " files");
                apply(gone);
                break;
            }
        }
        pending_ = Pending{};
    }

    // Every directory with its files, oldest first, and their contents.
    void compare(TestDrive& d) {
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> expected;
        std::map<u8, bool> groups;
        for (const ModelFile& f : files_) {
            expected[f.dir].emplace_back(f.name, f.data);
            groups[f.group] = true;
        }
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> actual;
        EXPECT_EQ(d.groups.numGroups(), groups.size()) << "a group without files is dropped";
        for (LiteListNode* g = d.groups.groups().LiteList::firstItem(); g != nullptr; g = g->next) {
            HffsGroup* group = LiteLinkedList<HffsGroup>::toItem(g);
            EXPECT_TRUE(groups.count(group->whatGroupNum())) << int{group->whatGroupNum()};
            for (LiteListNode* n = group->dirs().dirs().LiteList::firstItem(); n != nullptr; n = n->next) {
                HffsDirectory* dir = LiteLinkedList<HffsDirectory>::toItem(n);
                // Makes an entry even for a directory without files, so a leftover empty directory
                // shows in the count below.
                auto& list = actual[dir->dirName()];
                for (LiteListNode* f = dir->files().files().LiteList::firstItem(); f != nullptr; f = f->next) {
                    HffsFile* file = LiteLinkedList<HffsFile>::toItem(f);
                    list.emplace_back(file->fileName(),
                                      readWhole(d, std::string("/") + dir->dirName() + "/" + file->fileName()));
                }
            }
        }
        // Equal counts, together with finding each expected name below, also rule out extra
        // directories.
        EXPECT_EQ(actual.size(), expected.size());
        for (const auto& [dir, files] : expected) {
            const auto it = actual.find(dir);
            if (it == actual.end()) {
                ADD_FAILURE() << "directory " << dir << " lost";
                continue;
            }
            ASSERT_EQ(it->second.size(), files.size()) << dir;
            for (std::size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(it->second[i].first, files[i].first) << dir << " #" << i;
                // EXPECT_TRUE on the comparison makes a failure print the two sizes and not
                // thousands of bytes.
                EXPECT_TRUE(it->second[i].second == files[i].second)
                    << files[i].first << ": " << it->second[i].second.size() << " bytes, expected "
                    << files[i].second.size();
            }
        }
    }

    u32 seed_;
    std::mt19937 rng_;
    Coverage* coverage_;
    HffsMtdRamConfig config_;
    std::vector<u8> image_;
    std::map<u8, u32> modifyTimes_;
    std::vector<ModelFile> files_;  // oldest first
    // At most one for each group, valid only as long as the descriptor table of the current
    // session.
    std::map<u8, HffsDescriptor*> writers_;
    Pending pending_;
    u32 counter_ = 0;
    std::vector<std::string> log_;
};

class HffsModelTest : public ::testing::Test {
protected:
    // Logged errors and watchdog calls are dropped: cuts and lack of space are part of these runs,
    // which are judged by statuses and contents.
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        hffs::setTimeFunction([] { return kNow; });
        hffs_SetErrorLogFunctions([](const char*) {}, nullptr);
        hffs_SetWatchdogFunctions([] {});
    }
    void TearDown() override {
        hffs::setTimeFunction(nullptr);
        hffs::clearUnusable();
        kernel::clockShutdown();
    }
};

TEST_F(HffsModelTest, RestartsAfterRandomOperationsAndPowerCutsKeepExactlyTheModel) {
    std::vector<u32> seeds;
    if (const char* one = std::getenv("QM_HFFS_MODEL_SEED")) {
        // Text that is not a number gives seed 0.
        seeds.push_back(static_cast<u32>(std::strtoul(one, nullptr, 10)));
    } else {
        for (u32 s = 1; s <= 8; ++s) seeds.push_back(s);
    }
    Coverage coverage;
    for (u32 seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ModelRun(seed, &coverage).run();
        if (HasFailure()) break;
    }
    std::printf("\nmodel runs: %u cuts, %u deletes of newer files, %u refusals, %u files across blocks\n",
                coverage.cuts, coverage.newerDeletes, coverage.refused, coverage.multiBlockFiles);
    // The limits are meant for the eight seeds together; a single replayed seed need not reach
    // them.
    if (seeds.size() > 1) {
        EXPECT_GT(coverage.cuts, 10U);
        EXPECT_GT(coverage.newerDeletes, 5U);
        EXPECT_GT(coverage.refused, 0U);
        EXPECT_GT(coverage.multiBlockFiles, 10U);
    }
}

}  // namespace
