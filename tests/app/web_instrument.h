#pragma once
// The real instrument with its web server switched on, reached with curl: the kit of the web's end
// to end programs. The Engineer (password kPassword) is claimed and given web access as the PC
// tool would; the web listens on free loopback ports.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace webapp {

inline constexpr const char* kPassword = "secret42";

struct Reply {
    int code = -1;
    std::string out;
};
Reply run(const std::string& program, const std::vector<std::string>& args);
// curl with the head in the output; -k: the instrument's certificate is its own.
std::string curl(const std::vector<std::string>& args);
std::string statusLine(const std::string& reply);
// The body of a reply as JSON, its members in the order sent (discarded when it is no JSON).
nlohmann::ordered_json body(const std::string& reply);
// The member names of an object, in order.
std::vector<std::string> keys(const nlohmann::ordered_json& object);

class WebInstrument : public ::testing::Test {
protected:
    void SetUp() override;
    // board.toml text after the web ports (further [ports] keys, then [slot_N] sections).
    virtual std::string boardSections() const { return ""; }
    std::string https(const std::string& path) const;
    // A form login; the session's cookie goes into the jar.
    std::string login(const std::string& user, const std::string& password, const std::string& jar) const;
    // A GET with the jar's cookie, its body as JSON.
    nlohmann::ordered_json get(const std::string& jar, const std::string& path) const;
    // Switches to configuration mode, runs the master's commands (each a qm_master.py argument
    // list after PORT PASSWORD), switches back and waits until the web server has reopened.
    void configure(const std::vector<std::vector<std::string>>& commands);

    int http_ = 0;
    int https_ = 0;
    std::unique_ptr<apptest::RunningInstrument> q_;
};

}  // namespace webapp
