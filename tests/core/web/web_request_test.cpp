// The web's request plumbing: the session cookie, header lines, the response head every JSON
// reply and redirect uses, the redirect to HTTPS, the query helpers, and the file handler over
// /startup of a test board.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "qv_web/web_query.h"
#include "qv_web/web_request.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "web/request_head.h"

namespace {

TEST(WebCookie, TheSessionPairIsFoundByItsExactName) {
    struct Case {
        const char* cookie;
        const char* value;
    };
    const Case cases[] = {
        {"session=abc", "abc"},
        {"sessionid=x; session=def", "def"},
        {"a=1;session=ghi; b=2", "ghi"},
        {"mysession=zzz", "?"},
        {"session=a b", "a"},
        {"other=1", "?"},
        {"", "?"},
        {"session=", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(websGetCookieVar(c.cookie, "session"), c.value) << c.cookie;
    EXPECT_EQ(websGetCookieVar("session=" + std::string(200, 'x'), "session"), std::string(kCookieValueMax, 'x'));
}

websRec parsed(const std::string& headers) {
    websRec wp;
    wp.headers = headers;
    websParseRequestHeaders(&wp);
    return wp;
}

TEST(WebHeaders, LinesFillTheRequest) {
    const websRec wp = parsed(
        "Host: 10.0.0.5:8080\r\nUser-Agent: test/1\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nCookie: x=1; session=0123456789abcdef\r\n"
        "Authorization: Basic dXNlcjpwYXNz\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT; length=3\r\n\r\n");
    EXPECT_EQ(wp.vars.at("HTTP_HOST"), "10.0.0.5:8080");
    EXPECT_EQ(wp.vars.at("HTTP_USER_AGENT"), "test/1");
    EXPECT_EQ(wp.userAgent, "test/1");
    EXPECT_NE(wp.flags & WEBS_KEEP_ALIVE, 0u);
    EXPECT_EQ(wp.clen, 12);
    EXPECT_EQ(wp.vars.at("CONTENT_TYPE"), "application/x-www-form-urlencoded");
    EXPECT_EQ(wp.sessionCookie.value_or(""), "0123456789abcdef");
    EXPECT_EQ(wp.userName, "user");
    EXPECT_EQ(wp.password, "pass");
    EXPECT_NE(wp.flags & WEBS_IF_MODIFIED, 0u);
    EXPECT_EQ(wp.since, 784111777);

    const websRec none = parsed("Host: h\r\n\r\n");
    EXPECT_FALSE(none.sessionCookie.has_value());
    EXPECT_EQ(none.flags & (WEBS_KEEP_ALIVE | WEBS_COOKIE | WEBS_CLEN), 0u);
    // A length that is no number is refused by the kit rather than read as 0.
    for (const char* bad :
         {"Content-Length: -5\r\n", "Content-Length: 12x\r\n", "Content-Length: 99999999999999999999\r\n"})
        EXPECT_EQ(parsed(bad).clen, -1) << bad;
    EXPECT_EQ(parsed("Content-Length: 0\r\n").clen, 0);
}

TEST(WebResponse, HeadBodyAndCookie) {
    websRec json;
    websResponse(&json, 200, "{\"a\":1}", nullptr, WEB_JSON);
    EXPECT_EQ(json.reply.rfind("HTTP/1.1 200 Data follows\r\nServer: GoAhead-Webs\r\n", 0), 0u) << json.reply;
    EXPECT_NE(json.reply.find("Connection: close\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"
                              "Content-Type: application/json\r\nContent-Length: 9\r\n"),
              std::string::npos)
        << json.reply;
    EXPECT_NE(json.reply.find("Set-Cookie: session=(null); path=/; max-age=3600; HttpOnly; SameSite=Strict\r\n\r\n"
                              "{\"a\":1}\r\n"),
              std::string::npos)
        << json.reply;
    EXPECT_TRUE(json.done);

    websRec secure;
    secure.flags = WEBS_SECURE | WEBS_KEEP_ALIVE;
    secure.sessionCookie = "00000000000000ab";
    websResponse(&secure, 302, "", "/x", WEB_HTML);
    EXPECT_EQ(secure.reply.rfind("HTTP/1.0 302 Redirect\r\n", 0), 0u);
    EXPECT_NE(secure.reply.find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_NE(secure.reply.find("Content-Length: 0\r\nLocation: /x\r\n"), std::string::npos);
    EXPECT_NE(secure.reply.find("session=00000000000000ab; path=/; max-age=3600; HttpOnly; Secure; SameSite=Strict"),
              std::string::npos);
}

TEST(WebResponse, RedirectToSecureNamesTheHostOnTheHttpsPort) {
    struct Case {
        const char* host;  // nullptr: no Host header
        int httpsPort;
        const char* location;
    };
    const Case cases[] = {
        {"10.0.0.5", 443, "https://10.0.0.5/login.html"},
        {"10.0.0.5:8080", 443, "https://10.0.0.5/login.html"},
        {"box.local:80", 8443, "https://box.local:8443/login.html"},
        {"[fe80::1]:80", 443, "https://[fe80::1]/login.html"},
        {nullptr, 443, "https://192.168.1.9/login.html"},
        {"evil.example/\r\nX: y", 443, "https://192.168.1.9/login.html"},
    };
    for (const Case& c : cases) {
        qv_web::set_https_port(c.httpsPort);
        websRec wp;
        wp.localAddr = "192.168.1.9";
        wp.localPort = 80;
        if (c.host != nullptr) wp.vars["HTTP_HOST"] = c.host;
        websRedirectToSecure(&wp, "/login.html");
        EXPECT_NE(wp.reply.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos)
            << (c.host ? c.host : "(none)") << "\n"
            << wp.reply;
        EXPECT_NE(wp.reply.find("This web server does not allow unsecure connections."), std::string::npos);
    }
    qv_web::set_https_port(443);
}

TEST(WebResponse, RedirectMakesALocalPathWholeOnTheRequestsHost) {
    struct Case {
        const char* url;
        bool secure;
        const char* location;
    };
    const Case cases[] = {
        {"/home.html", false, "http://10.0.0.5/home.html"},
        {"/home.html", true, "https://10.0.0.5/home.html"},
        {"home.html", false, "http://10.0.0.5/home.html"},
        {"", true, "https://10.0.0.5/"},
        {nullptr, false, "http://10.0.0.5/"},
        {"https://box.local/a.html", false, "https://box.local/a.html"},
    };
    for (const Case& c : cases) {
        websRec wp;
        wp.localAddr = "192.168.1.9";
        wp.vars["HTTP_HOST"] = "10.0.0.5";
        if (c.secure) wp.flags |= WEBS_SECURE;
        websRedirect(&wp, c.url);
        EXPECT_NE(wp.reply.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos)
            << (c.url ? c.url : "(null)") << "\n"
            << wp.reply;
    }
}

TEST(WebRequestQuery, ValuesCountOnlyAfterQuestionMarkOrAmpersand) {
    struct Case {
        const char* url;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"/api?group=3", "group", "3"}, {"/api?subgroup=9&group=4", "group", "4"},  {"/api?a=1&group", "group", ""},
        {"group=1", "group", ""},       {"/api?x=1&group=5&group=6", "group", "5"}, {"/api?username=bob", "user", ""},
    };
    for (const Case& c : cases) {
        char out[51];
        Web_parse_url_as_str(c.url, c.name, out, sizeof out);
        EXPECT_STREQ(out, c.value) << c.url;
    }
    char small[4];
    Web_parse_url_as_str("/a?n=abcdef", "n", small, sizeof small);
    EXPECT_STREQ(small, "abc");
}

TEST(WebRequestQuery, UnescapeDecodesOrFails) {
    struct Case {
        const char* in;
        int result;
        const char* out;
    };
    const Case cases[] = {
        {"%41b", 1, "Ab"},
        {"a+b", 1, "a+b"},
        {"%4a%4A", 1, "JJ"},
        {"%4", 0, ""},
        {"x%4g", 0, "x"},
        {"%", 0, ""},
        {"abcdefghij", 0, "abcdefghi"},
        {"abcdefgh", 1, "abcdefgh"},
    };
    for (const Case& c : cases) {
        char out[10];
        EXPECT_EQ(Web_unescape_uri_string(out, sizeof out, c.in), c.result) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

class WebFiles : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        std::filesystem::create_directories(dir_.path() / "startup" / "certs");
        std::filesystem::create_directories(dir_.path() / "startup" / "sub");
        std::ofstream(dir_.path() / "startup" / "page.html") << "<p>hello</p>";
        std::ofstream(dir_.path() / "startup" / "certs" / "server.pem") << "PRIVATE KEY";
        std::ofstream(dir_.path() / "system" / "secret.txt") << "SYSTEM";
        websSetDefaultDir("/startup");
        websSetDefaultPage("home.html");
    }
    websRec get(const std::string& path, u32 flags = 0) {
        websRec wp;
        wp.path = path;
        wp.url = path;
        wp.flags = flags;
        websDefaultHandler(&wp, "/", "", 0, path.c_str(), path.c_str(), "");
        return wp;
    }
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

TEST_F(WebFiles, PagesAreServedWithTheirHead) {
    const websRec wp = get("/page.html");
    EXPECT_EQ(wp.code, 200);
    EXPECT_EQ(wp.reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(wp.reply.find("X-Frame-Options: DENY\r\nServer: GoAhead-Webs\r\n"), std::string::npos);
    EXPECT_NE(wp.reply.find("Content-length: 12\r\nContent-type: text/html\r\n"), std::string::npos) << wp.reply;
    EXPECT_NE(wp.reply.find("Cache-control: max-age=31536000\r\n\r\n<p>hello</p>"), std::string::npos) << wp.reply;
    websRec cached;
    cached.path = "/page.html";
    cached.flags = WEBS_IF_MODIFIED;
    cached.since = 0xFFFFFFF0u;
    websDefaultHandler(&cached, "/", "", 0, "/page.html", "/page.html", "");
    EXPECT_EQ(cached.code, 304);
    EXPECT_EQ(cached.reply.find("hello"), std::string::npos);
    EXPECT_NE(cached.reply.find("Cache-control: max-age=31536000"), std::string::npos);
    const websRec dir = get("/sub/");
    EXPECT_NE(dir.reply.find("Location: "), std::string::npos);
    EXPECT_NE(dir.reply.find("/sub/home.html"), std::string::npos) << dir.reply;
}

TEST_F(WebFiles, KeysAndPathsOutOfStartupGiveNoFile) {
    struct Case {
        const char* path;
        int code;
    };
    const Case cases[] = {
        {"/certs/server.pem", 404}, {"/Certs/server.pem", 404},       {"/certs", 404},
        {"/missing.html", 404},     {"/../system/secret.txt", 500},   {"/%2e%2e/system/secret.txt", 500},
        {"/a%2f..%2fsystem", 500},  {"/..\\system\\secret.txt", 500}, {"/page.html%00.css", 500},
    };
    for (const Case& c : cases) {
        const websRec wp = get(c.path);
        EXPECT_EQ(wp.code, c.code) << c.path;
        EXPECT_EQ(wp.reply.find("PRIVATE"), std::string::npos) << c.path;
        EXPECT_EQ(wp.reply.find("SYSTEM"), std::string::npos) << c.path;
        EXPECT_EQ(wp.reply.find(c.path), std::string::npos) << c.path;  // errors never echo the URL
    }
    // The security handler's answers are not answered twice.
    const websRec login = get("/auth/login");
    EXPECT_TRUE(login.reply.empty());
}

// Requests as the kit reads them off the wire: every spelling of the key's path is refused, while
// the same spelling of a page is served, so each refusal is the path's and not the spelling's.
TEST_F(WebFiles, EverySpellingOfTheKeyPathIsRefused) {
    websUrlHandlerDefine("/", nullptr, 0, websDefaultHandler, 0);
    const auto sent = [](const std::string& target) {
        auto wp = std::make_unique<websRec>();
        EXPECT_TRUE(web::parseRequestHead("GET " + target + " HTTP/1.1\r\n\r\n", *wp)) << target;
        websUrlHandlerRequest(wp.get());
        return wp;
    };
    const auto spell = [](std::string text, const std::string& folder, const std::string& file) {
        for (std::size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, folder);
        for (std::size_t at; (at = text.find("%f")) != std::string::npos;) text.replace(at, 2, file);
        return text;
    };
    // Spellings that fold: the key's are refused by name (404); the page's are served when the
    // spelling names the page at all.
    struct Spelling {
        const char* text;
        bool page;
    };
    const Spelling folding[] = {
        {"/%s/%f", true},       {"//%s/%f", true},           {"/./%s/%f", true},      {"/%2e/%s/%f", true},
        {"/.//%s/%f", true},    {"/./%s/./%f", true},        {"//%s/%f?a.css", true}, {"///%s//%f", true},
        {"/%s/%f/", true},      {"/%2E/%s/%2e/%f", true},    {"/%s/./%f?x=1", true},  {"//%s//%f?/x.css", true},
        {"/%63erts/%f", false}, {"/%s/%73erver.pem", false}, {"/%s/%f%20", false},
    };
    std::filesystem::copy_file(dir_.path() / "startup" / "page.html", dir_.path() / "startup" / "sub" / "page.html");
    for (const Spelling& spelling : folding) {
        for (const char* folder : {"certs", "CERTS", "cErTs"}) {
            const std::string key = spell(spelling.text, folder, "server.pem");
            const auto wp = sent(key);
            EXPECT_EQ(wp->reply.find("PRIVATE"), std::string::npos) << key;
            EXPECT_EQ(wp->code, 404) << key;
        }
        const std::string page = spell(spelling.text, "sub", "page.html");
        if (spelling.page) EXPECT_EQ(sent(page)->code, 200) << page;
    }
    // Spellings that do not fold are refused whole, before any handler.
    const char* refused[] = {"/x/../%s/%f", "/%s/x/../%f", "/%s/%2e%2e/%s/%f", "/%s%2f%f",
                             "/%s\\%f",     "/%s/%f%00",   "/%s/%f%",          "/%2e%2e/startup/%s/%f"};
    for (const char* spelling : refused) {
        const std::string key = spell(spelling, "certs", "server.pem");
        const auto wp = sent(key);
        EXPECT_EQ(wp->code, 500) << key;
        EXPECT_EQ(wp->reply.find("PRIVATE"), std::string::npos) << key;
    }
    websCloseServer();
}

}  // namespace
