#pragma once
// The real instrument with its web server on, for the tests against real web peers (a browser,
// load scripts, testssl): free loopback ports for HTTP and HTTPS, the Engineer claimed and given web
// access as the PC tool would, and the server switched on; curl to talk to it.
#include <memory>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace apptest {

constexpr const char* kWebPassword = "secret42";

struct ProgramReply {
    int code = -1;
    std::string out;
};
// Runs the program to its end with stdout and stderr together.
ProgramReply runProgram(const std::string& program, const std::vector<std::string>& args);
// curl with the head in the output; -k: the instrument's certificate is its own.
std::string curl(const std::vector<std::string>& args);
std::string statusLine(const std::string& reply);

class WebInstrument {
public:
    // boardSections: more board.toml text after the ports (for example [slot_N] sections). The
    // history server moves too: the pages read history from this instrument's own.
    explicit WebInstrument(const std::string& boardSections = "");
    // "" once the server listens on both ports, else the step that failed and what it said.
    const std::string& failure() const { return failure_; }
    RunningInstrument& instrument() { return *q_; }
    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    // The [ports] lines of board.toml (for a rewrite of the board).
    std::string ports() const;
    std::string https(const std::string& path) const;
    std::string http(const std::string& path) const;
    // The Engineer's form login; its cookie goes to the jar file.
    std::string login(const std::string& user, const std::string& password, const std::string& jar) const;
    // The served certificate's file in the state directory.
    std::string certificate() const;

private:
    int http_ = 0;
    int https_ = 0;
    int history_ = 0;
    std::unique_ptr<RunningInstrument> q_;
    std::string failure_;
};

}  // namespace apptest
