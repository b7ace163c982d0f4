// The security handler and the sessions on the manual clock, with a fake Modbus slave standing for
// the instrument's: which requests pass, are redirected or answered, how a login goes (its password
// check is the slave's), the slowing of an address after its failures, expiry after 30 s of ticks, and that a session
// belongs to its address and to the id the server made.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "access/login_throttle.h"
#include "access/security_services.h"
#include "fake_slave.h"
#include "handled_request.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "net/random.h"
#include "qv_web/web_request.h"
#include "qv_web/web_session.h"
#include "testsupport/param_hooks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "usertable/user_table.h"

namespace {

bool g_httpsOnly = false;
u8 g_mode = 0;

int passed(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    websWrite(wp, "passed");
    websDone(wp, 200);
    return 1;
}

void setUser(UserSecurityTable& t, u16 u, const char* name, bool web) {
    std::snprintf(t.users[u].name, sizeof t.users[u].name, "%s", name);
    t.users[u].permissions[ENUM_AccountDisabled] = 0;
    t.users[u].permissions[ENUM_WebServer] = web ? 1 : 0;
}

class WebSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        UserSecurityTable& t = security_table();
        setDefaultSecurity(&t);
        t.user_count = 8;
        setUser(t, 5, "alice", true);
        setUser(t, 6, "bob", false);
        g_httpsOnly = false;
        g_mode = 0;
        testsupport::set_instrument_mode([](void*) { return g_mode; });
        WebSecurityHooks hooks;
        hooks.modbus_port = slave_.port();
        hooks.https_only = [] { return g_httpsOnly; };
        web_set_security_hooks(hooks);
        qv_web::reset_sessions();
        login_throttle::reset();
        websUrlHandlerDefine("", nullptr, 0, websSecurityHandler, WEBS_HANDLER_FIRST);
        websUrlHandlerDefine("", nullptr, 0, passed, WEBS_HANDLER_LAST);
    }
    void TearDown() override {
        qv_web::reset_sessions();
        websCloseServer();
        testsupport::reset_param_hooks();
        board_.reset();
    }
    // Runs a request through the handlers as the kit does, second runs included.
    std::unique_ptr<websRec> request(const std::string& url, const std::string& cookie = "", bool secure = true,
                                     const std::string& client = "10.0.0.7", const std::string& body = "") {
        auto wp = std::make_unique<websRec>();
        wp->url = url;
        wp->path = url.substr(0, url.find('?'));
        wp->ipaddr = client;
        wp->localAddr = "10.0.0.1";
        wp->method = body.empty() ? "GET" : "POST";
        wp->body = body;
        if (secure) wp->flags |= WEBS_SECURE;
        if (!cookie.empty()) wp->sessionCookie = cookie;
        if (!accept_.empty()) websSetVar(wp.get(), "HTTP_ACCEPT", accept_);
        handleToTheEnd(wp.get());
        return wp;
    }
    std::string login(const std::string& user, const std::string& password, const std::string& client = "10.0.0.7") {
        auto wp = request("/auth/login", "", true, client, "username=" + user + "&password=" + password);
        return wp->sessionCookie.value_or("");
    }
    static std::string body(const websRec& wp) { return wp.reply.substr(wp.reply.find("\r\n\r\n") + 4); }

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    webtest::FakeSlave slave_;
    std::string accept_;  // the requests' Accept header, none when empty
};

