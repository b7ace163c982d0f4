// E-mail and a printed report end to end: a Modbus master (function 107) sets e-mail 1 and
// report 1 and writes both Triggers; aiosmtpd on a free loopback port, refusing one recipient,
// gets the mail, the simulated USB printer's output file gets the checks and the formatted jobs,
// and group 1's history holds the announcements and the report's fields.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "recorded_history.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "waiting.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kBoard =
    "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 122\"\n"
    "[printer]\n"
    "device_id = \"MFG:Acme;MDL:LP-80;\"\n"
    "output = \"printer.out\"\n"
    "paper_empty = false\n"
    "replies = [{ request = [16, 4, 1], reply = [18] }]\n";
// Command 1 asks whether the printer is online, command 7 cuts the paper; three styles.
const std::string kDescription =
    "HEADER,1\n"
    "[PRINTER1]\n"
    "x,0,x,LP-80\n"
    "x,1,x,1,1,16|4|1,3,1,0,0,1,0,1,8,0,0,0\n"
    "x,1,x,7,1,29|86|0,3,0,0,0,0,0,0,0,0,0,0\n"
    "x,2,x,0,1,27|33|0,3,40\n"
    "x,2,x,1,1,27|33|8,3,40\n"
    "x,2,x,2,1,27|33|16,3,40\n"
    "x,2,x,3,1,27|33|48,3,32\n";
constexpr const char* kGroupPoint1 = "0xE700020C";

std::string hexOf(const std::string& hex) {
    std::string out;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return out;
}

