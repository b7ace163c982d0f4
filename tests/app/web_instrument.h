#pragma once
// The real instrument with its web server on, reached with curl, for the web's end to end tests
// and those against real web peers (a browser, load scripts, testssl): free loopback ports for
// HTTP, HTTPS and the history server, the Engineer (password kWebPassword) claimed and given web
// access as the PC tool would, and the server switched on.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace apptest {

inline constexpr const char* kWebPassword = "secret42";

struct ProgramReply {
    int code = -1;
    std::string out;
};
// Runs the program to its end with stdout and stderr together.
ProgramReply runProgram(const std::string& program, const std::vector<std::string>& args);
// curl with the head in the output; -k: the instrument's certificate is its own.
std::string curl(const std::vector<std::string>& args);
std::string statusLine(const std::string& reply);
// The body of a reply as JSON, its members in the order sent (discarded when it is no JSON).
nlohmann::ordered_json body(const std::string& reply);
// The member names of an object, in order.
std::vector<std::string> keys(const nlohmann::ordered_json& object);

class WebInstrument {
public:
    // boardSections: more board.toml text after the ports (for example [slot_N] sections). The
    // history server moves too: the pages read history from this instrument's own.
    explicit WebInstrument(const std::string& boardSections = "");
    // "" once the server listens on both ports, else the step that failed and what it said.
    const std::string& failure() const { return failure_; }
    RunningInstrument& instrument() { return *q_; }
    const RunningInstrument& instrument() const { return *q_; }
    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    int historyPort() const { return history_; }
    // The [ports] lines of board.toml (for a rewrite of the board).
    std::string ports() const;
    std::string https(const std::string& path) const;
    std::string http(const std::string& path) const;
    // A form login; the session's cookie goes into the jar.
    std::string login(const std::string& user, const std::string& password, const std::string& jar) const;
    // A GET with the jar's cookie, its body as JSON.
    nlohmann::ordered_json get(const std::string& jar, const std::string& path) const;
    // Switches to configuration mode, runs the master's commands (each a qm_master.py argument
    // list after PORT PASSWORD), switches back and waits until the web server has reopened.
    void configure(const std::vector<std::vector<std::string>>& commands);
    // The served certificate's file in the state directory.
    std::string certificate() const;

private:
    // What the console says once the server listens on each of its ports.
    std::vector<std::string> listeningLines() const;

    int http_ = 0;
    int https_ = 0;
    int history_ = 0;
    std::unique_ptr<RunningInstrument> q_;
    std::string failure_;
};

// The instrument as a test fixture: boardSections() chooses the board, SetUp starts it.
class WebInstrumentTest : public ::testing::Test {
protected:
    void SetUp() override;
    virtual std::string boardSections() const { return ""; }
    WebInstrument& web() { return *web_; }
    const WebInstrument& web() const { return *web_; }
    RunningInstrument& q() { return web_->instrument(); }
    const RunningInstrument& q() const { return web_->instrument(); }
    std::string https(const std::string& path) const { return web_->https(path); }
    std::string login(const std::string& user, const std::string& password, const std::string& jar) const {
        return web_->login(user, password, jar);
    }
    nlohmann::ordered_json get(const std::string& jar, const std::string& path) const { return web_->get(jar, path); }
    void configure(const std::vector<std::vector<std::string>>& commands) { web_->configure(commands); }

private:
    std::unique_ptr<WebInstrument> web_;
};

}  // namespace apptest
