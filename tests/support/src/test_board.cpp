/*
 * Builds a simulated board in a state directory and tears it down again, capturing console text,
 * resets and halts for the test to read. The constructor starts the clock if asked, writes the
 * board file, installs the capture handlers, creates the board and then brings up hardware, files
 * and timers on top of it. The captures live in globals behind g_lock, because handlers may run on
 * other threads, so one TestBoard at a time can use them.
 */
#include "testsupport/test_board.h"

#include "testsupport/kernel_task.h"

#include <atomic>
#include <fstream>
#include <mutex>

#include "board/hw_init.h"
#include "board/rtc.h"
#include "board/timers.h"
#include "hw/pci.h"
#include "hw/sim_board.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace testboard {
namespace {

std::mutex g_lock;
std::string g_console;
int g_resets = 0;
int g_halts = 0;

// A test's board.toml names only what the test is about; the MAC address that every instrument's
// file holds is added when the test leaves it out.
std::string withMacAddress(const std::string& text) {
    if (text.find("mac =") != std::string::npos) return text;
    const std::string mac = "mac = \"02:10:20:30:40:50\"\n";
    const std::string section = "[identity]\n";
    const std::size_t at = text.find(section);
    if (at == std::string::npos) return section + mac + text;
    // Inserts right after the section line, so the key belongs to that section and the keys
    // already there follow it.
    return text.substr(0, at + section.size()) + mac + text.substr(at + section.size());
}

}  // namespace

TestBoard::TestBoard(const std::string& stateDir, const Options& options) {
    if (options.startClock) {
        kernel::clockStart(kernel::ClockMode::Manual);
        ownClock_ = true;
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // simBoardCreate() runs.
    if (!options.boardToml.empty()) std::ofstream(stateDir + "/board.toml") << withMacAddress(options.boardToml);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_console.clear();
        g_resets = 0;
        g_halts = 0;
    }
    boardDriversResetForTest();
    hw::setFpgaPresent(true);
    hw::setConsoleSink([](hw::ConsoleChannel, const std::string& text) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_console += text;
    });
    hw::setResetHandler([](hw::ResetCause) {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_resets;
    });
    hw::setHaltHandler([] {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_halts;
    });
    hw::SimOptions sim;
    sim.stateDir = stateDir;
    const std::int64_t host = options.hostSeconds;
    // Captures a copy, since options may be gone when the board asks for the time; the host time
    // stands still at that value.
    sim.hostSeconds = [host] { return host; };
    // Tests make and copy many state directories: their memory files stay sparse.
    sim.reserveMemoryFiles = false;
    ok_ = hw::simBoardCreate(sim, &error_);
    // On failure the remaining setup is skipped, but the object exists, so the destructor still
    // runs in full.
    if (!ok_) return;
    sysHwInit();
    ios::iosReset();
    ios::iosMountStateDir(stateDir);
    sysQuillmereTimerPoolInit();
    sysRtcInit();
}

TestBoard::~TestBoard() {
    hw::syncImages();
    if (ownClock_) kernel::clockShutdown();
    hw::simBoardDestroy();
    ios::iosReset();
    boardDriversResetForTest();
    hw::setConsoleSink(nullptr);
    hw::setResetHandler(nullptr);
    hw::setHaltHandler(nullptr);
}

bool TestBoard::runInTask(const std::function<void()>& fn, std::uint64_t maxTicks1024) {
    return testsupport::runInTask(fn, maxTicks1024);
}

std::string TestBoard::console() const {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_console;
}

void TestBoard::clearConsole() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_console.clear();
}

int TestBoard::resets() const {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_resets;
}

int TestBoard::halts() const {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_halts;
}

}  // namespace testboard
