// The real instrument's web server with curl and openssl: once the Engineer is claimed, the web
// switched on and the Engineer given web access as the PC tool would, plain HTTP leads to the
// HTTPS login page, HTTPS serves the instrument's own certificate, a form login sets the session
// cookie, pages need it, the private keys and escapes out of /startup give no file, and a logout
// ends the session; the JSON API answers the logged-in user with the instrument's own values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/loopback_listener.h"
#include "web_instrument.h"

namespace {

using apptest::curl;
using apptest::kWebPassword;
using apptest::qmMaster;
using apptest::readFile;
using apptest::runProgram;
using apptest::statusLine;

class WebProcess : public apptest::WebInstrumentTest {
protected:
    // openssl s_client with its input closed, so it ends after the handshake.
    apptest::ProgramReply sClient(const std::string& options) {
        return runProgram("/bin/sh",
                          {"-c", "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(web().httpsPort()) +
                                     " " + options + " -showcerts </dev/null 2>&1"});
    }
};

TEST_F(WebProcess, PlainHttpLeadsToTheSecureLoginPage) {
    const std::string plain = curl({web().http("/home.html")});
    EXPECT_EQ(statusLine(plain), "HTTP/1.0 302 Redirect");
    EXPECT_NE(plain.find("Location: " + https("/login.html") + "\r\n"), std::string::npos) << plain;
    // A plain login checks nothing: it is sent to HTTPS as well.
    const std::string plainLogin = curl({"--data", "username=Engineer&password=secret42", web().http("/auth/login")});
    EXPECT_EQ(statusLine(plainLogin), "HTTP/1.0 302 Redirect");
    EXPECT_EQ(plainLogin.find("Set-Cookie: session=0"), std::string::npos);
    const std::string page = curl({https("/login.html")});
    EXPECT_EQ(statusLine(page), "HTTP/1.0 200 OK");
    EXPECT_NE(page.find("X-Frame-Options: DENY\r\n"), std::string::npos);
    EXPECT_NE(page.find("action=\"/auth/login\""), std::string::npos);
}

TEST_F(WebProcess, TheServedCertificateIsTheInstrumentsOwn) {
    const apptest::ProgramReply served = sClient("-tls1_2");
    const std::string own = readFile(q().state() / "startup" / "certs" / "cacert.pem");
    ASSERT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(served.out.find(own.substr(0, own.size() - 1)), std::string::npos) << served.out;
    const apptest::ProgramReply fields = runProgram(
        "/usr/bin/openssl",
        {"x509", "-in", (q().state() / "startup/certs/cacert.pem").string(), "-noout", "-serial", "-subject", "-text"});
    EXPECT_NE(fields.out.find("serial=4050"), std::string::npos) << fields.out;  // MAC ...:40:50
    EXPECT_NE(fields.out.find("O = Holmbrake Electric"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("prime256v1"), std::string::npos) << fields.out;
    const apptest::ProgramReply old = sClient("-tls1_1 -cipher DEFAULT:@SECLEVEL=0");
    EXPECT_NE(old.code, 0) << old.out;
}

// The IPv4 addresses of the host's interfaces that are up: the listeners, bound to them all, serve them.
std::vector<std::string> hostAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

// The instrument's certificate names it as clients reach it, so trusting that certificate alone
// (curl without -k) is enough for 127.0.0.1, localhost, its network address and its DNS-SD host
// name; another name is refused (curl's 60, the peer not verified). It names every address of the
// host too (reached there from a namespace of its own: WebCertificateNames).
TEST_F(WebProcess, TrustingTheCertificateIsEnoughForTheInstrumentsNames) {
    const std::string port = std::to_string(web().httpsPort());
    const std::string ca = (q().state() / "startup" / "certs" / "cacert.pem").string();
    const std::string names =
        runProgram("/usr/bin/openssl", {"x509", "-in", ca, "-noout", "-ext", "subjectAltName"}).out;
    EXPECT_NE(names.find("DNS:localhost, IP Address:127.0.0.1, "), std::string::npos) << names;
    EXPECT_NE(names.find(", DNS:fenlodax-50.local"), std::string::npos) << names;
    std::vector<std::string> named = hostAddresses();
    named.push_back("192.168.111.222");  // the IP Address setting
    for (const std::string& address : named) {
        EXPECT_NE(names.find("IP Address:" + address + ","), std::string::npos) << address << " in " << names;
    }
    struct Case {
        std::string host;
        std::vector<std::string> reach;  // how curl reaches the name on loopback
        int code;
    };
    const Case cases[] = {
        {"127.0.0.1", {}, 0},
        {"localhost", {}, 0},
        {"192.168.111.222", {"--connect-to", "192.168.111.222:" + port + ":127.0.0.1:" + port}, 0},
        {"fenlodax-50.local", {"--resolve", "fenlodax-50.local:" + port + ":127.0.0.1"}, 0},
        {"other.example", {"--resolve", "other.example:" + port + ":127.0.0.1"}, 60},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-s",         "-o", "/dev/null", "-w", "%{http_code}",
                                         "--max-time", "20", "--cacert",  ca};
        args.insert(args.end(), c.reach.begin(), c.reach.end());
        args.push_back("https://" + c.host + ":" + port + "/login.html");
        const apptest::ProgramReply r = runProgram("/usr/bin/curl", args);
        EXPECT_EQ(r.code, c.code) << c.host << ": " << r.out;
        if (c.code == 0) EXPECT_EQ(r.out, "200") << c.host;
    }
}

// A certificate made before the instrument named itself in it is made anew when the web server
// next opens, with the same serial; trusting the new one is then enough by name.
TEST_F(WebProcess, ACertificateWithoutNamesIsMadeAnew) {
    ASSERT_EQ(q().stop(SIGTERM), 0);
    const auto certs = q().state() / "startup" / "certs";
    const apptest::ProgramReply made = runProgram(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                             "-keyout", (certs / "old.key").string(), "-out", (certs / "cacert.pem").string(), "-days",
                             "30", "-subj", "/C=GB/O=Holmbrake Electric", "-set_serial", "16464"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string old = readFile(certs / "cacert.pem");
    {
        std::ofstream server(certs / "server.pem", std::ios::binary | std::ios::trunc);
        server << readFile(certs / "old.key") << old;
    }
    ASSERT_TRUE(q().restart());
    EXPECT_NE(q().process().readUntil("WEB - the certificate does not name the instrument as it is now: made anew\n"),
              "")
        << q().process().unmatched();
    const std::string listening = "Web server (HTTPS) listening on port " + std::to_string(web().httpsPort()) + "\n";
    ASSERT_NE(q().process().readUntil(listening), "") << q().process().unmatched();
    const std::string ca = (certs / "cacert.pem").string();
    EXPECT_NE(readFile(certs / "cacert.pem"), old);
    EXPECT_NE(runProgram("/usr/bin/openssl", {"x509", "-in", ca, "-noout", "-serial"}).out.find("serial=4050"),
              std::string::npos);
    const apptest::ProgramReply r =
        runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--cacert", ca,
                                     "https://localhost:" + std::to_string(web().httpsPort()) + "/login.html"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "200");
}

// Connections a browser keeps open (TLS done, no request yet) when the instrument stops end with it:
// a clean stop, and nothing the sanitizers report (the stop's report fails the test).
TEST_F(WebProcess, TlsConnectionsOpenAtTheStopEndWithIt) {
    std::vector<std::unique_ptr<apptest::ChildProcess>> clients;
    for (int i = 0; i < 2; ++i) {
        // Its input is a pipe the test holds, so it stays connected.
        clients.push_back(std::make_unique<apptest::ChildProcess>(
            "/usr/bin/openssl",
            std::vector<std::string>{"s_client", "-connect", "127.0.0.1:" + std::to_string(web().httpsPort())}));
        ASSERT_NE(clients.back()->readUntil("Verify return code"), "") << clients.back()->unmatched();
    }
    EXPECT_EQ(q().stop(SIGTERM), 0);
}

// A port another program holds is named on the console, plain HTTP is served meanwhile, and HTTPS
// follows within seconds once the port is free.
TEST_F(WebProcess, AnHttpsPortHeldElsewhereIsNamedAndTakenOnceFree) {
    ASSERT_EQ(q().stop(SIGTERM), 0);
    auto port = static_cast<std::uint16_t>(web().httpsPort());
    const int holder = testsupport::listenOnLoopback(&port, 1);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(q().restart());
    const std::string held = "WEB - HTTPS not served: cannot listen on port " + std::to_string(port) + "\n";
    EXPECT_NE(q().process().readUntil(held), "") << q().process().unmatched();
    EXPECT_EQ(statusLine(curl({web().http("/home.html")})), "HTTP/1.0 302 Redirect");
    close(holder);
    const std::string listening = "Web server (HTTPS) listening on port " + std::to_string(port) + "\n";
    EXPECT_NE(q().process().readUntil(listening), "") << q().process().unmatched();
    EXPECT_EQ(statusLine(curl({https("/login.html")})), "HTTP/1.0 200 OK");
}

TEST_F(WebProcess, LoginSessionFilesAndLogout) {
    testsupport::TempDir tmp;
    const std::string jar = (tmp.path() / "jar").string();
    const std::string wrong = login("Engineer", "nope", jar);
    EXPECT_NE(wrong.find("{\"error\":\"Invalid password\"}"), std::string::npos) << wrong;
    EXPECT_NE(login("Operator", "x", jar).find("Default users cannot access web functionality"), std::string::npos);

    const std::string ok = login("Engineer", kWebPassword, jar);
    EXPECT_NE(ok.find("{\"redirect\":\"home.html\"}"), std::string::npos) << ok;
    const std::size_t cookie = ok.find("Set-Cookie: session=");
    ASSERT_NE(cookie, std::string::npos);
    EXPECT_EQ(ok.find_first_not_of("0123456789abcdef", cookie + 20), cookie + 36) << ok;
    EXPECT_NE(ok.find("; HttpOnly; Secure; SameSite=Strict\r\n"), std::string::npos);

    EXPECT_EQ(statusLine(curl({"-b", jar, https("/home.html")})), "HTTP/1.0 200 OK");
    EXPECT_EQ(statusLine(curl({https("/home.html")})), "HTTP/1.0 302 Redirect");  // no cookie

    // The keys beside the pages and every way out of /startup give no file, with or without a session.
    const char* escapes[] = {"/certs/server.pem", "/certs/server.pem?a.css", "/CERTS/server.pem",
                             "/../system/x",      "/%2e%2e/system/x",        "/a/..%2f..%2fsystem",
                             "/..%5csystem",      "/login.html%00.css",      "/certs%2fserver.pem"};
    for (const char* path : escapes) {
        for (bool withCookie : {false, true}) {
            std::vector<std::string> args = {"--path-as-is", https(path)};
            if (withCookie) args.insert(args.begin(), {"-b", jar});
            const std::string reply = curl(args);
            EXPECT_EQ(reply.find("PRIVATE KEY"), std::string::npos) << path;
            EXPECT_EQ(statusLine(reply).find(" 200 "), std::string::npos) << path << "\n" << reply;
        }
    }

    const std::string out = curl({"-b", jar, https("/auth/logout")});
    EXPECT_NE(out.find("{\"redirect\":\"login.html\"}"), std::string::npos) << out;
    EXPECT_EQ(statusLine(curl({"-b", jar, https("/home.html")})), "HTTP/1.0 302 Redirect");
}

// Heads a proxy in front of the instrument could frame otherwise are refused with 400 and the
// connection closed: a blank before a field's colon, lengths that differ, a length beside
// Transfer-Encoding. curl sends the headers as given.
TEST_F(WebProcess, HeadsAProxyCouldFrameOtherwiseAreRefused) {
    const std::vector<std::vector<std::string>> heads = {
        {"-H", "Transfer-Encoding : chunked"},
        {"-H", "Content-Length: 28", "-H", "Content-Length: 30"},  // the body's is the first
        {"-H", "Transfer-Encoding: chunked", "-H", "Content-Length: 3"},
    };
    for (const auto& head : heads) {
        std::vector<std::string> args = {"--data", "username=Engineer&password=x"};
        args.insert(args.end(), head.begin(), head.end());
        args.push_back(https("/auth/login"));
        const std::string reply = curl(args);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Page not found") << head[1] << "\n" << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << head[1];
    }
}

// A user who holds nothing but web access fills every session: the Engineer still logs in, taking
// that user's oldest session, whose next request is a logged-out one; the user's own next login
// takes the user's oldest left; another low-rights user is told no session is free.
TEST_F(WebProcess, ALowRightsUserHoldingEverySessionGivesWay) {
    const std::string port = q().portText();
    ASSERT_EQ(qmMaster({"webuser", port, kWebPassword, "5", "Fred", "fred5"}).code, 0);
    ASSERT_EQ(qmMaster({"webuser", port, kWebPassword, "6", "Mallory", "mall6"}).code, 0);
    testsupport::TempDir tmp;
    const auto jar = [&tmp](int n) { return (tmp.path() / ("jar" + std::to_string(n))).string(); };
    const auto loggedIn = [&](int n) {
        const std::string reply = curl({"-b", jar(n), https("/api/v1/instruments/1/status")});
        return reply.find("You must login to access this page!") == std::string::npos;
    };
    for (int n = 0; n < 4; ++n) ASSERT_NE(login("Fred", "fred5", jar(n)).find("home.html"), std::string::npos) << n;
    EXPECT_NE(login("Mallory", "mall6", jar(9)).find("No more sessions available"), std::string::npos);

    EXPECT_NE(login("Engineer", kWebPassword, jar(4)).find("home.html"), std::string::npos);
    EXPECT_FALSE(loggedIn(0));
    for (int n : {1, 2, 3, 4}) EXPECT_TRUE(loggedIn(n)) << n;

    EXPECT_NE(login("Fred", "fred5", jar(5)).find("home.html"), std::string::npos);
    EXPECT_FALSE(loggedIn(1));
    for (int n : {2, 3, 4, 5}) EXPECT_TRUE(loggedIn(n)) << n;
}

// A Modbus connection from this program (127.0.0.1, as the instrument's own bridges) that the
// instrument serves: it answers a read of one register. -1 when refused.
int servedModbusConnection(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const unsigned char read[] = {0, 1, 0, 0, 0, 6, 255, 3, 0x10, 0x68, 0, 1};
    unsigned char reply[16];
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, read, sizeof read, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof read) &&
        recv(s, reply, sizeof reply, 0) > 0) {
        return s;
    }
    close(s);
    return -1;
}

