/*
 * Plays a typed dialogue against a menu that runs as its own task. The constructor puts a serial
 * double behind the device and sets it to terminal options; run then alternates between moving the
 * clock and sending a line. Both sides share one atomic flag, which the task sets when the menu
 * returns.
 */
#include "menu_script.h"

#include <fcntl.h>

#include <atomic>

#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/clock.h"
#include "testsupport/kernel_task.h"

namespace menutest {
namespace {

constexpr std::uint64_t kStepNs = 50'000'000;

// Twenty 50 ms steps make a second. Stopping early because the menu returned still gives true;
// false means a clock step failed.
bool advanceSeconds(int seconds, const std::atomic<bool>& done) {
    for (int i = 0; i < seconds * 20 && !done.load(); ++i) {
        if (!kernel::clockAdvance(kStepNs)) return false;
    }
    return true;
}

}  // namespace

MenuScript::MenuScript(const char* device, const testboard::Options& options)
    : board_(std::make_unique<testboard::TestBoard>(dir_.str(), options)) {
    line_ = std::make_unique<testsupport::SerialLineDouble>(device);
    const int fd = ios::iosOpen(device, O_RDWR);
    ios::iosIoctl(fd, ios::kFioSetOptions, ios::kOptTerminal);
    ios::iosClose(fd);
}

bool MenuScript::run(const std::function<void()>& menu, const std::vector<std::string>& lines, int stepSeconds,
                     int endSeconds) {
    // Shared ownership, because after an early false return the task may still be running and set
    // the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    testsupport::spawnTask([menu, done] {
        menu();
        done->store(true);
    });
    kernel::clockSettle();
    for (const std::string& line : lines) {
        if (!advanceSeconds(stepSeconds, *done)) return false;
        line_->sendText(line + "\n");
    }
    if (!advanceSeconds(stepSeconds, *done)) return false;
    line_->end();
    for (int i = 0; i < endSeconds && !done->load(); ++i) {
        if (!kernel::clockAdvance(1'000'000'000)) return false;
    }
    return done->load();
}

}  // namespace menutest
