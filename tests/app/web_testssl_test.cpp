// The instrument's HTTPS port as testssl.sh sees it: protocols, cipher categories with forward
// secrecy, and the known vulnerabilities, with no finding of severity MEDIUM or above. Each run
// takes minutes on a loaded machine, so each is a CTest entry of its own and they run side by side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "web_instrument.h"

namespace {

// testssl.sh is silent for longer than the child-process kit waits for a line: it runs to its end
// under its own time-out, its output in a file.
// The findings by id.
std::map<std::string, std::string> noSeriousFinding(const std::string& checks) {
    std::map<std::string, std::string> byId;
    apptest::WebInstrument web;
    EXPECT_EQ(web.failure(), "");
    if (!web.failure().empty()) return byId;
    testsupport::TempDir tmp;
    const std::string findings = (tmp.path() / "findings.json").string();
    const std::string log = (tmp.path() / "testssl.log").string();
    const std::string command = "timeout 1440 /usr/bin/testssl " + checks +
                                " --warnings off --nodns none --color 0"
                                " --jsonfile " +
                                findings + " 127.0.0.1:" + std::to_string(web.httpsPort()) + " >" + log + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(findings);
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    EXPECT_TRUE(report.is_array()) << "exit " << status << "\n" << apptest::readFile(log);
    if (!report.is_array()) return byId;
    std::size_t checked = 0;
    for (const auto& finding : report) {
        const std::string severity = finding.value("severity", "");
        ++checked;
        byId[finding.value("id", "")] = finding.value("finding", "");
        const bool serious =
            severity == "MEDIUM" || severity == "HIGH" || severity == "CRITICAL" || severity == "FATAL";
        EXPECT_FALSE(serious) << finding.value("id", "") << " " << severity << ": " << finding.value("finding", "");
    }
    EXPECT_GT(checked, 3u) << apptest::readFile(log);
    return byId;
}

TEST(WebTestsslProtocols, OnlyTls12And13AreOffered) {
    std::map<std::string, std::string> found = noSeriousFinding("-p");
    EXPECT_EQ(found["TLS1_2"], "offered");
    EXPECT_EQ(found["TLS1_3"].rfind("offered", 0), 0u) << found["TLS1_3"];
    EXPECT_EQ(found["TLS1_1"], "not offered");
}

TEST(WebTestsslCiphers, CipherCategoriesAndForwardSecrecyHaveNoMediumFinding) { noSeriousFinding("-s -f"); }

TEST(WebTestsslVulnerabilities, NoKnownVulnerabilityOfMediumSeverityOrAbove) { noSeriousFinding("-U"); }

}  // namespace
