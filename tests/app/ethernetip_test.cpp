// EtherNet/IP on the real instrument, against the test's own scanner and target
// (tests/app/eip_scanner.py and eip_target.py, written from the public formats) on loopback:
// identity, the register object, the cyclic words of an exclusive-owner connection, and a capture
// that tshark finds well-formed; as originator, Logix tags, a Get Identity and an I/O connection.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::ChildProcess;
using apptest::qmMaster;

const char* const kPassword = "secret42";

apptest::MasterReply scanner(const std::vector<std::string>& args) {
    return apptest::pythonScript(EIP_SCANNER_SCRIPT, args);
}

// A parameter address as qm_master writes a 32-bit value.
std::string signedText(std::uint32_t cisp) { return std::to_string(static_cast<std::int32_t>(cisp)); }

TEST(EthernetIP, AScannerReadsIdentityAndRegistersAndExchangesCyclicWords) {
    std::set<int> ports;
    while (ports.size() < 3) {
        const int p = apptest::freeLoopbackPort();
        ASSERT_NE(p, 0);
        ports.insert(p);
    }
    auto it = ports.begin();
    const std::string encap = std::to_string(*it++), io = std::to_string(*it++), broadcast = std::to_string(*it);
    apptest::RunningInstrument q("ethernetip = " + encap + "\nethernetip_io = " + io +
                                 "\nethernetip_broadcast = " + broadcast + "\n[slot_0]\nident = 64\nversion = 203\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();

    const std::filesystem::path pcap = std::filesystem::temp_directory_path() / ("eip_" + encap + ".pcapng");
    ChildProcess capture("/usr/bin/tshark",
                         {"-i", "lo", "-w", pcap.string(), "-f",
                          // Only the stack's own sockets: another test may hold the I/O port's number over TCP.
                          "tcp port " + encap + " or udp port " + encap + " or udp port " + io});
    ASSERT_NE(capture.readUntil("Capturing on"), "") << "tshark could not capture on loopback";

    // Nothing runs in lockdown: the stack opens its sockets once the instrument is claimed.
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    apptest::MasterReply identity;
    for (int attempt = 0; attempt < 3 && identity.code != 0; ++attempt) identity = scanner({"identity", "udp", encap});
    const std::string expected = "fenlodax 20304050 127.0.0.1 " + encap;
    EXPECT_EQ(identity.out.substr(0, expected.size()), expected) << "serial: MAC bytes 2-5";
    EXPECT_EQ(scanner({"identity", "tcp", encap}).out, identity.out);

    // Register 122 through the vendor object equals Modbus register 122; the identity register
    // is read-only, and a Set refuses it.
    const auto reg = qmMaster({"regs", port, "122", "1"});
    ASSERT_EQ(reg.code, 0) << reg.out;
    const int value = std::stoi(reg.out);
    char le[5];
    std::snprintf(le, sizeof le, "%02x%02x", value & 0xFF, (value >> 8) & 0xFF);
    EXPECT_EQ(scanner({"get", encap, "0xA2", "122", "1"}).out, std::string("00 ") + le);
    EXPECT_EQ(scanner({"routed-get", encap, "0xA2", "122", "1"}).out, std::string("00 ") + le)
        << "wrapped in Unconnected Send as Logix-style clients send it";
    EXPECT_EQ(scanner({"set", encap, "0xA2", "122", "1", "0100"}).out, "14");
    EXPECT_EQ(scanner({"get", encap, "0xA2", "0", "1"}).out.substr(0, 2), "16");
    // Nor may a scanner change the instrument mode (register 199).
    EXPECT_EQ(scanner({"set", encap, "0xA2", "199", "1", "0200"}).out, "14");
    EXPECT_EQ(qmMaster({"regs", port, "199", "1"}).out, "0");

    // Output 1: Mod 1 Software Version (203); Input 2: the network block's Suspend Schedule.
    // Mappings are configuration: the instrument goes to configuration mode and back.
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE8000405", "2"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF8000300", signedText(0xE8000424u), "i32"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF8000201", signedText(0xEA000402u), "i32"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE8000405", "0"}).code, 0);
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xEA000402", "int"}).out, "0");

    // Leaving configuration mode restarts the stack a moment later, dropping a connection opened
    // before it; a scanner opens it again, as it would after any drop.
    apptest::MasterReply cyclic;
    for (int attempt = 0; attempt < 3; ++attempt) {
        cyclic = scanner({"io", encap, "1", "1", "2", io});
        if (cyclic.out.find("Connection re") == std::string::npos && cyclic.out != "connection closed") break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(cyclic.out, "00cb closed quiet") << "T->O word 0 big-endian; nothing after Forward_Close";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xEA000402", "int"}).out, "1") << "O->T word 1";

    capture.signal(SIGINT);
    capture.wait();
    const std::vector<std::string> decode = {"-r", pcap.string(),
                                             "-d", "tcp.port==" + encap + ",enip",
                                             "-d", "udp.port==" + encap + ",enip",
                                             "-d", "udp.port==" + io + ",cipio"};
    auto tshark = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = decode;
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess t("/usr/bin/tshark", args);
        const std::string out = t.readAll();
        t.wait();
        return out;
    };
    const std::string all = tshark({});
    EXPECT_NE(all.find("List Identity"), std::string::npos) << all;
    EXPECT_NE(all.find("Forward Open"), std::string::npos) << all;
    EXPECT_NE(all.find("CIP I/O"), std::string::npos) << all;
    EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
    EXPECT_EQ(tshark({"-Y", "_ws.malformed", "-T", "fields", "-e", "frame.number"}).find_first_of("0123456789"),
              std::string::npos);
    std::filesystem::remove(pcap);
}

