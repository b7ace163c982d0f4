// The operations against an independent reference (vc_reference.py: double arithmetic rounded to
// float with struct): every case the script prints is run through the block and must match it bit
// for bit.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/build_paths.h"
#include "vc_fixture.h"

namespace {

using namespace vctest;
using namespace vc;
namespace p = virtualchan_param;

// Starts the script, collects its output as lines and turns each line into one run of the block. A
// line opens with its kind, followed by the settings, an arrow, the expected PV and the expected
// status. Floats travel as the hexadecimal form of their 32 bits, so no decimal conversion can
// alter an operand or a result. Three instances are used, one for each kind, and the settings go
// in after the Operation has been chosen, because that choice resets some of them.
f32 fromHex(const std::string& text) {
    const u32 bits = static_cast<u32>(std::stoul(text, nullptr, 16));
    f32 v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Splits a comma-separated list, so "1,2,3" gives three steps. An empty text gives an empty list,
// and a piece that is not a number makes std::stoi throw.
std::vector<i32> ticks(const std::string& list) {
    std::vector<i32> out;
    std::istringstream in(list);
    for (std::string t; std::getline(in, t, ',');) out.push_back(std::stoi(t));
    return out;
}

// Gathers the output one character at a time, and a line counts once its newline arrives, so an
// unfinished last line is dropped. A pipe that cannot be opened gives an empty list, which the
// caller turns into a failure.
std::vector<std::string> referenceCases() {
    std::vector<std::string> lines;
    FILE* pipe = popen((std::string("/usr/bin/python3 ") + VC_REFERENCE_SCRIPT).c_str(), "r");
    if (pipe == nullptr) return lines;
    std::string line;
    // Held as an int, because EOF lies outside the range of the characters that fgetc returns.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // Waits for the script to end and checks its exit status, so a script that breaks off after
    // some good lines still fails the test.
    EXPECT_EQ(pclose(pipe), 0);
    return lines;
}

TEST_F(VirtualChanTest, OperationsMatchTheIndependentReference) {
    const std::vector<std::string> cases = referenceCases();
    // Without a minimum number of cases, an empty output would pass with nothing compared.
    ASSERT_GT(cases.size(), 10u);
    for (const std::string& line : cases) {
        SCOPED_TRACE(line.substr(0, 120));
        std::istringstream in(line);
        std::string kind, arrow, pvHex;
        int statusWanted = 0;
        in >> kind;
        if (kind == "arith") {
            int op;
            std::string a, b;
            in >> op >> a >> b >> arrow >> pvHex >> statusWanted;
            setOperation(30, TYPE_MATH, static_cast<u8>(op));
            setInput(30, 1, fromHex(a));
            setInput(30, 2, fromHex(b));
            cycle(30);
            EXPECT_EQ(pv(30), fromHex(pvHex));
            EXPECT_EQ(status(30), statusWanted);
        } else if (kind == "total") {
            std::string rate, scaler, rollover, start, dts;
            int period;
            in >> rate >> period >> scaler >> rollover >> start >> dts >> arrow >> pvHex >> statusWanted;
            setOperation(31, TYPE_TOTALISER, OP_TOTALISER_ON);
            // Set after setOperation, which starts a totaliser with period 3 and a scaler of 1.0.
            nv(31).period = period;
            nv(31).units_scaler = fromHex(scaler);
            nv(31).rollover_value = fromHex(rollover);
            setInput(31, 1, fromHex(rate));
            const f32 first = fromHex(start);
            nvol_write_f32_status_m(&first, 0, reinterpret_cast<u8*>(&nv(31).pv), 0);
            // The starting total is in the PV so far; configuring loads the accumulator from it
            // before the first tick.
            configure(31);
            for (const i32 dt : ticks(dts)) cycle(31, dt);
            EXPECT_EQ(pv(31), fromHex(pvHex));
            EXPECT_EQ(status(31), statusWanted);
        } else if (kind == "avg") {
            std::string start, step, dts;
            int period;
            in >> period >> start >> step >> dts >> arrow >> pvHex >> statusWanted;
            setOperation(32, TYPE_MATH, OP_CHANNEL_AVG);
            // Goes through a parameter write because its Effects load the number of ticks that the
            // average has to run.
            ASSERT_TRUE(write(p::S1_Period, 32, static_cast<f32>(period)));
            const std::vector<i32> pattern = ticks(dts);
            const f64 x0 = fromHex(start), dx = fromHex(step);
            i32 done = 0;
            // Runs until one whole period has passed, repeating the tick pattern as often as
            // needed. The ramp advances by one step per cycle, whatever the number of ticks in it.
            for (std::size_t k = 0; done < period_ticks(period); ++k) {
                setInput(32, 1, static_cast<f32>(x0 + static_cast<f64>(k) * dx));
                const i32 dt = pattern[k % pattern.size()];
                cycle(32, dt);
                done += dt;
            }
            EXPECT_EQ(pv(32), fromHex(pvHex));
            EXPECT_EQ(status(32), statusWanted);
        } else {
            // A kind the test does not know must fail, or new cases in the script would be skipped
            // unnoticed.
            ADD_FAILURE() << "unknown case";
        }
    }
}

}  // namespace