TEST_F(WebSecurity, AnswerByUrlSessionSchemeAndMode) {
    const std::string id = login("alice", "pw");
    ASSERT_EQ(id.size(), 16u);
    struct Case {
        const char* url;
        bool session;
        bool secure;
        bool httpsOnly;
        u8 mode;
        const char* expected;  // a text the reply holds; "passed" when the request is handed on
    };
    const Case cases[] = {
        {"/login.html", false, true, true, 0, "passed"},
        {"/LOGIN.HTML", false, false, false, 0, "passed"},
        {"/style.css", false, false, false, 0, "passed"},
        {"/style.css", false, false, true, 0, "Location: https://10.0.0.1/login.html"},
        {"/certs/server.pem?a.css", false, true, false, 0, "Location: https://10.0.0.1/login.html"},
        {"//style.css", false, true, false, 0, "Location: https://10.0.0.1/login.html"},  // not as the kit folds
        {"/login.html?x=1", false, true, false, 0, "Location: https://10.0.0.1/login.html"},
        {"/home.html", false, true, false, 0, "Location: https://10.0.0.1/login.html"},
        {"/api/v1/instruments/1/status", false, true, false, 0, "You must login to access this page!"},
        {"/api/v1/instruments/1/status", false, true, false, 2, "Config mode active, you have been logged out!"},
        {"/auth/login", false, true, false, 2, "Access denied. Instrument is in config mode"},
        {"/auth/login", false, false, true, 0, "Location: https://10.0.0.1/login.html"},
        {"/home.html", true, true, true, 0, "passed"},
        {"/login.html", true, true, false, 0, "Location: https://10.0.0.1/home.html"},
        {"/auth/login", true, true, false, 0, "{\"redirect\":\"home.html\"}"},
    };
    for (const Case& c : cases) {
        g_httpsOnly = c.httpsOnly;
        g_mode = c.mode;
        auto wp = request(c.url, c.session ? id : "", c.secure);
        EXPECT_NE(wp->reply.find(c.expected), std::string::npos) << c.url << " session " << c.session << "\n"
                                                                 << wp->reply;
    }
    g_httpsOnly = false;
    g_mode = 0;
    EXPECT_NE(request("/home.html", id)->reply.find("passed"), std::string::npos);  // still valid
}

TEST_F(WebSecurity, SessionEndsOnPlainRequestInHttpsOnlyAndInConfigurationMode) {
    std::string id = login("alice", "pw");
    g_httpsOnly = true;
    auto dropped = request("/home.html", id, false);
    EXPECT_TRUE(dropped->reply.empty());
    EXPECT_FALSE(dropped->flags & WEBS_KEEP_ALIVE);
    EXPECT_EQ(request("/home.html", id)->reply.find("passed"), std::string::npos);
    g_httpsOnly = false;
    id = login("alice", "pw");
    g_mode = 2;
    EXPECT_NE(request("/home.html", id)->reply.find("\"configmode\":{\"error\":\"Config mode active"),
              std::string::npos);
    g_mode = 0;
    EXPECT_EQ(request("/home.html", id)->reply.find("passed"), std::string::npos);
}

TEST_F(WebSecurity, LoginWritesUserAndPasswordAndTakesTheSlavesVerdict) {
    auto wp = request("/auth/login", "", true, "10.0.0.7", "username=alice&password=p%40ss+w");
    EXPECT_NE(body(*wp).find("{\"redirect\":\"home.html\"}"), std::string::npos) << wp->reply;
    ASSERT_TRUE(wp->sessionCookie.has_value());
    EXPECT_NE(wp->reply.find("Set-Cookie: session=" + *wp->sessionCookie), std::string::npos);
    const auto requests = slave_.requests();
    ASSERT_GE(requests.size(), 3u);
    // User Id then Password (0xE8000303, 0xE8000304), one character a register, then the status read.
    EXPECT_EQ(requests[0].substr(7, 5), std::string("\x6B\xE8\x00\x03\x03", 5));
    EXPECT_EQ(requests[0].substr(15), std::string("\0a\0l\0i\0c\0e\0\0", 12));
    EXPECT_EQ(requests[1].substr(7, 5), std::string("\x6B\xE8\x00\x03\x04", 5));
    EXPECT_EQ(requests[1].substr(15), std::string("\0p\0@\0s\0s\0 \0w\0\0", 14));
    EXPECT_EQ(requests[2][7], 104);
    // The query form stays for API clients.
    EXPECT_EQ(login("alice", "pw").size(), 16u);
}

