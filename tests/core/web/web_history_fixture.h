#pragma once
// The web data cache's world in manual time: a fake /history volume with a history builder and the
// instrument's own history server on a loopback port the host chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "exchange/exchange.h"
#include "history/uhh_skt_server.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "qv_web/web_history.h"
#include "testsupport/uhh_history_builder.h"

namespace webtest {

// Three points named A, B and C (two float32, one float64 min/max).
inline std::vector<history::UhhPointHeader> namedPoints(std::initializer_list<const char16_t*> names) {
    std::vector<history::UhhPointHeader> points = historytest::defaultPoints();
    points.resize(names.size(), points.back());
    std::size_t i = 0;
    for (const char16_t* n : names) points[i++].descriptor = std::u16string(n);
    return points;
}

class WebHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        ios::iosReset();
        volume = std::make_shared<historytest::FakeVolume>();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        builder = std::make_unique<historytest::HistoryBuilder>(volume, namedPoints({u"A", u"B", u"C"}));
        history::uhhSetServerPort(0);
        history::uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
        ASSERT_TRUE(history::uhhCreateSocketServer());
        for (int i = 0; i < 5000 && history::uhhBoundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(history::uhhBoundPort(), 0);
        for (auto& c : caches) c = WebDataCache{};
    }
    void TearDown() override {
        for (auto& c : caches) qv_web::release_history_cache(&c);
        qv_web::reset_history_caches();
        history::uhhReset();
        history::uhhSetServerPort(history::kUhhServerPort);
        ios::iosReset();
        kernel::clockShutdown();
    }

    std::shared_ptr<historytest::FakeVolume> volume;
    std::unique_ptr<historytest::HistoryBuilder> builder;
    WebDataCache caches[2] = {};
};

}  // namespace webtest
