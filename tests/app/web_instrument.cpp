#include "web_instrument.h"

namespace webapp {

using apptest::qmMaster;

Reply run(const std::string& program, const std::vector<std::string>& args) {
    apptest::ChildProcess p(program, args);
    Reply r;
    r.out = p.readAll();
    r.code = p.wait();
    return r;
}

std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sk", "-i", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return run("/usr/bin/curl", all).out;
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

nlohmann::ordered_json body(const std::string& reply) {
    const std::size_t start = reply.find("\r\n\r\n");
    return nlohmann::ordered_json::parse(start == std::string::npos ? "" : reply.substr(start + 4), nullptr, false);
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    if (!object.is_object()) return out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

void WebInstrument::SetUp() {
    http_ = apptest::freeLoopbackPort();
    https_ = apptest::freeLoopbackPort();
    ASSERT_NE(http_, 0);
    ASSERT_NE(https_, 0);
    q_ = std::make_unique<apptest::RunningInstrument>("http = " + std::to_string(http_) +
                                                      "\nhttps = " + std::to_string(https_) + "\n" + boardSections());
    ASSERT_TRUE(q_->up()) << q_->startOutput();
    const std::string port = q_->portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"web", port, kPassword, "4"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE8000405", "2", "int"}).code, 0);  // configuration mode
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE4000000", "1", "int"}).code, 0);  // Server Enable
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE8000405", "0", "int"}).code, 0);
    ASSERT_NE(q_->process().readUntil("WEB - Server address"), "");
    ASSERT_NE(q_->process().readUntil("WEB - Server address"), "");  // reopened after the configuration
}

std::string WebInstrument::https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_) + path;
}

std::string WebInstrument::login(const std::string& user, const std::string& password, const std::string& jar) const {
    return curl({"-c", jar, "--data", "username=" + user + "&password=" + password, https("/auth/login")});
}

nlohmann::ordered_json WebInstrument::get(const std::string& jar, const std::string& path) const {
    return body(curl({"-b", jar, https(path)}));
}

void WebInstrument::configure(const std::vector<std::vector<std::string>>& commands) {
    const std::string port = q_->portText();
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> args = {command.front(), port, kPassword};
        args.insert(args.end(), command.begin() + 1, command.end());
        const apptest::MasterReply reply = qmMaster(args);
        EXPECT_EQ(reply.code, 0) << command.front() << " " << command.at(1) << ": " << reply.out;
    }
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    ASSERT_NE(q_->process().readUntil("WEB - Server address"), "");  // reopened after the configuration
}

}  // namespace webapp