// A browser posting the form without its script asks for a page: the login and the logout lead on
// by redirects (the login's with the new session's cookie), a refusal is a page with its text; a
// script's request (any other Accept) gets the same answers as JSON.
TEST_F(WebSecurity, AFormPostedWithoutScriptIsAnsweredWithPages) {
    accept_ = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    auto in = request("/auth/login", "", true, "10.0.0.7", "username=alice&password=pw");
    EXPECT_EQ(in->reply.rfind("HTTP/1.0 302 Redirect\r\n", 0), 0u) << in->reply;
    EXPECT_NE(in->reply.find("Location: https://10.0.0.1/home.html\r\n"), std::string::npos) << in->reply;
    ASSERT_TRUE(in->sessionCookie.has_value());
    EXPECT_NE(in->reply.find("Set-Cookie: session=" + *in->sessionCookie + ";"), std::string::npos);
    EXPECT_EQ(in->reply.find('{'), std::string::npos);
    const std::string id = *in->sessionCookie;
    EXPECT_NE(request("/home.html", id)->reply.find("passed"), std::string::npos);

    slave_.status.store(0);
    login_throttle::reset();
    auto refused = request("/auth/login", "", true, "10.0.0.8", "username=alice&password=bad");
    EXPECT_EQ(refused->reply.rfind("HTTP/1.1 200 Data follows\r\n", 0), 0u) << refused->reply;
    EXPECT_NE(refused->reply.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(body(*refused).find("<p id=\"message\" role=\"alert\">Invalid password</p>"), std::string::npos);
    EXPECT_NE(body(*refused).find("<a href=\"/login.html\">"), std::string::npos);

    auto out = request("/auth/logout", id);
    EXPECT_NE(out->reply.find("Location: https://10.0.0.1/login.html\r\n"), std::string::npos) << out->reply;
    EXPECT_EQ(request("/home.html", id)->reply.find("passed"), std::string::npos);

    accept_ = "application/json";
    EXPECT_EQ(body(*request("/auth/login", "", false, "10.0.0.9", "username=alice&password=bad")),
              "{\"error\":\"Invalid password\"}\r\n");
    slave_.status.store(1);
    auto script = request("/auth/login", "", false, "10.0.0.9", "username=alice&password=pw");
    EXPECT_EQ(body(*script), "{\"redirect\":\"home.html\"}\r\n") << script->reply;
}

// Every refusal is a failure of the client's address: its next login waits 1 s, doubling, while
// other addresses log in at once; a success ends it.
TEST_F(WebSecurity, RefusalsSlowTheNextLoginOfThatAddressOnly) {
    struct Case {
        std::string user;
        std::string password;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"nobody", "x", 1, "User account does not exist"},
        {"Operator", "x", 1, "Default users cannot access web functionality"},
        {"bob", "x", 1, "User does not have web access permission"},
        {"alice", "bad", 0, "Invalid password"},
        {"alice", "x", 3, "User account is disabled"},
        {"alice", "x", 4, "User account has expired"},
        {std::string(21, 'a'), "x", 1, "User account does not exist"},
        {"alice", std::string(21, 'p'), 1, "Invalid password"},
    };
    const u32 waits[] = {0, 1, 2, 4, 8, 16, 32, 60};  // seconds before each of the cases
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        slave_.status.store(c.status);
        const u32 before = tickGet();
        auto wp = request("/auth/login", "", true, "10.0.0.7", "username=" + c.user + "&password=" + c.password);
        EXPECT_NE(body(*wp).find(std::string("{\"error\":\"") + c.error + "\"}"), std::string::npos) << c.user << "\n"
                                                                                                     << wp->reply;
        // A failure of the password check counts from the check's start, a tick or two earlier.
        const u32 took = tickGet() - before + 2;
        EXPECT_GE(took, waits[i] * sysClkRateGet()) << c.user;
        EXPECT_LT(took, (waits[i] + 1) * sysClkRateGet()) << c.user;
        EXPECT_FALSE(wp->held);  // the refusal itself is answered at once
    }
    // Another address is not held by any of it.
    slave_.status.store(1);
    u32 before = tickGet();
    EXPECT_EQ(login("alice", "pw", "10.0.0.8").size(), 16u);
    EXPECT_LT(tickGet() - before, static_cast<u32>(sysClkRateGet()));
    // The failing address waits its minute, then a success ends the slowing.
    before = tickGet();
    EXPECT_EQ(login("alice", "pw").size(), 16u);
    EXPECT_GE(tickGet() - before, static_cast<u32>(59 * sysClkRateGet()));
    before = tickGet();
    EXPECT_EQ(login("alice", "pw").size(), 16u);
    EXPECT_LT(tickGet() - before, static_cast<u32>(sysClkRateGet()));
}

