// The README's worked example, step by step as a new user pastes it, on a new state directory with
// the real instrument and real peers on loopback: the README cannot promise what the instrument
// does not do. The script runs in a network of its own, as a user who may not open ports below
// 1024, so the example's ports are the ones such a user gets.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "testsupport/build_paths.h"

namespace {

// The exit code of the child that cannot have a network of its own (ownNetwork), or of the script
// that cannot bring its loopback up.
constexpr int kNoNetwork = 125;

TEST(ReadmeExample, EveryStepShowsWhatTheReadmeSays) {
    apptest::ChildProcess script("/usr/bin/python3",
                                 {README_EXAMPLE_SCRIPT, README_FILE, QUILLMERE_BINARY, CONSOLE_CLIENT_SCRIPT}, {},
                                 [] { apptest::ownNetwork(true); });
    const std::string out = script.readAll();
    const int code = script.wait();
    if (code == kNoNetwork) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\nok "), std::string::npos) << out;
}

}  // namespace
