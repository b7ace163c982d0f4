// The instrument's HTTPS port as testssl.sh sees it: protocols, cipher categories with forward
// secrecy, and the known vulnerabilities, with no finding of severity MEDIUM or above. The run takes
// minutes on a loaded machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "web_instrument.h"

namespace {

// testssl.sh is silent for longer than the child-process kit waits for a line: it runs to its end
// under its own time-out, its output in a file. One run makes all the checks (each run spends its
// first quarter of a minute finding out what the server is); the cases read its findings.
class WebTestssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        report_ = new Report;
        apptest::WebInstrument web;
        report_->failure = web.failure();
        if (!report_->failure.empty()) return;
        testsupport::TempDir tmp;
        const std::string findings = (tmp.path() / "findings.json").string();
        const std::string log = (tmp.path() / "testssl.log").string();
        const std::string command =
            "timeout 1440 /usr/bin/testssl -p -s -f -U"
            " --warnings off --nodns none --color 0"
            " --jsonfile " +
            findings + " 127.0.0.1:" + std::to_string(web.httpsPort()) + " >" + log + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(findings);
        report_->findings = nlohmann::json::parse(in, nullptr, false);
        if (!report_->findings.is_array())
            report_->failure = "no findings, exit " + std::to_string(status) + "\n" + apptest::readFile(log);
    }
    static void TearDownTestSuite() {
        delete report_;
        report_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(report_->failure, ""); }

    static const nlohmann::json& findings() { return report_->findings; }
    // The finding of the id ("" when testssl did not report it).
    static std::string finding(const std::string& id) {
        for (const auto& f : findings())
            if (f.value("id", "") == id) return f.value("finding", "");
        return "";
    }

private:
    struct Report {
        std::string failure;
        nlohmann::json findings;
    };
    static Report* report_;
};
WebTestssl::Report* WebTestssl::report_ = nullptr;

TEST_F(WebTestssl, OnlyTls12And13AreOffered) {
    EXPECT_EQ(finding("TLS1_2"), "offered");
    EXPECT_EQ(finding("TLS1_3").rfind("offered", 0), 0u) << finding("TLS1_3");
    EXPECT_EQ(finding("TLS1_1"), "not offered");
}

// Cipher categories, forward secrecy and the known vulnerabilities: nothing of severity MEDIUM or above.
TEST_F(WebTestssl, NoFindingOfMediumSeverityOrAbove) {
    std::size_t checked = 0;
    for (const auto& f : findings()) {
        const std::string severity = f.value("severity", "");
        ++checked;
        const bool serious =
            severity == "MEDIUM" || severity == "HIGH" || severity == "CRITICAL" || severity == "FATAL";
        EXPECT_FALSE(serious) << f.value("id", "") << " " << severity << ": " << f.value("finding", "");
    }
    EXPECT_GT(checked, 3u);
}

// Each group of checks ran: a finding of each is there.
TEST_F(WebTestssl, EveryGroupOfChecksReported) {
    for (const char* id : {"TLS1_2", "cipherlist_NULL", "PFS", "heartbleed", "ROBOT"}) EXPECT_NE(finding(id), "") << id;
}

}  // namespace
