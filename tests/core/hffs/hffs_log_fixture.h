#pragma once
// The set-up every history flash test shares: the manual kernel clock, a drive that is usable
// again, a fixed wall-clock second, the error log captured, and critical errors counted instead of
// restarting anything.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hffs/hffs_services.h"
#include "kernel/clock.h"

namespace hffs_test {

inline constexpr u32 kNow = 1700000000;

class HffsLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        hffs::clearUnusable();
        hffs::setTimeFunction([] { return kNow; });
        hffs_SetErrorLogFunctions(
            [](const char* text) {
                std::lock_guard<std::mutex> guard(logLock());
                lines().emplace_back(text);
            },
            nullptr);
        hffs_SetWatchdogFunctions([] { ++criticalCalls(); });
        clearLog();
        criticalCalls() = 0;
    }
    void TearDown() override {
        hffs::setTimeFunction(nullptr);
        hffs::clearUnusable();
        kernel::clockShutdown();
    }

    static bool logged(const std::string& text) {
        std::lock_guard<std::mutex> guard(logLock());
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    static void clearLog() {
        std::lock_guard<std::mutex> guard(logLock());
        lines().clear();
    }
    static int& criticalCalls() {
        static int calls = 0;
        return calls;
    }

private:
    static std::mutex& logLock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> log;
        return log;
    }
};

}  // namespace hffs_test