// A program on the host holding every Modbus connection the instrument gives it keeps no web login
// out: the slots of the web sessions' own connections are not the loopback address's.
TEST_F(WebProcess, AProgramHoldingModbusConnectionsKeepsNoWebLoginOut) {
    std::vector<int> held;
    for (int n = 0; n < 6; ++n) {
        if (const int s = servedModbusConnection(q().port()); s >= 0) held.push_back(s);
    }
    EXPECT_GE(held.size(), 4u) << "the program holds the slots of peers on the network";
    testsupport::TempDir tmp;
    const std::string jar = (tmp.path() / "jar").string();
    EXPECT_NE(login("Engineer", kWebPassword, jar).find("home.html"), std::string::npos);
    EXPECT_EQ(curl({"-b", jar, https("/api/v1/instruments/1/status")}).find("You must login"), std::string::npos);
    for (const int s : held) close(s);
}

// A user who holds nothing but web access, logged in: no spelling of the key's path reaches it. The
// same spellings of a page that may be served do reach it, so each refusal is the path's alone.
TEST_F(WebProcess, NoSpellingOfTheKeyPathServesItToALoggedInUser) {
    ASSERT_EQ(qmMaster({"webuser", q().portText(), kWebPassword, "5", "Viewer", "view123"}).code, 0);
    testsupport::TempDir tmp;
    const std::string jar = (tmp.path() / "jar").string();
    ASSERT_NE(login("Viewer", "view123", jar).find("{\"redirect\":\"home.html\"}"), std::string::npos);
    const std::string key = readFile(q().state() / "startup" / "certs" / "server.pem");
    ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
    // Each spelling with "%s" standing for the folder; the page "home.html" stands in for the key.
    const char* spellings[] = {
        "/%s/%f",         "//%s/%f",       "/./%s/%f",         "/%2e/%s/%f",     "/.//%s/%f",
        "/./%s/./%f",     "//%s/%f?a.css", "///%s//%f",        "/%s/%f/",        "/%s//%f",
        "/%2E/%s/%2e/%f", "/%2e%2f%s/%f",  "/%s%2f%f",         "/%63erts/%f",    "/%s/%73erver.pem",
        "/x/../%s/%f",    "/%s/x/../%f",   "/%s/%2e%2e/%s/%f", "/%s/./%f?x=1#a", "/user/%s/%f",
    };
    const auto spell = [](std::string text, const std::string& folder, const std::string& file) {
        for (std::size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, folder);
        for (std::size_t at; (at = text.find("%f")) != std::string::npos;) text.replace(at, 2, file);
        return text;
    };
    for (const char* spelling : spellings) {
        for (const char* folder : {"certs", "CERTS", "Certs"}) {
            const std::string path = spell(spelling, folder, "server.pem");
            const std::string reply = curl({"-b", jar, "--path-as-is", https(path)});
            EXPECT_EQ(reply.find("PRIVATE KEY"), std::string::npos) << path;
            EXPECT_EQ(reply.find("BEGIN"), std::string::npos) << path;
            EXPECT_EQ(statusLine(reply).find(" 200 "), std::string::npos) << path << "\n" << statusLine(reply);
        }
    }
    // The control: folded the same way, the page's spellings are served (a spelling the kit refuses
    // whole, such as an escaped '/' or "..", is refused for the page too).
    EXPECT_EQ(statusLine(curl({"-b", jar, "--path-as-is", https("//./home.html")})), "HTTP/1.0 200 OK");
    EXPECT_EQ(statusLine(curl({"-b", jar, "--path-as-is", https("/%2e//%68ome.html?a.css")})), "HTTP/1.0 200 OK");
}

