/*
 * Runs the instrument as a child process for the web tests and talks to it from outside, with curl
 * for pages and qmMaster for settings. The constructor does the whole bring-up in order: ports,
 * start, claim and settings, then the console's listening lines; the first step that fails leaves
 * its text in failure_, so check that before anything else. Requests go through curl() to
 * runProgram() and come back as one string, head and body together, which statusLine() and body()
 * take apart.
 */
#include "web_instrument.h"

#include <algorithm>

namespace apptest {

ProgramReply runProgram(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess p(program, args);
    ProgramReply r;
    // Read to the end before waiting: a child with more output than a pipe holds would otherwise
    // block on writing and never exit.
    r.out = p.readAll();
    r.code = p.wait();
    return r;
}

std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sk", "-i", "--max-time", "20"};
    // The caller's arguments come last, so a second --max-time replaces the 20 seconds. The exit
    // code is dropped: a refused connection shows only as an empty reply.
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/usr/bin/curl", all).out;
}

// Without a line end, find gives npos and the whole reply is returned.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

nlohmann::ordered_json body(const std::string& reply) {
    const std::size_t start = reply.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n". With exceptions off, a reply without one parses ""
    // and yields a discarded value instead of throwing.
    return nlohmann::ordered_json::parse(start == std::string::npos ? "" : reply.substr(start + 4), nullptr, false);
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    if (!object.is_object()) return out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

WebInstrument::WebInstrument(const std::string& boardSections)
    : http_(freeLoopbackPort()), https_(freeLoopbackPort()), history_(freeLoopbackPort()) {
    if (http_ == 0 || https_ == 0 || history_ == 0) {
        failure_ = "no free loopback port";
        // q_ is still null here, so instrument() must not be used after this failure.
        return;
    }
    q_ = std::make_unique<RunningInstrument>(ports() + boardSections);
    if (!q_->up()) {
        failure_ = "the instrument did not start: " + q_->startOutput();
        return;
    }
    const std::string port = q_->portText();
    // The claim comes first because the later steps log in with its password.
    const std::vector<std::vector<std::string>> steps = {
        {"claim", port, kWebPassword},
        {"web", port, kWebPassword, "4"},
        {"set", port, kWebPassword, "0xE8000405", "2", "int"},  // configuration mode
        {"set", port, kWebPassword, "0xE4000000", "1", "int"},  // Server Enable
        {"set", port, kWebPassword, "0xE8000405", "0", "int"},
    };
    for (const auto& step : steps) {
        const MasterReply r = qmMaster(step);
        if (r.code != 0) {
            failure_ = step[0] + " " + step.back() + ": " + r.out;
            return;
        }
    }
    // Opened on the first cycle, reopened after the configuration; the console names each port once
    // it listens there.
    for (int opened = 0; opened < 2 && failure_.empty(); ++opened) {
        for (const std::string& line : listeningLines()) {
            if (q_->process().readUntil(line).empty()) {
                const std::string& said = q_->process().unmatched();
                // Keeps the last 2000 characters: of 5000 the text starts at 3000, and min() keeps
                // a shorter one from underflowing.
                failure_ = "the console never said \"" + line + "\"; its last words:\n" +
                           said.substr(said.size() - std::min<std::size_t>(said.size(), 2000));
            }
        }
    }
}

std::vector<std::string> WebInstrument::listeningLines() const {
    // The closing line break keeps port 4433 from matching a line about 44330.
    return {"Web server (HTTP) listening on port " + std::to_string(http_) + "\n",
            "Web server (HTTPS) listening on port " + std::to_string(https_) + "\n"};
}

std::string WebInstrument::ports() const {
    return "http = " + std::to_string(http_) + "\nhttps = " + std::to_string(https_) +
           "\nhistory = " + std::to_string(history_) + "\n";
}

std::string WebInstrument::https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_) + path;
}

std::string WebInstrument::http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
}

std::string WebInstrument::login(const std::string& user, const std::string& password, const std::string& jar) const {
    return curl({"-c", jar, "--data", "username=" + user + "&password=" + password, https("/auth/login")});
}

nlohmann::ordered_json WebInstrument::get(const std::string& jar, const std::string& path) const {
    return body(curl({"-b", jar, https(path)}));
}

void WebInstrument::configure(const std::vector<std::vector<std::string>>& commands) {
    const std::string port = q_->portText();
    ASSERT_EQ(qmMaster({"config", port, kWebPassword, "on"}).code, 0);
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> args = {command.front(), port, kWebPassword};
        // {"settext", "0xE6000100", "Ofen"} becomes settext PORT PASSWORD 0xE6000100 Ofen, so a
        // command must not be empty.
        args.insert(args.end(), command.begin() + 1, command.end());
        const MasterReply reply = qmMaster(args);
        // EXPECT, not ASSERT, so a failed command still lets configuration mode be switched off
        // below.
        EXPECT_EQ(reply.code, 0) << command.front() << " " << command.at(1) << ": " << reply.out;
    }
    ASSERT_EQ(qmMaster({"config", port, kWebPassword, "off"}).code, 0);
    for (const std::string& line : listeningLines()) {
        ASSERT_NE(q_->process().readUntil(line), "") << "reopened after the configuration";
    }
}

std::string WebInstrument::certificate() const { return (q_->state() / "startup" / "certs" / "cacert.pem").string(); }

void WebInstrumentTest::SetUp() {
    // Called here rather than in a constructor, so a derived fixture's boardSections() is the one
    // used.
    web_ = std::make_unique<WebInstrument>(boardSections());
    ASSERT_EQ(web_->failure(), "");
}

}  // namespace apptest
