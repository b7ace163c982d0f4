// The power-cut runner judges a cut by the step the run was in when the power went. A scenario
// whose writes go another way from run to run (a collector task, a clock) may meet the chosen
// write in another step than the counting run did; judged by the counting run's step, a state
// that is right for the step really in progress looks like lost data, and a wrong one may pass.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/durable_file.h"
#include "hw/memories.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"

namespace {

namespace power_cut = testsupport::power_cut;

struct OneRun {
    int number = -1;  // 0: the counting run
    int step = 0;
    int stepAtCut = -1;

    void step_to(int n) {
        step = n;
        power_cut::step(n);
    }
    // A two-byte durable write through the gate (as a word program of the NOR flash makes one).
    void write(std::uint64_t address) {
        const power_gate::Verdict v = power_gate::write("sram", address, 2);
        if (v.kind != power_gate::Verdict::Torn) return;
        stepAtCut = step;
        power_gate::cut();
    }
};

TEST(PowerCutRunner, ACutIsJudgedByTheStepItsOwnRunWasIn) {
    struct Case {
        const char* name;
        void (*operation)(OneRun& run);
    };
    const Case cases[] = {
        {"the same writes in every run",
         [](OneRun& r) {
             r.step_to(1);
             r.write(0);
             r.write(2);
             r.step_to(2);
             r.write(4);
         }},
        {"an extra write after the counting run",
         [](OneRun& r) {
             r.step_to(1);
             r.write(0);
             if (r.number > 0) r.write(8);
             r.write(2);
             r.step_to(2);
             r.write(4);
         }},
        {"a write of step 2 that comes before step 1 ends after the counting run",
         [](OneRun& r) {
             r.step_to(1);
             r.write(0);
             if (r.number > 0) r.step_to(2);
             r.write(2);
             r.step_to(2);
             r.write(4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneRun run;
        int checked = 0;
        power_cut::Scenario s;
        s.name = c.name;
        s.restore = [&] {
            const int number = run.number + 1;
            run = OneRun{};
            run.number = number;
        };
        s.operation = [&] { c.operation(run); };
        s.check = [&](const power_cut::Cut& cut) {
            ++checked;
            EXPECT_EQ(cut.step, run.stepAtCut) << "cut " << cut.id();
        };
        power_cut::run(s);
        EXPECT_EQ(checked, run.number) << "every cut is checked";
    }
}

// A cut may leave the byte after the kept ones half written (every cut of a write of two bytes or
// more, once more, with QM_POWERCUT_ALL), and the memory shows exactly that.
TEST(PowerCutRunner, ACutCanGarbleTheByteWhereItFell) {
    ::setenv("QM_POWERCUT_ALL", "1", 1);
    const std::array<std::uint8_t, 4> meant{0x11, 0x22, 0x33, 0x44};
    std::array<std::uint8_t, 4> cells{};
    int garbled = 0;
    power_cut::Scenario s;
    s.name = "garbled";
    s.restore = [&] { cells.fill(0); };
    s.operation = [&] {
        power_cut::step(1);
        power_gate::store("sram", 0, cells.data(), meant.data(), 4);
    };
    s.check = [&](const power_cut::Cut& cut) {
        garbled += cut.flip != 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
            std::uint8_t expected = i < cut.kept ? meant[i] : 0;
            if (i == cut.kept && cut.flip != 0) expected = meant[i] ^ cut.flip;
            EXPECT_EQ(cells[i], expected) << "byte " << i << " after cut " << cut.id();
        }
    };
    power_cut::run(s);
    ::unsetenv("QM_POWERCUT_ALL");
    EXPECT_GT(garbled, 0) << "no cut garbled its byte";
}

// A file replaced without syncing its contents before the rename can come back empty: the runner
// loses such an unsynced write at a later cut, and the scenario's check finds it. Synced, nothing
// is lost. The lost write stays readable until the cut, so an operation that reads it back goes
// on as in the counting run and its cut is judged too.
TEST(PowerCutRunner, ALaterCutLosesAFileWriteThatWasNeverSynced) {
    ::setenv("QM_POWERCUT_ALL", "1", 1);
    for (const auto& [syncedCase, readBackCase] :
         {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        const bool synced = syncedCase;
        const bool readBack = readBackCase;
        SCOPED_TRACE(synced ? "synced before the rename" : "renamed unsynced");
        SCOPED_TRACE(readBack ? "read back before the rename" : "not read back");
        testsupport::TempDir dir;
        const std::string file = (dir.path() / "settings").string();
        const std::string other = (dir.path() / "other").string();
        const auto read = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        power_cut::Scenario s;
        s.name = "unsynced";
        s.restore = [&] {
            std::ofstream(file, std::ios::trunc) << "old settings";
            ::unlink(durable_file::temporaryOf(file).c_str());
            ::unlink(other.c_str());
        };
        s.operation = [&] {
            power_cut::step(1);
            const std::string temporary = durable_file::temporaryOf(file);
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const std::string text = "new settings";
            ASSERT_TRUE(durable_file::writeAll(fd, text.data(), text.size()));
            if (synced) ASSERT_TRUE(durable_file::sync(fd));
            ::close(fd);
            if (readBack && read(temporary) != text) return;  // gives up: nothing replaced
            ASSERT_TRUE(durable_file::renameSynced(temporary, file));
            power_cut::step(2);  // the settings were reported stored
            ASSERT_TRUE(durable_file::replace(other, "x"));
        };
        int lostJudged = 0;
        s.check = [&](const power_cut::Cut& cut) {
            lostJudged += cut.lost != 0;
            const std::string now = read(file);
            if (cut.step >= 2) {
                EXPECT_EQ(now, "new settings") << "cut " << cut.id();
            } else {
                EXPECT_TRUE(now == "old settings" || now == "new settings") << "cut " << cut.id() << ": " << now;
            }
        };
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            power_cut::run(s);
        }
        EXPECT_EQ(failures.size() > 0, !synced) << failures.size() << " failures";
        if (!synced) EXPECT_GT(lostJudged, 0) << "no cut that loses a write was judged";
    }
    ::unsetenv("QM_POWERCUT_ALL");
}

// Data in progress when the power went ends in a prefix of what was being written; a garbled cut
// leaves its last byte half programmed (on the NOR flash some bits meant to clear still set). The
// check of a prefix takes that byte, where the cut fell, and nothing else.
TEST(PowerCutRunner, APrefixMayEndInTheByteTheCutGarbled) {
    ::setenv("QM_POWERCUT_ALL", "1", 1);
    testsupport::TempDir dir;
    hw::NorFlash nor;
    std::string error;
    ASSERT_TRUE(nor.open((dir.path() / "nor.bin").string(), 2 * hw::NorFlash::kSectorSize, &error)) << error;
    const std::string meant = "\x11\x22\x33\x44\x55\x66";
    const auto programmed = [&] {  // up to the last programmed byte, as a drive finds its data's end
        std::string cells(meant.size(), '\0');
        nor.read(hw::NorFlash::kBase, cells.data(), static_cast<std::uint32_t>(cells.size()));
        return cells.substr(0, cells.find_last_not_of('\xFF') + 1);
    };
    int garbled = 0;
    int mended = 0;  // garbled cuts a plain prefix check would have refused
    power_cut::Scenario s;
    s.name = "nor data";
    s.restore = [&] {
        nor.eraseSector(hw::NorFlash::kBase);
        nor.program(hw::NorFlash::kBase, meant.data(), 2);  // there before the step
    };
    s.operation = [&] {
        power_cut::step(1);
        nor.program(hw::NorFlash::kBase + 2, meant.data() + 2, 4);
    };
    s.check = [&](const power_cut::Cut& cut) {
        const std::string now = programmed();
        garbled += cut.flip != 0;
        mended += now.size() > 2 && meant.compare(0, now.size(), now) != 0;
        EXPECT_TRUE(power_cut::cut_prefix(cut, meant, now, 2)) << "cut " << cut.id();
    };
    power_cut::run(s);
    ::unsetenv("QM_POWERCUT_ALL");
    EXPECT_GT(garbled, 0);
    EXPECT_GT(mended, 0) << "no garbled byte reached the flash";

    struct Case {
        const char* what;
        const char* device;
        std::uint8_t flip;
        std::string now;
        bool taken;
    };
    const Case cases[] = {
        {"a plain prefix", "nor", 0, "\x11\x22\x33", true},
        {"nothing after the stable bytes", "nor", 0x01, "\x11\x22", true},
        {"everything", "nor", 0x01, meant, true},
        {"last byte with the flip's bits still set", "nor", 0x0C, "\x11\x22\x3F", true},
        {"last byte with the flip's bits inverted, in a file", "file", 0x0C, "\x11\x22\x3F", true},
        {"last byte inverted where a NOR cell only fails to clear", "nor", 0x30, "\x11\x22\x03", false},
        {"a garbled byte without a garbling cut", "nor", 0, "\x11\x22\x3F", false},
        {"a garbled byte before the last", "nor", 0x0C, "\x11\x22\x3F\x44", false},
        {"a stable byte garbled", "nor", 0x0C, "\x11\x2E", false},
        {"shorter than the stable bytes", "nor", 0, "\x11", false},
        {"longer than what was written", "nor", 0, meant + "\x77", false},
        {"another last byte", "nor", 0x0C, "\x11\x22\x34", false},
    };
    for (const Case& c : cases) {
        power_cut::Cut cut;
        cut.device = c.device;
        cut.flip = c.flip;
        EXPECT_EQ(power_cut::cut_prefix(cut, meant, c.now, 2), c.taken) << c.what;
    }
}

}  // namespace

namespace {

// A host power loss falls just before the chosen write, in the step the run is in then; that write
// and every later one store nothing. Of the pages written since the last sync the loss keeps none,
// all, or a seeded subset, the same one when the loss is replayed by its id; the sampled losses
// include the first and the last write.
TEST(PowerCutRunner, AHostPowerLossKeepsNoneAllOrASeededSubsetOfTheUnsyncedPages) {
    constexpr std::uint32_t kPages = 16;
    constexpr int kWrites = 40;
    struct Seen {
        power_cut::HostLoss loss;
        int lastStored = -1;  // the last write (from 0) that stored its bytes
        std::vector<bool> kept;
    };
    int stored = -1;
    std::vector<bool> kept;
    std::vector<Seen> seen;
    power_cut::Scenario s;
    s.name = "host_loss";
    s.restore = [&] { stored = -1; };
    s.operation = [&] {
        for (int w = 0; w < kWrites; ++w) {
            power_cut::step(1 + w / 10);
            const power_gate::Verdict v = power_gate::write("sram", 2u * w, 2);
            if (v.kind == power_gate::Verdict::Torn) power_gate::cut();
            stored = w;
        }
    };
    s.lose_unsynced = [&](const std::function<bool(std::uint32_t)>& keep) {
        kept.clear();
        for (std::uint32_t page = 0; page < kPages; ++page) kept.push_back(keep(page));
        return kPages;
    };
    s.check_host_loss = [&](const power_cut::HostLoss& loss) { seen.push_back({loss, stored, kept}); };
    s.ci_host_losses = 12;
    power_cut::run_host_losses(s);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().loss.write, 1u);
    EXPECT_EQ(seen.back().loss.write, static_cast<std::uint64_t>(kWrites));
    const Seen* subset = nullptr;
    for (const Seen& l : seen) {
        SCOPED_TRACE(l.loss.id());
        EXPECT_EQ(l.lastStored, static_cast<int>(l.loss.write) - 2) << "the write at the loss and after store nothing";
        EXPECT_EQ(l.loss.step, 1 + static_cast<int>(l.loss.write - 1) / 10);
        EXPECT_EQ(l.loss.pages, kPages);
        const auto n = std::count(l.kept.begin(), l.kept.end(), true);
        if (l.loss.keep == 0) EXPECT_EQ(n, 0);
        if (l.loss.keep == 1) EXPECT_EQ(n, static_cast<long>(kPages));
        if (l.loss.keep > 1) {
            EXPECT_TRUE(n > 0 && n < static_cast<long>(kPages)) << n << " kept";
            subset = &l;
        }
    }
    ASSERT_NE(subset, nullptr) << "no subset among the sampled losses";
    const Seen first = *subset;
    seen.clear();
    setenv("QM_POWERCUT_AT", first.loss.id().c_str(), 1);
    power_cut::run_host_losses(s);
    unsetenv("QM_POWERCUT_AT");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].loss.write, first.loss.write);
    EXPECT_EQ(seen[0].kept, first.kept) << "the replay keeps the same pages";
}

}  // namespace

