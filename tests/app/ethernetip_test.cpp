// EtherNet/IP on the real instrument, against the test's own scanner (tests/app/eip_scanner.py,
// written from the public formats) on loopback: identity, the register object, the cyclic words
// of an exclusive-owner connection, and a capture that tshark finds well-formed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>

#include "running_instrument.h"

namespace {

using apptest::ChildProcess;
using apptest::qmMaster;

const char* const kPassword = "secret42";

apptest::MasterReply scanner(const std::vector<std::string>& args) {
    std::vector<std::string> all{EIP_SCANNER_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child("/usr/bin/python3", all);
    apptest::MasterReply reply;
    reply.out = child.readAll();
    reply.code = child.wait();
    while (!reply.out.empty() && reply.out.back() == '\n') reply.out.pop_back();
    return reply;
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
                         {"-i", "lo", "-w", pcap.string(), "-f", "port " + encap + " or port " + io});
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

    const auto cyclic = scanner({"io", encap, "1", "1", "2", io});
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

}  // namespace
