// The real-time frames behind a connected AR's cyclic data and a channel alarm, decoded by tshark
// as PROFINET: every frame decodes without error, the cyclic frames carry the channel's value,
// the alarm is a process alarm of the channel's slot and subslot.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "profinet_fixture.h"
#include "testsupport/command.h"
#include "testsupport/temp_dir.h"

namespace pn_test {
namespace {

using testsupport::commandOutput;

TEST_F(ProfinetTest, RealTimeFramesDecodeAsProfinet) {
    if (commandOutput("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
    testsupport::TempDir dir;
    const std::string pcap = (dir.path() / "rt.pcap").string();
    static const u8 boardMac[6] = {0x00, 0x1B, 0x1C, 0x10, 0x20, 0x30};
    HW_setMacAddress(boardMac);
    ASSERT_TRUE(pnd_ctrl::capture_rt(pcap));
    fake().codes[0] = 3;  // AI4
    fake().codes[1] = 4;  // AO2
    startDevice();
    setChannel(1, 1, 21.5f, 0);
    ASSERT_NE(openAr(), 0u);
    cycle(16);
    fake().alarm[1][1][0] = true;
    cycle(8);
    ASSERT_TRUE(pnd_ctrl::capture_rt(""));
    HW_setMacAddress(nullptr);

    const std::string read = "tshark -r " + pcap;
    const std::string verbose = commandOutput(read + " -V 2>/dev/null");
    ASSERT_NE(verbose, "");
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;

    // Source, frame id, cycle counter, data status, then the alarm's type, slot, subslot, structure, error.
    std::istringstream fields(
        commandOutput(read + " -T fields -E separator=, -e eth.src -e pn_rt.frame_id -e pn_rt.cycle_counter"
                             " -e pn_rt.ds -e pn_io.alarm_type -e pn_io.slot_nr"
                             " -e pn_io.subslot_nr -e pn_io.user_structure_identifier"
                             " -e pn_io.channel_error_type 2>/dev/null"));
    int cyclic = 0;
    std::vector<std::string> alarms;
    for (std::string line; std::getline(fields, line);) {
        if (line.starts_with("00:1b:1c:10:20:30,49152,")) {  // 0xC000
            ++cyclic;
            EXPECT_EQ(line, "00:1b:1c:10:20:30,49152," + std::to_string(32 * cyclic) + ",0x35,,,,,");
        } else {
            alarms.push_back(line);
        }
    }
    EXPECT_GE(cyclic, 2);
    EXPECT_EQ(alarms, std::vector<std::string>{
                          "00:1b:1c:10:20:30,65025,,,0x0002,0x0001,0x0002,0x8000,0x1000"});  // 0xFE01, process

    // The channel's value, big-endian, in the cyclic data.
    std::string hex;
    std::istringstream dump(commandOutput(read + " -c 1 -x 2>/dev/null"));
    for (std::string line; std::getline(dump, line);) {
        if (line.size() > 6) hex += line.substr(6, 48);
    }
    EXPECT_NE(hex.find("41 ac 00 00 80"), std::string::npos) << hex;  // 21.5, provider good
}

}  // namespace
}  // namespace pn_test
