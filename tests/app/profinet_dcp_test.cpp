// PROFINET DCP against the real instrument in a network namespace of the test's own: a client
// written from the public frame format identifies, names and addresses it (profinet_dcp.py).
#include <gtest/gtest.h>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(ProfinetDcp, ControllerSideIdentifiesAndNamesTheInstrument) {
    testsupport::TempDir work;
    apptest::ChildProcess client("/usr/bin/python3", {PROFINET_DCP_SCRIPT, QUILLMERE_BINARY, work.path().string()});
    const std::string out = client.readAll();
    const int code = client.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