TEST_F(WebSecurity, SessionsExpireOnTicksAndBelongToTheirAddressAndId) {
    const std::string id = login("alice", "pw");
    kernel::clockAdvanceSysTicks(static_cast<u32>(29 * sysClkRateGet()));
    EXPECT_NE(request("/home.html", id)->reply.find("passed"), std::string::npos);  // extends it
    kernel::clockAdvanceSysTicks(static_cast<u32>(29 * sysClkRateGet()));
    EXPECT_NE(request("/home.html", id)->reply.find("passed"), std::string::npos);
    kernel::clockAdvanceSysTicks(static_cast<u32>(31 * sysClkRateGet()));
    EXPECT_NE(request("/api/v1/instruments/1/status", id)->reply.find("You must login to access this page!"),
              std::string::npos);

    const std::string other = login("alice", "pw");
    EXPECT_EQ(request("/home.html", other, true, "10.0.0.8")->reply.find("passed"), std::string::npos);
    // A planted id never becomes the session's: the server makes its own.
    auto planted = request("/auth/login", "00000000deadbeef", true, "10.0.0.9", "username=alice&password=pw");
    EXPECT_NE(planted->sessionCookie.value_or(""), "00000000deadbeef");
    EXPECT_EQ(request("/home.html", "00000000deadbeef", true, "10.0.0.9")->reply.find("passed"), std::string::npos);
    EXPECT_NE(request("/home.html", *planted->sessionCookie, true, "10.0.0.9")->reply.find("passed"),
              std::string::npos);
}

TEST_F(WebSecurity, FourSessionsAtMostAndLogoutFreesOne) {
    setUser(security_table(), 7, "carol", true);
    std::string ids[kWebSessions];
    for (auto& id : ids) id = login("alice", "pw");
    auto fifth = request("/auth/login", "", true, "10.0.0.7", "username=carol&password=pw");
    EXPECT_NE(body(*fifth).find("No more sessions available"), std::string::npos);
    auto out = request("/auth/logout", ids[0]);
    EXPECT_NE(body(*out).find("{\"redirect\":\"login.html\"}"), std::string::npos);
    EXPECT_EQ(request("/home.html", ids[0])->reply.find("passed"), std::string::npos);
    EXPECT_EQ(login("alice", "pw").size(), 16u);
}

// With every session taken, a user's next login replaces that user's oldest session, but only once
// its password has passed; the replaced session's next request is a logged-out one's.
TEST_F(WebSecurity, AFullTableGivesAUsersNextLoginItsOwnOldestSession) {
    std::string ids[kWebSessions];
    for (auto& id : ids) id = login("alice", "pw");
    const auto holds = [this](const std::string& id) {
        return request("/home.html", id)->reply.find("passed") != std::string::npos;
    };
    slave_.status = 0;  // the password check fails
    auto wrong = request("/auth/login", "", true, "10.0.0.8", "username=alice&password=guess");
    EXPECT_NE(body(*wrong).find("Invalid password"), std::string::npos);
    for (const auto& id : ids) EXPECT_TRUE(holds(id));
    slave_.status = 1;
    const std::string next = login("alice", "pw");
    ASSERT_EQ(next.size(), 16u);
    EXPECT_TRUE(holds(next));
    EXPECT_NE(request("/api/v1/instruments/1/status", ids[0])->reply.find("You must login to access this page!"),
              std::string::npos);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(holds(ids[i])) << i;
    // The next ones go in their turn, the oldest left first, wherever it sits in the table.
    const std::string second = login("alice", "pw");
    EXPECT_FALSE(holds(ids[1]));
    EXPECT_TRUE(holds(ids[2]));
    EXPECT_EQ(login("alice", "pw").size(), 16u);
    EXPECT_FALSE(holds(ids[2]));
    EXPECT_TRUE(holds(second));
    EXPECT_TRUE(holds(next));
}

