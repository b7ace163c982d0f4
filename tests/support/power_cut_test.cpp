// The power-cut runner judges a cut by the step the run was in when the power went. A scenario
// whose writes go another way from run to run (a collector task, a clock) may meet the chosen
// write in another step than the counting run did; judged by the counting run's step, a state
// that is right for the step really in progress looks like lost data, and a wrong one may pass.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "base/durable_file.h"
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
// is lost.
TEST(PowerCutRunner, ALaterCutLosesAFileWriteThatWasNeverSynced) {
    ::setenv("QM_POWERCUT_ALL", "1", 1);
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "synced before the rename" : "renamed unsynced");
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
            ASSERT_TRUE(durable_file::renameSynced(temporary, file));
            power_cut::step(2);  // the settings were reported stored
            ASSERT_TRUE(durable_file::replace(other, "x"));
        };
        s.check = [&](const power_cut::Cut& cut) {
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
    }
    ::unsetenv("QM_POWERCUT_ALL");
}

}  // namespace
