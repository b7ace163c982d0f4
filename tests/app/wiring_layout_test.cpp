// The PC tool's graphical wiring layout on the real instrument: a cold start asked for with
// "Default Config." leaves it as a new instrument's.
#include <gtest/gtest.h>

#include <string>

#include "running_instrument.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
constexpr int kBoardReset = 75;  // the process's exit status when the board restarts

TEST(WiringLayout, AColdStartAskedForErasesIt) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    const std::string fresh = "258 0 0";  // 0x0102, then zeros
    EXPECT_EQ(qmMaster({"layout", port, kPassword}).out, fresh);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"layout", port, kPassword, "0x1234", "0x5678", "0x9ABC"}).out, "4660 22136 39612");
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE8000300", "1"}).code, 0) << "Default Config.";

    // The board restarts by itself nine cycles later (a stop sent meanwhile raced it on a busy host).
    EXPECT_EQ(q.process().wait(), kBoardReset);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_NE(q.startOutput().find("Performing coldstart (User requested)"), std::string::npos) << q.startOutput();
    EXPECT_EQ(qmMaster({"layout", port, kPassword}).out, fresh);
}

}  // namespace
