// The web's history page on the real instrument while four silent loopback clients hold every slot
// of its history server: the page's own request is still served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "silent_client.h"
#include "testsupport/temp_dir.h"
#include "waiting.h"
#include "web_instrument.h"

namespace {

constexpr int kServerSlots = 4;

class WebHistoryIdle : public apptest::WebInstrumentTest {
protected:
    testsupport::TempDir dir_;
};

TEST_F(WebHistoryIdle, TheTrendPageIsServedWhileSilentClientsHoldTheHistoryServer) {
    const std::string jar = dir_.str() + "/jar";
    ASSERT_NE(login("Engineer", apptest::kWebPassword, jar).find("home.html"), std::string::npos);
    std::vector<std::unique_ptr<apptest::SilentClient>> silent;
    for (int i = 0; i < kServerSlots; ++i) {
        silent.push_back(std::make_unique<apptest::SilentClient>(web().historyPort()));
        ASSERT_TRUE(silent.back()->connected());
        ASSERT_FALSE(q().process().readUntil("... UHH connected").empty()) << i;
    }
    // Generous: an idle connection gives its slot up after a few seconds. Any answer but the
    // failure to reach the history server (history may not be written out yet) is served.
    std::string reply;
    EXPECT_TRUE(apptest::waitUntil(std::chrono::seconds(90), [&] {
        reply = get(jar, "/api/v1/instruments/1/hgroupsh?group=0&interval=1").dump();
        return !reply.empty() && reply != "null" &&
               reply.find("Unable to connect to history manager") == std::string::npos;
    })) << reply;
}

}  // namespace
