// The real instrument slews its clock towards an SNTP server 1.5 s ahead, without a step
// (sntp_slew.py, in a network namespace of its own).
#include <gtest/gtest.h>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(SntpSlew, TheClockMovesTowardsAServerAheadWithoutAStep) {
    testsupport::TempDir work;
    apptest::ChildProcess peers("/usr/bin/python3",
                                {SNTP_SLEW_SCRIPT, QUILLMERE_BINARY, QM_MASTER_SCRIPT, work.path().string()});
    const std::string out = peers.readAll();
    const int code = peers.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
