// A sanitizer's report or an uncaught exception in a child's output fails the test that ran the
// child, whether the test waits for the child or leaves it to be killed without reading what it
// printed.
#include "child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"

namespace {

using apptest::ChildProcess;

const std::string kRace =
    "echo 'WARNING: ThreadSanitizer: data race (pid=7)'; echo '  Write of size 1 at 0x7b04 by thread T3:'; ";

struct Case {
    const char* name;
    std::string script;
    bool waited;  // else the child is killed while it sleeps, its output unread
};

// The case the child runs (EXPECT_NONFATAL_FAILURE's statement reaches no local variable).
const Case* g_case = nullptr;
std::filesystem::path g_printed;  // made by the child once it has printed everything

void runChild() {
    ChildProcess child("/bin/sh", {"-c", g_case->script + "touch '" + g_printed.string() + "'; sleep 60"});
    if (g_case->waited) {
        child.readUntil("SUMMARY");
        child.signal(SIGTERM);
        child.wait();
        return;
    }
    for (int k = 0; k < 6000 && !std::filesystem::exists(g_printed); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(ChildProcess, ASanitizerReportInTheOutputFailsTheTest) {
    const Case cases[] = {
        {"read and waited for", kRace + "echo 'SUMMARY: ThreadSanitizer: data race a.cpp:1 in f'; ", true},
        {"left unread, cut short", kRace, false},
        {"a thread leak, left unread", "echo 'WARNING: ThreadSanitizer: thread leak (pid=7)'; ", false},
        {"an uncaught exception with its stack",
         "echo \"terminate called after throwing an instance of 'kernel::detail::TaskUnwind'\"; "
         "echo '==7==ERROR: AddressSanitizer: ABRT on unknown address'; echo '    #7 0x55 in ~D t.cpp:4'; "
         "echo 'SUMMARY: AddressSanitizer: ABRT'; ",
         true},
        {"a leak", "echo '==7==ERROR: LeakSanitizer: detected memory leaks'; ", false},
        {"undefined behaviour", "echo 'a.cpp:3:5: runtime error: signed integer overflow'; ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        g_case = &c;
        g_printed = tmp.path() / "printed";
        EXPECT_NONFATAL_FAILURE(runChild(), "/bin/sh reported:");
    }
}

// The control: what an instrument prints in its own words is no report.
TEST(ChildProcess, OrdinaryOutputFailsNothing) {
    ChildProcess child("/bin/sh",
                       {"-c", "echo 'INIT COMPLETE'; echo 'hw: processor watchdog expired'; echo 'SUMMARY: ok'"});
    EXPECT_NE(child.readUntil("SUMMARY"), "");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
