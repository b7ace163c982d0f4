// The instrument's HTTPS port as testssl.sh sees it: protocols, cipher categories, forward secrecy
// and the known vulnerabilities, with no finding of severity MEDIUM or above.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "web_instrument.h"

namespace {

bool serious(const std::string& severity) {
    return severity == "MEDIUM" || severity == "HIGH" || severity == "CRITICAL" || severity == "FATAL";
}

TEST(WebTestssl, TheHttpsPortHasNoFindingOfMediumSeverityOrAbove) {
    apptest::WebInstrument web;
    ASSERT_EQ(web.failure(), "");
    testsupport::TempDir tmp;
    const std::string findings = (tmp.path() / "findings.json").string();
    const apptest::ProgramReply run = apptest::runProgram(
        "/usr/bin/testssl",
        {"-p", "-s", "-f", "-U", "--warnings", "off", "--nodns", "none", "--color", "0", "--connect-timeout", "10",
         "--openssl-timeout", "10", "--jsonfile", findings,
         "127.0.0.1:" + std::to_string(web.httpsPort())});
    std::ifstream in(findings);
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_array()) << run.out;
    std::size_t checked = 0;
    for (const auto& finding : report) {
        const std::string severity = finding.value("severity", "");
        ++checked;
        EXPECT_FALSE(serious(severity)) << finding.value("id", "") << " " << severity << ": "
                                        << finding.value("finding", "");
    }
    // The run reached the server: protocol findings are there.
    EXPECT_GT(checked, 0u) << run.out;
}

}  // namespace
