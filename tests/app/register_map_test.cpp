// The register map on the real instrument: what a master sets by parameter address reads back at
// the registers of the layout, a group's point slots and the channels' texts among them.
#include <gtest/gtest.h>

#include <string>

#include "running_instrument.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kSlot2Ai2 = "[slot_1]\nident = 64\nversion = 203\n";  // AI2 in slot 2

std::string characterCodes(const std::string& text) {
    std::string out;
    for (const char c : text) out += (out.empty() ? "" : " ") + std::to_string(static_cast<unsigned char>(c));
    return out;
}

TEST(RegisterMap, GroupPointsAndChannelTextsReadAtTheirRegisters) {
    apptest::RunningInstrument q(kSlot2Ai2);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    struct Case {
        const char* what;
        const char* cisp;
        const char* value;  // a number, or the text for a text parameter
        bool text;
        const char* reg;  // its register: 10240 + 256g + p, 24832 + 768s + 48c, 37120 + 48v, 49408 + 32g
    };
    const Case cases[] = {
        {"group 1 Point1", "0xE700020C", "8449", false, "10240"},
        {"group 2 Point240", "0xE70102FB", "8450", false, "10735"},
        {"Descriptor of channel 2 in slot 2", "0x8F010101", "Flow in", true, "25648"},
        {"Units of channel 2 in slot 2", "0x8F010118", "m3/h", true, "25680"},
        {"Descriptor of virtual channel 3", "0xE6020100", "Tank 3", true, "37216"},
        {"Descriptor of group 2", "0xE701010B", "Boiler", true, "49440"},
    };
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    for (const Case& c : cases) {
        const apptest::MasterReply r = c.text ? qmMaster({"settext", port, kPassword, c.cisp, c.value})
                                              : qmMaster({"set", port, kPassword, c.cisp, c.value, "int"});
        EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
    }
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    for (const Case& c : cases) {
        const std::string want = c.text ? characterCodes(c.value) : c.value;
        const std::string count = std::to_string(c.text ? std::string(c.value).size() : 1);
        EXPECT_EQ(qmMaster({"regs", port, c.reg, count}).out, want) << c.what << " at " << c.reg;
    }
}

}  // namespace
