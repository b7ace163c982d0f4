// The power-cut runner judges a cut by the step the run was in when the power went. A scenario
// whose writes go another way from run to run (a collector task, a clock) may meet the chosen
// write in another step than the counting run did; judged by the counting run's step, a state
// that is right for the step really in progress looks like lost data, and a wrong one may pass.
#include <gtest/gtest.h>

#include "testsupport/power_cut.h"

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

}  // namespace