// The bytes as a regular expression that matches them alone.
std::string literal(const std::string& bytes) {
    std::string out;
    char code[8];
    for (const char c : bytes) {
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
        out += code;
    }
    return out;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Waits (real time: the instrument runs on its own clock) until the file holds the text.
bool awaitFile(const std::filesystem::path& path, const std::string& text) {
    return apptest::waitUntil(std::chrono::seconds(90), [&] { return fileText(path).find(text) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The writes of one step, on one connection: CISP, type ("int", "float" or "text") and value.
struct Write {
    std::string cisp, type, value;
};
int setAll(const std::string& port, const std::vector<Write>& writes) {
    std::vector<std::string> args{"setmany", port, kPassword};
    for (const Write& w : writes) args.insert(args.end(), {w.cisp, w.type, w.value});
    const apptest::MasterReply reply = qmMaster(args);
    EXPECT_EQ(reply.code, 0) << reply.out;
    return reply.code;
}

TEST(ReportAndMail, AMailAndAPrintedReportReachTheirPeersByteForByte) {
    apptest::RunningInstrument q(kBoard);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    std::ofstream(q.state() / "system" / "printer.uhi") << kDescription;
    apptest::ChildProcess server("/usr/bin/python3", {"-B", SMTP_SERVER_SCRIPT, "300"});
    ASSERT_TRUE(server.started());
    const std::string portLine = server.readLine();
    ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    std::vector<Write> settings{
        {kGroupPoint1, "int", "257"},
        // E-mail 1: the server, three recipients (the second refused), subject and text.
        {"0xFB000000", "text", "127.0.0.1"},
        {"0xFB000001", "float", portLine.substr(5)},
        {"0xFB000002", "text", "unit@plant.example"},
        {"0xFB000003", "text", "one@plant.example"},
        {"0xFB000004", "text", "refused@plant.example"},
        {"0xFB000005", "text", "three@plant.example"},
        {"0xFB00000D", "text", "Shift report"},
        {"0xFB00000E", "text", "Tank ok."},
        // Report 1: six fields to the printer and group 1.
        {"0x22000000", "text", "Check valves"},
        {"0xE5000001", "int", "6"},
        {"0xE5000002", "int", "2"},
        {"0xE5000003", "int", "1"},
    };
    const int types[] = {1, 2, 3, 4, 5, 0};
    const int styles[] = {1, 0, 0, 2, 0, 3};
    for (int k = 1; k <= 6; ++k) {
        char field[16];
        std::snprintf(field, sizeof field, "0xE5000%X00", k);
        settings.push_back({field, "int", std::to_string(types[k - 1])});
        std::snprintf(field, sizeof field, "0xE5000%X06", k);
        settings.push_back({field, "int", std::to_string(styles[k - 1])});
    }
    settings.insert(settings.end(), {{"0xE5000104", "text", "Shift A"},
                                     {"0xE5000201", "float", "12.5"},
                                     {"0xE5000402", "int", "1"},
                                     {"0xE5000505", "int", "2"}});
    ASSERT_EQ(setAll(port, settings), 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    // Identified: the printer's first online check reaches its output.
    const std::filesystem::path output = q.state() / "printer.out";
    const std::string online("\x10\x04\x01", 3);
    ASSERT_TRUE(awaitFile(output, online)) << "the printer was not identified";
    ASSERT_EQ(setAll(port, {{"0xFB000011", "int", "1"}, {"0xE5000004", "int", "1"}}), 0);

    const std::string mail = server.readUntil("mail ");
    std::istringstream words(mail.substr(mail.find("mail ")));
    std::string tag, helo, from, to, hex;
    words >> tag >> helo >> from >> to >> hex;
    EXPECT_EQ(from, "unit@plant.example");
    EXPECT_EQ(to, "one@plant.example,three@plant.example");
    const std::string content = hexOf(hex);
    const std::regex expectedMail(
        "MIME-Version: 1\\.0\r\n"
        "From: \"[0-9.]+ \"<unit@plant\\.example>\r\n"
        "To: one@plant\\.example\r\n"
        "Cc: three@plant\\.example\r\n"
        "Subject: Shift report\r\n"
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
        "Message-ID: <-?[0-9]+\\.-?[0-9]+-[0-9]{4}@\\.>\r\n"
        "Content-Type: text/plain; charset=ISO-8859-1\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Tank ok\\.\r\n"
        "\r\n");
    EXPECT_TRUE(std::regex_match(content, expectedMail)) << content;

    const std::string cut("\x1d\x56\x00", 3);
    ASSERT_TRUE(awaitFile(output, cut)) << "the report was not printed";
    const std::string stars(32, '*');
    const std::string printed = fileText(output);
    const std::regex expectedPrint(literal(online) +  // identified
                                   literal(online + "\x1b!\x08"
                                                    "Shift A\r\n") +                                // Raw Text, Bold
                                   literal(online + std::string("\x1b!\0", 3) + "12.500000\r\n") +  // Process Value
                                   literal(online + std::string("\x1b!\0", 3) + "Field 1: ") +
                                   "[^\\x0D]*" +  // Batch Field
                                   literal("\r\n" + online +
                                           "\x1b!\x10"
                                           "Check valves\r\n") +                               // Custom Message
                                   literal(online + std::string("\x1b!\0", 3) + "\r\n\r\n") +  // Line Feed
                                   literal(online + "\x1b!0" + stars + "\r\n") +
                                   " +[0-9]{2}:[0-9]{2}:[0-9]{2} [^\\x00]*" +
                                   literal(std::string("\0\r\n", 3) + stars + "\r\n") +  // Time and Date, Banner
                                   literal(online + cut));                               // end of the report
    EXPECT_TRUE(std::regex_match(printed, expectedPrint)) << printed;

    // A master that never logged in may neither mail nor print.
    EXPECT_EQ(qmMaster({"anonset", port, "0xE5000004", "1", "int"}).code, 1);
    EXPECT_EQ(qmMaster({"anonset", port, "0xFB000011", "1", "int"}).code, 1);

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = apptest::recordedEvents(q);
    const std::string all = joined(events);
    EXPECT_NE(all.find("message 8 Email1: Invalid recipient address\n"), std::string::npos) << all;
    EXPECT_NE(all.find("message 8 Email1: Sent successfully\n"), std::string::npos) << all;
    EXPECT_NE(all.find("message 256 Shift A\nmessage 256 12.500000\nmessage 256 Field 1: "), std::string::npos) << all;
    EXPECT_NE(all.find("message 256 Check valves\n"), std::string::npos) << all;
}

}  // namespace