// Three loopback ports nobody holds, for the encapsulation, I/O and broadcast sockets.
std::vector<std::string> eipPorts() {
    std::set<int> ports;
    while (ports.size() < 3) {
        const int p = apptest::freeLoopbackPort();
        if (p == 0) return {};
        ports.insert(p);
    }
    std::vector<std::string> out;
    for (int p : ports) out.push_back(std::to_string(p));
    return out;
}

TEST(EthernetIP, AsOriginatorItPollsTagsReadsAnIdentityAndRunsAnIOConnection) {
    const std::vector<std::string> ports = eipPorts();
    ASSERT_EQ(ports.size(), 3u);
    // The target listens on 127.0.0.2 on the same ports as the instrument on 127.0.0.1.
    ChildProcess target("/usr/bin/python3", {EIP_TARGET_SCRIPT, ports[0], ports[1], "300"});
    ASSERT_NE(target.readUntil("ready"), "") << "the target did not start";
    apptest::RunningInstrument q("ethernetip = " + ports[0] + "\nethernetip_io = " + ports[1] +
                                 "\nethernetip_broadcast = " + ports[2] + "\n[slot_0]\nident = 64\nversion = 203\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    auto set = [&](const char* cisp, const std::string& value, const char* type) {
        const auto r = qmMaster({"set", port, kPassword, cisp, value, type});
        EXPECT_EQ(r.code, 0) << cisp << " " << r.out;
    };
    auto get = [&](const char* cisp, const char* type) { return qmMaster({"get", port, kPassword, cisp, type}).out; };

    // Client (Tags): Input 2 (Suspend Schedule) from the BOOL tag "Running", Output 1 (Mod 1
    // Software Version, 203) to the INT tag "Setpoint"; the settings apply as configuration ends.
    // Requests repeat every Rpi (ms), 1000 (the parameter is shown only on the local display).
    set("0xE8000405", "2", "int");
    set("0xF8000300", signedText(0xE8000424u), "i32");
    set("0xF8000201", signedText(0xEA000402u), "i32");
    set("0xF8000110", "2", "int");
    set("0xF8000111", "127.0.0.2", "text");
    set("0xF8000116", "2", "int");
    set("0xF8000500", "Level", "text");
    set("0xF8000501", "Running", "text");
    set("0xF8000502", "Nowhere", "text");
    set("0xF8000600", "Setpoint", "text");
    set("0xE8000405", "0", "int");
    EXPECT_NE(target.readUntil("write Setpoint 203"), "");
    EXPECT_NE(target.readUntil("read 3"), "");
    std::string running;
    for (int n = 0; n < 50 && running != "1"; ++n) running = get("0xEA000402", "int");
    EXPECT_EQ(running, "1") << "a true BOOL reads 1";
    EXPECT_EQ(get("0xF8000115", "int"), "0") << "Tag Status Code: requests go out";

    // Get Identity from the target fills the identity results.
    set("0xF8000407", "127.0.0.2", "text");  // hidden once the service is Get Identity
    set("0xF8000400", "2", "int");
    set("0xF8000406", "1", "int");
    EXPECT_NE(target.readUntil("identity"), "");
    std::string send = "1";
    for (int n = 0; n < 50 && send != "0"; ++n) send = get("0xF8000406", "int");
    EXPECT_EQ(send, "0");
    EXPECT_EQ(get("0xF8000408", "float"), "1") << "vendor";
    EXPECT_EQ(get("0xF800040A", "float"), "54") << "product code";
    EXPECT_EQ(get("0xF800040B", "text"), "20.11");
    EXPECT_EQ(get("0xF800040D", "text"), "C0FFEE01");
    EXPECT_EQ(get("0xF800040E", "text"), "1756-L61/B LOGIX5561");

    // Client (IO): Output 1 goes out as the target's little-endian word 0, and the target's word 1
    // (0) reaches Input 2.
    set("0xE8000405", "2", "int");
    set("0xF8000110", "1", "int");
    set("0xE8000405", "0", "int");
    EXPECT_NE(target.readUntil("open 1000000"), "") << "Rpi (ms) 1000";
    EXPECT_NE(target.readUntil("o2t cb00 1"), "") << "word 0 byte-swapped, run mode";
    std::string io, suspended;
    for (int n = 0; n < 50 && (io != "2" || suspended != "0"); ++n) {
        io = get("0xF8000106", "int");
        suspended = get("0xEA000402", "int");
    }
    EXPECT_EQ(io, "2") << "IO Status Code online";
    EXPECT_EQ(suspended, "0");
    target.closeInput();
    target.wait();
}

}  // namespace