namespace {

// A host power loss takes the file writes not synced before it but those it keeps: none, all, or
// a seeded subset (a lost write leaves a hole where a kept later one went further); a write synced
// before the loss is always there.
TEST(PowerCutRunner, AHostPowerLossKeepsTheSyncedFileWritesAndOfTheOthersWhatItKeeps) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/stick_file";
    const std::string synced = "synced.", second = "second.", third = "third.";
    const std::string hole(second.size(), '\0');
    std::string now;             // what the restart finds
    std::set<std::string> seen;  // of every loss
    power_cut::Scenario s;
    s.name = "host_loss_files";
    s.restore = [&] { std::filesystem::remove(path); };
    s.operation = [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        durable_file::writeAll(fd, synced.data(), synced.size());
        durable_file::sync(fd);
        durable_file::writeAll(fd, second.data(), second.size());
        durable_file::writeAll(fd, third.data(), third.size());
        ::close(fd);
        const power_gate::Verdict v = power_gate::write("sram", 0, 2);  // where the loss falls
        if (v.kind == power_gate::Verdict::Torn) power_gate::cut();
    };
    s.lose_unsynced = [](const std::function<bool(std::uint32_t)>&) { return 0u; };
    s.check_host_loss = [&](const power_cut::HostLoss& loss) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        now = text.str();
        EXPECT_EQ(loss.file_writes, 2u) << loss.id();
        if (loss.keep == 0) EXPECT_EQ(now, synced);
        if (loss.keep == 1) EXPECT_EQ(now, synced + second + third);
        EXPECT_TRUE(now == synced || now == synced + second || now == synced + hole + third ||
                    now == synced + second + third)
            << loss.id() << ": " << now;
        seen.insert(now);
    };
    // The moments: the first write, its sync, the next two writes, then the loss at the fifth.
    for (int keep = 0; keep < 24; ++keep) {
        const std::string id = "h5." + std::to_string(keep);
        setenv("QM_POWERCUT_AT", id.c_str(), 1);
        power_cut::run_host_losses(s);
        const std::string first = now;
        power_cut::run_host_losses(s);
        EXPECT_EQ(now, first) << id << " keeps the same writes when replayed";
    }
    unsetenv("QM_POWERCUT_AT");
    EXPECT_EQ(seen.size(), 4u) << "every subset of the two unsynced writes is among the losses";
}

}  // namespace