// One replacing login at a time: while one is being checked, the table is full for everybody.
TEST_F(WebSecurity, OneLoginAtATimeMayWaitToReplaceASession) {
    for (std::size_t i = 0; i < kWebSessions; ++i) ASSERT_NE(Web_new_session("10.0.0.7", "alice", "pw"), nullptr);
    WebSession* replacing = Web_new_session("10.0.0.7", "alice", "pw");
    ASSERT_NE(replacing, nullptr);
    EXPECT_EQ(Web_new_session("10.0.0.8", "alice", "pw"), nullptr);
    Web_close_session(replacing);  // its check failed
    EXPECT_NE(Web_new_session("10.0.0.8", "alice", "pw"), nullptr);
}

// A user with Full Configuration takes the oldest session of a user without it, never one of a user
// holding a right the newcomer lacks; the newcomer's own oldest goes first. A user without Full
// Configuration takes nobody else's.
TEST_F(WebSecurity, FullConfigurationTakesTheOldestSessionOfAUserWithFewerRights) {
    UserSecurityTable& t = security_table();
    t.user_count = 10;
    // Web access and the rights given, nothing else.
    const auto web = [&t](u16 u, const char* name, std::initializer_list<UserPermission> given) {
        std::fill(std::begin(t.users[u].permissions), std::end(t.users[u].permissions), u8{0});
        setUser(t, u, name, true);
        for (const UserPermission p : given) t.users[u].permissions[p] = 1;
    };
    web(4, "eng", {ENUM_FullConfiguration, ENUM_Adjust});
    web(6, "sig", {ENUM_Signing});
    web(7, "carol", {ENUM_Adjust});
    web(8, "dave", {});
    web(9, "frank", {ENUM_FullConfiguration});
    const auto holds = [this](const std::string& id) {
        return request("/home.html", id)->reply.find("passed") != std::string::npos;
    };
    const std::string frank = login("frank", "pw");
    const std::string sig = login("sig", "pw");
    const std::string carol[] = {login("carol", "pw"), login("carol", "pw")};

    const std::string eng = login("eng", "pw");
    ASSERT_EQ(eng.size(), 16u);
    EXPECT_TRUE(holds(frank)) << "the oldest, but a user with Full Configuration";
    EXPECT_TRUE(holds(sig)) << "older, but Signing is a right the newcomer lacks";
    EXPECT_FALSE(holds(carol[0]));
    EXPECT_TRUE(holds(carol[1]));

    auto dave = request("/auth/login", "", true, "10.0.0.7", "username=dave&password=pw");
    EXPECT_NE(body(*dave).find("No more sessions available"), std::string::npos);
    for (const std::string& id : {frank, sig, carol[1], eng}) EXPECT_TRUE(holds(id));

    EXPECT_EQ(login("eng", "pw").size(), 16u);
    EXPECT_FALSE(holds(eng));
    for (const std::string& id : {frank, sig, carol[1]}) EXPECT_TRUE(holds(id));
}

// A restart with the same address at the same tick seeds the stack alike: the ids must still differ.
TEST_F(WebSecurity, SessionIdsAreFreshAfterARestartWithTheSameSeed) {
    std::set<std::string> ids;
    for (int start = 0; start < 3; ++start) {
        ipcom_srand(0x2DFD2D88);
        qv_web::reset_sessions();
        const std::string id = login("alice", "pw");
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
