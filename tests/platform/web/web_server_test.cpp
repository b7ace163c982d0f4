// The kit on loopback sockets with the manual clock: whole requests reach the handlers, keep-alive
// carries a second one, limits answer 400/413 and close, every time-out runs on the kernel's ticks,
// a held reply waits for its tick, and a full table gives a new connection the slot of one past its
// time, or else of the newest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "web/request_head.h"
#include "web/webs.h"
#include "web_loop.h"

namespace {

int g_holdTicks = 0;

void parseHeaders(webs_t wp) {
    if (wp->headers.find("Connection: keep-alive") != std::string::npos) wp->flags |= WEBS_KEEP_ALIVE;
    const std::size_t at = wp->headers.find("Content-Length: ");
    if (at != std::string::npos) wp->clen = std::stol(wp->headers.substr(at + 16));
}

int echo(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    if (g_holdTicks > 0) websHoldReply(wp, tickGet() + static_cast<u32>(g_holdTicks));
    const std::string body = wp->method + " " + wp->url + " [" + wp->body + "]";
    websWrite(wp, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", body.size(), body.c_str());
    websDone(wp, 200);
    return 1;
}

class WebServer : public webtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        g_holdTicks = 0;
        websSetHeaderParser(parseHeaders);
        ASSERT_EQ(websOpenServer(0, 0), 0);
        port_ = websListenPort(false);
        websUrlHandlerDefine("", nullptr, 0, echo, WEBS_HANDLER_LAST);
        loop_ = std::make_unique<webtest::Loop>();
    }
};

TEST_F(WebServer, KeepAliveCarriesTwoRequestsAndCloseEndsTheConnection) {
    webtest::Client c(port_);
    c.send("POST /a?b=1 HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ(c.read("[xyz]"), "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nPOST /a?b=1 [xyz]");
    c.send("GET /second HTTP/1.1\r\n\r\n");
    EXPECT_NE(c.read("]").find("GET /second []"), std::string::npos);
    EXPECT_TRUE(c.closedWithin(50));
}

TEST_F(WebServer, OversizedHeadOrBodyIsRefusedAndClosed) {
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 400 "},
        {"POST / HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n", "HTTP/1.1 413 "},
        {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(web::kBodyLimit + 1) + "\r\n\r\n", "HTTP/1.1 413 "},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 "},
        {"BREW / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const Case& k : cases) {
        webtest::Client c(port_);
        c.send(k.request);
        const std::string reply = c.read();
        EXPECT_EQ(reply.rfind(k.status, 0), 0u) << reply.substr(0, 60);
        EXPECT_TRUE(c.closedWithin(50));
    }
}

// A head a proxy could frame otherwise: 400 and the connection closed, so that what follows the
// head (a chunk, a second length's body) is never read as a request of its own.
TEST_F(WebServer, AHeadAProxyCouldReadOtherwiseIsRefusedAndClosed) {
    const char* const heads[] = {
        "POST /a HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding : chunked\r\n\r\n"
        "12\r\nGET /smuggled HTTP/1.1\r\n\r\n",
        "POST /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nxyz",
        "POST /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
        "xyz",
    };
    for (const char* head : heads) {
        webtest::Client c(port_);
        c.send(head);
        const std::string reply = c.read();
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << head << reply.substr(0, 60);
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << head;
        EXPECT_TRUE(c.closedWithin(50)) << head;
    }
    // The same length twice is one length.
    webtest::Client c(port_);
    c.send("POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_NE(c.read("]").find("POST /a [xyz]"), std::string::npos);
}

TEST_F(WebServer, SilentClientIsDroppedAfterTenSecondsOfTicks) {
    webtest::Client c(port_);
    c.send("GET / HTTP/1.1\r\n");  // never finished
    const int second = sysClkRateGet();
    EXPECT_FALSE(c.closedWithin(9 * second));
    EXPECT_TRUE(c.closedWithin(2 * second));
}

TEST_F(WebServer, HeldReplyWaitsForItsTickWhileOthersAreServed) {
    g_holdTicks = 60;
    webtest::Client held(port_);
    held.send("GET /held HTTP/1.1\r\n\r\n");
    EXPECT_EQ(held.read("", 30), "");
    g_holdTicks = 0;
    webtest::Client other(port_);
    other.send("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_NE(other.readStanding("]").find("/other"), std::string::npos);
    EXPECT_NE(held.read("]", 60).find("/held"), std::string::npos);
}

std::vector<std::unique_ptr<webtest::Client>> halfRequests(int port, int count) {
    std::vector<std::unique_ptr<webtest::Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<webtest::Client>(port));
        clients.back()->send("GET / HTTP/1.1\r\n");
    }
    return clients;
}

// Past the time a client is given to finish its request head.
void passTheTimeToTalk() { kernel::clockAdvanceSysTicks(sysClkRateGet() + 1); }

TEST_F(WebServer, FullTableDropsItsOldestHalfRequestPastItsTime) {
    const auto halves = halfRequests(port_, 64);
    ASSERT_TRUE(webtest::serverHolds(64));
    passTheTimeToTalk();
    webtest::Client late(port_);
    late.send("GET /late HTTP/1.1\r\n\r\n");
    EXPECT_NE(late.readStanding("]").find("/late"), std::string::npos);
    EXPECT_TRUE(halves.front()->closedStanding());
    EXPECT_LE(socketConnectionCount(), 64);
}

// A client that has just connected has not had the time to send its first bytes: the next one to
// come takes the slot of a connection past its time, not this one's.
TEST_F(WebServer, ANewConnectionKeepsItsSlotUntilItHadTheTimeToSpeak) {
    const auto halves = halfRequests(port_, 63);
    ASSERT_TRUE(webtest::serverHolds(63));
    passTheTimeToTalk();
    webtest::Client fresh(port_);
    ASSERT_TRUE(webtest::serverHolds(64));
    webtest::Client next(port_);
    EXPECT_TRUE(halves.front()->closedStanding());
    fresh.send("GET /fresh HTTP/1.1\r\n\r\n");
    EXPECT_NE(fresh.readStanding("]").find("/fresh"), std::string::npos);
}

// Within their time, the newest connection gives way, a silent one before a half request: a flood
// of silent connections churns in the last slot and cannot push out a client that is talking or
// came before it.
TEST_F(WebServer, WithinTheirTimeTheNewestSilentConnectionGivesWay) {
    webtest::Client talking(port_);
    talking.send("GET /talking HTTP/1.1\r\n");
    {
        // Answered, so the half request sent before it has been read too.
        webtest::Client probe(port_);
        probe.send("GET /probe HTTP/1.1\r\n\r\n");
        ASSERT_NE(probe.readStanding("]").find("/probe"), std::string::npos);
    }
    std::vector<std::unique_ptr<webtest::Client>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<webtest::Client>(port_));
    EXPECT_TRUE(silent[98]->closedStanding());
    EXPECT_FALSE(silent.front()->closedStanding(200));
    talking.send("\r\n");
    EXPECT_NE(talking.readStanding("]").find("/talking"), std::string::npos);
    EXPECT_LE(socketConnectionCount(), 64);
}

}  // namespace

// A client still sending a refused body gets the reply and an orderly end: the server closes its
// side first and drops what still arrives, where a close with unread input would send a reset.
TEST_F(WebServer, ARefusedBodyStillArrivingEndsInAnOrderlyClose) {
    const int fd = webtest::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + std::string(200000, 'b');
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 60);
    EXPECT_EQ(n, 0) << "ended by " << std::strerror(error);
}
