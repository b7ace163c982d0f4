// Broadcast-storm protection of the real instrument: a flood of broadcasts at its host interface,
// in a network namespace of the test's own, raises the storm alarm and both messages while Modbus/TCP
// keeps answering, and the alarm clears after the flood (broadcast_storm.py); without a host
// interface whose frames it can read, the console says once that protection is off.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(BroadcastStorm, AFloodAtTheHostInterfaceRaisesTheAlarmUntilItHasPassed) {
    testsupport::TempDir work;
    apptest::ChildProcess script("/usr/bin/python3", {BROADCAST_STORM_SCRIPT, QUILLMERE_BINARY, QM_MASTER_SCRIPT,
                                                      HISTORY_TOOL, RECORDED_EVENTS_SCRIPT, work.path().string()});
    const std::string out = script.readAll();
    const int code = script.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

TEST(BroadcastStorm, WithoutFramesToReadTheConsoleSaysOnceThatProtectionIsOff) {
    const struct {
        const char* board;
        const char* why;
    } cases[] = {
        {"", "broadcast storm protection is off: no host interface is named\n"},
        {"[ethernet]\nhost_interface = \"qm-absent0\"\n",
         "broadcast storm protection is off: no host interface qm-absent0\n"},
    };
    for (const auto& c : cases) {
        apptest::RunningInstrument q(c.board);
        ASSERT_TRUE(q.up()) << q.startOutput();
        EXPECT_EQ(occurrences(q.startOutput(), "broadcast storm protection is off"), 1u) << q.startOutput();
        EXPECT_NE(q.startOutput().find(c.why), std::string::npos) << q.startOutput();
    }
}

}  // namespace
