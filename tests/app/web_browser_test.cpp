// The pages as a person uses them in a real browser: headless Chromium, driven by Selenium through
// chromedriver (tests/app/web_browser.py), on the running instrument with an AI2 whose simulated
// signal the test changes. Skipped only where Chromium or its driver is not installed. The flows'
// screenshots go to the build tree's artefacts/web_browser folder beside this program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"
#include "web_instrument.h"

namespace {

using apptest::awaited;
using apptest::kWebPassword;
using apptest::qmMaster;

std::string ai2(double mv) {
    return "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV " + std::to_string(mv) + "\"\n";
}
constexpr const char* kGroupPoint1 = "0xE700020C";
constexpr const char* kGroupIntervalA = "0xE7000205";
constexpr const char* kTimeZone = "0xE8000202";
constexpr const char* kDstEnable = "0xE8000203";
constexpr const char* kDstInForce = "0xE8000102";
constexpr const char* kAlarmType = "0x8E000300";
constexpr const char* kAlarmLatch = "0x8E000301";
constexpr const char* kAlarmThreshold = "0x8E000303";
constexpr const char* kAlarmStatus = "0x8E00030D";
constexpr const char* kResolution = "0x8E00010B";
constexpr const char* kAbsHigh = "1";
constexpr const char* kAutoLatch = "1";
constexpr const char* kActiveNotAcknowledged = "3";
constexpr const char* kActive = "1";

bool chromiumInstalled() {
    return std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists("/usr/bin/chromedriver");
}

class WebBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromiumInstalled()) GTEST_SKIP() << "chromium or chromium-driver is not installed";
        web_ = std::make_unique<apptest::WebInstrument>(ai2(50));
        ASSERT_EQ(web_->failure(), "");
        port_ = web_->instrument().portText();
    }
    // Each write is {parameter, value[, type]}; the flows start on the server reopened after it.
    void configure(const std::vector<std::vector<std::string>>& writes) {
        std::vector<std::vector<std::string>> commands;
        for (const auto& w : writes) commands.push_back({"set", w[0], w[1], w.size() > 2 ? w[2] : "int"});
        web_->configure(commands);
    }
    // The flow of web_browser.py as the Engineer, photographed into the artefacts folder.
    std::unique_ptr<apptest::ChildProcess> flow(const std::string& name) {
        return std::make_unique<apptest::ChildProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{WEB_BROWSER_SCRIPT, name, std::to_string(web_->httpPort()),
                                     std::to_string(web_->httpsPort()), web_->certificate(), "Engineer", kWebPassword,
                                     std::string(WEB_ARTEFACTS_DIR) + "/web_browser"});
    }
    void runs(const std::string& name) {
        auto f = flow(name);
        const std::string out = f->readAll();
        EXPECT_EQ(f->wait(), 0) << out;
    }

    std::unique_ptr<apptest::WebInstrument> web_;
    std::string port_;
};

TEST_F(WebBrowser, RootLeadsToLoginTheFormToHomeAndLogoutBack) { runs("login"); }

TEST_F(WebBrowser, TheMenuReachesEveryPageTheClockRunsAndAKeptPageLeadsToLoginOnceLoggedOut) { runs("pages"); }

TEST_F(WebBrowser, WithoutScriptsTheFormPostLogsInAndOut) { runs("noscript"); }

TEST_F(WebBrowser, HomeShowsTheLiveValueChangingAndAcknowledgesAnAlarmByAClick) {
    configure({{kGroupPoint1, "257"},  // module 1 channel 1
               {kResolution, "2"},
               {kAlarmType, kAbsHigh},
               {kAlarmLatch, kAutoLatch},
               {kAlarmThreshold, "40.0", "float"}});
    EXPECT_EQ(awaited({"get", port_, kWebPassword, kAlarmStatus}, kActiveNotAcknowledged), kActiveNotAcknowledged);

    auto browser = flow("live");
    // The value as the point's resolution shows it, not every digit of the number sent.
    const std::string first = browser->readUntil("value ");
    ASSERT_NE(first, "") << browser->readAll();
    EXPECT_EQ(first.substr(first.rfind("value ")), "value 50.00\n");
    web_->instrument().writeBoard(web_->ports() + ai2(45.5));
    web_->instrument().process().signal(SIGUSR2);
    browser->writeInput("expect 45.5\n");
    const std::string changed = browser->readUntil("clicked");
    ASSERT_NE(changed, "") << browser->readAll();
    // The click acknowledged the alarm through the session's own Modbus connection.
    EXPECT_EQ(awaited({"get", port_, kWebPassword, kAlarmStatus}, kActive), kActive) << changed;
    browser->writeInput("end\n");
    const std::string rest = browser->readAll();
    EXPECT_EQ(browser->wait(), 0) << changed << rest;
}

// Group 1 records its point every second from the start.
class WebBrowserHistory : public WebBrowser {
protected:
    void SetUp() override {
        WebBrowser::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        configure({{kGroupPoint1, "257"}, {kGroupIntervalA, "3", "i32"}});  // "1 sec"
        ASSERT_EQ(qmMaster({"manage", port_, kWebPassword, "RequireSigning", "1"}).code, 0);
    }
};

TEST_F(WebBrowserHistory, AWrongPasswordShowsSigningErrorAndTheSignatureIsListed) { runs("signing"); }

// In a browser whose zone is not the instrument's, the trend's times are the instrument's: its
// clock set to GMT+01:00 with daylight saving, and started again half a minute before daylight
// saving starts on 2026-03-29 (00:00 UTC, 01:00 standard time); some seconds after the start the
// newest page spans the change, each axis label in the offset in force at its own instant (the
// start begins the newest page, the seconds recorded before it are the page before).
TEST_F(WebBrowserHistory, TheTrendDrawsAndPagesBackInTheInstrumentsTime) {
    constexpr long long kDstStartUtc = 1774742400;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    configure({{kTimeZone, "14"}, {kDstEnable, "1"}});
    apptest::RunningInstrument& q = web_->instrument();
    ASSERT_EQ(q.stop(SIGTERM), 0);
    const long long host =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    apptest::writeFile(q.state() / "rtc.toml", "offset_seconds = " + std::to_string(kDstStartUtc - 30 - host) + "\n");
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", port_, kWebPassword, kDstInForce}, "1"), "1") << "daylight saving starts";
    std::this_thread::sleep_for(std::chrono::seconds(15));  // recorded after the change
    testsupport::TempDir jar;
    ASSERT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        return web_->login("Engineer", kWebPassword, jar.str() + "/jar").find("home.html") != std::string::npos;
    })) << "the web server listens again";
    runs("trend");
}

}  // namespace
