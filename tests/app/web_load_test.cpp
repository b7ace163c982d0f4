// The running instrument's web server under hostile load: slowloris and idle connections hold no
// slot that a real client needs, oversized heads and bodies are refused with their codes, and every
// descriptor the load cost the instrument is given back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testsupport/build_paths.h"
#include "waiting.h"
#include "web_instrument.h"

namespace {

using apptest::curl;
using apptest::statusLine;

// A page as a browser fetches it: a connection dropped before any answer is tried again, at most
// three times in all, within 30 s. Under a flood many times the server's table, a connection can
// lose its slot to a burst of others in the moment it is made.
std::string fetchAsABrowser(const std::string& url) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string reply;
    for (int tries = 0; tries < 3 && reply.empty() && std::chrono::steady_clock::now() < end; ++tries) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
        reply = curl({"--max-time", std::to_string(left.count() + 1), url});
    }
    return reply;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++n;
    return n;
}

class WebLoad : public ::testing::Test {
protected:
    void SetUp() override {
        web_ = std::make_unique<apptest::WebInstrument>();
        ASSERT_EQ(web_->failure(), "");
        ASSERT_EQ(statusLine(curl({web_->https("/login.html")})), "HTTP/1.0 200 OK");
        baseline_ = descriptors();
    }
    std::size_t descriptors() { return openDescriptors(web_->instrument().process().pid()); }
    // Waits (at most a minute: the server's own time-outs are 10 s) until the instrument holds no
    // more descriptors than before the load; the count at the end.
    std::size_t awaitBaseline() {
        std::size_t n = 0;
        apptest::waitUntil(std::chrono::seconds(60), [&] {
            n = descriptors();
            return n <= baseline_;
        });
        return n;
    }
    std::unique_ptr<apptest::ChildProcess> load(int port, int slow, int idle) {
        auto p = std::make_unique<apptest::ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{WEB_LOAD_SCRIPT, std::to_string(port), std::to_string(slow),
                                                         std::to_string(idle)});
        return p;
    }

    std::unique_ptr<apptest::WebInstrument> web_;
    std::size_t baseline_ = 0;
};

TEST_F(WebLoad, SlowAndIdleConnectionsLeaveRoomForARealClientAndGiveBackTheirDescriptors) {
    auto slow = load(web_->httpPort(), 200, 0);
    auto idle = load(web_->httpsPort(), 0, 1000);
    ASSERT_NE(slow->readUntil("loaded 200"), "") << slow->readAll();
    ASSERT_NE(idle->readUntil("loaded 1000"), "") << idle->readAll();

    const std::string page = fetchAsABrowser(web_->https("/login.html"));
    EXPECT_EQ(statusLine(page), "HTTP/1.0 200 OK") << page;
    EXPECT_NE(page.find("action=\"/auth/login\""), std::string::npos);
    const std::string redirect = fetchAsABrowser(web_->http("/login.html"));
    EXPECT_EQ(statusLine(redirect), "HTTP/1.0 302 Redirect") << redirect;

    for (auto* p : {slow.get(), idle.get()}) {
        p->closeInput();
        const std::string said = p->readAll();
        EXPECT_EQ(p->wait(), 0) << said;
    }
    EXPECT_LE(awaitBaseline(), baseline_);
    EXPECT_EQ(statusLine(curl({web_->https("/login.html")})), "HTTP/1.0 200 OK");
}

TEST_F(WebLoad, OversizedHeadsAndBodiesAreRefusedWithTheirCodes) {
    testsupport::TempDir tmp;
    const std::string body = (tmp.path() / "body").string();
    apptest::writeFile(body, std::string(10 * 1000 * 1000, 'a'));
    const std::string bigHeader = "X-Filler: " + std::string(100 * 1024, 'h');
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* status;
    } cases[] = {
        {"a 100 KiB head over HTTP", {"-H", bigHeader, web_->http("/login.html")}, "HTTP/1.1 400 Page not found"},
        {"a 100 KiB head over HTTPS", {"-H", bigHeader, web_->https("/login.html")}, "HTTP/1.1 400 Page not found"},
        // Without "Expect: 100-continue" curl sends the whole body at once, as a careless client does.
        {"a 10 MB body over HTTPS",
         {"-H", "Expect:", "--data-binary", "@" + body, web_->https("/auth/login")},
         "HTTP/1.1 413 "},
        {"a 10 MB body over HTTP",
         {"-H", "Expect:", "--data-binary", "@" + body, web_->http("/auth/login")},
         "HTTP/1.1 413 "},
        {"a 10 MB body announced", {"--data-binary", "@" + body, web_->https("/auth/login")}, "HTTP/1.1 413 "},
    };
    for (const Case& c : cases) {
        const std::string reply = curl(c.args);
        EXPECT_EQ(statusLine(reply).rfind(c.status, 0), 0u) << c.what << "\n" << reply.substr(0, 400);
    }
    EXPECT_LE(awaitBaseline(), baseline_);
    EXPECT_EQ(statusLine(curl({web_->https("/login.html")})), "HTTP/1.0 200 OK");
}

}  // namespace