// A browser posting the login form without its script (it asks for a page) is led to the home page
// with the session's cookie, and a refusal is a page with its text. No answer that carries the
// session's cookie or its user's data may be stored by the browser; the pages carry neither and
// are kept for a year.
TEST_F(WebProcess, AFormPostLogsInByRedirectAndNoAnswerWithSessionDataIsStored) {
    testsupport::TempDir tmp;
    const std::string jar = (tmp.path() / "jar").string();
    const std::string page = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    const std::string refused = curl({"-H", page, "--data", "username=Engineer&password=nope", https("/auth/login")});
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 200 Data follows");
    EXPECT_NE(refused.find("Content-Type: text/html\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find(">Invalid password</p>"), std::string::npos) << refused;
    const std::string credentials = std::string("username=Engineer&password=") + kWebPassword;
    const std::string in = curl({"-c", jar, "-H", page, "--data", credentials, https("/auth/login")});
    EXPECT_EQ(statusLine(in), "HTTP/1.0 302 Redirect");
    EXPECT_NE(in.find("Location: " + https("/home.html") + "\r\n"), std::string::npos) << in;
    EXPECT_NE(in.find("Set-Cookie: session="), std::string::npos);
    const std::string home = curl({"-b", jar, https("/home.html")});
    EXPECT_EQ(statusLine(home), "HTTP/1.0 200 OK");
    for (const char* link : {"href=\"trend.html\"", "href=\"messages.html\"", "href=\"signing.html\""})
        EXPECT_NE(home.find(link), std::string::npos) << link;

    struct Answer {
        const char* what;
        std::string reply;
        bool sessionData;
    };
    const Answer answers[] = {
        {"refused form post", refused, true},
        {"form login", in, true},
        {"script login", login("Engineer", kWebPassword, (tmp.path() / "second").string()), true},
        {"status", curl({"-b", jar, https("/api/v1/instruments/1/status")}), true},
        {"live values", curl({"-b", jar, https("/api/v1/instruments/1/rtgroups?group=0")}), true},
        {"no session", curl({https("/api/v1/instruments/1/status")}), true},
        {"home page", home, false},
        {"login page", curl({https("/login.html")}), false},
        {"script", curl({https("/script.js")}), false},
    };
    for (const Answer& a : answers) {
        const std::string head = a.reply.substr(0, a.reply.find("\r\n\r\n"));
        if (a.sessionData) {
            EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << a.what << "\n" << head;
        } else {
            EXPECT_NE(head.find("\r\nCache-control: max-age=31536000"), std::string::npos) << a.what << "\n" << head;
            EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << a.what << "\n" << head;
        }
    }

    const std::string out = curl({"-b", jar, "-H", page, "-X", "POST", https("/auth/logout")});
    EXPECT_NE(out.find("Location: " + https("/login.html") + "\r\n"), std::string::npos) << out;
    EXPECT_NE(curl({"-b", jar, https("/api/v1/instruments/1/status")}).find("You must login to access this page!"),
              std::string::npos);
}

TEST_F(WebProcess, JsonApiShowsTheInstrumentLive) {
    const std::string port = q().portText();
    configure({{"set", "0xE700020C", "8449", "int"},  // Point1: virtual channel 1
               {"settext", "0xE6000100", "Ofen"}});
    testsupport::TempDir tmp;
    const std::string jar = (tmp.path() / "jar").string();
    const std::string loggedIn = login("Engineer", kWebPassword, jar);
    ASSERT_NE(loggedIn.find("home.html"), std::string::npos) << loggedIn;
    const auto get = [&](const std::string& path) { return web().get(jar, path); };

    const nlohmann::ordered_json api = get("/api");
    EXPECT_EQ(api.dump().substr(0, 24), R"({"api":1,"inst_status":{)") << api.dump();
    EXPECT_EQ(api["inst_status"]["username"], "Engineer");
    EXPECT_EQ(get("/api/v1/instruments/7")["info"].size(), 8u);  // any instrument number answers

    const nlohmann::ordered_json live = get("/api/v1/instruments/1/rtgroups?group=0");
    ASSERT_EQ(live["desc"].size(), 1u) << live.dump();
    EXPECT_EQ(live["desc"][0], "Ofen");
    const apptest::MasterReply pv = qmMaster({"get", port, kWebPassword, "0xE6000103", "float"});
    ASSERT_EQ(pv.code, 0);
    // The channel's value as the master reads it (null in JSON when it is no number).
    const float master = std::stof(pv.out);
    if (std::isnan(master)) {
        EXPECT_TRUE(live["pv"][0].is_null()) << live.dump();
    } else {
        EXPECT_FLOAT_EQ(live["pv"][0].get<float>(), master) << pv.out;
    }

    const nlohmann::ordered_json note =
        get("/api/v1/instruments/1/groups/notes?group=0&send=Ofen%202%3A%2080%20%C2%B0C");
    EXPECT_FALSE(note.contains("error")) << note.dump();
    EXPECT_EQ(get("/api/v1/instruments/1/archivestart?dest=0")["error"], "Invalid archive type");
    EXPECT_EQ(get("/api/v1/instruments/1/groups/alarmack?id=-436141309")["error"], "Invalid parameters");
    EXPECT_EQ(get("/api/v1/instruments/1/groups")["groups"].size(), 30u);
}

}  // namespace
