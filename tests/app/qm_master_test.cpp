// The test kit's Modbus master against the real instrument: it claims a new instrument as a new
// user would, reads registers and parameters, and stages security texts; refusals end with 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "running_instrument.h"

namespace {

using apptest::qmMaster;

TEST(QmMaster, ClaimsReadsAndStagesSecurityOnTheRealInstrument) {
    apptest::RunningInstrument q("[slot_0]\nident = 64\nversion = 203\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();

    // Before the claim the Engineer has no password, so a wrong one is refused.
    EXPECT_EQ(qmMaster({"get", port, "secret42", "0xE8000424"}).code, 1);
    const auto claimed = qmMaster({"claim", port, "secret42"});
    EXPECT_EQ(claimed.code, 0) << claimed.out;
    EXPECT_EQ(qmMaster({"claim", port, "secret42"}).code, 1) << "only a new instrument can be claimed";

    // "Mod 1 Software Version" of the AI2 in slot 0, an 8-bit parameter, shown as an integer.
    EXPECT_EQ(qmMaster({"get", port, "secret42", "0xE8000424"}).out, "203");
    EXPECT_EQ(qmMaster({"get", port, "secret42", "3892315172", "int"}).out, "203") << "decimal address";
    EXPECT_EQ(qmMaster({"get", port, "wrong", "0xE8000424"}).code, 1);

    // Function 3 registers in decimal: 65523 is the identity block's fixed all-ones word.
    const auto regs = qmMaster({"regs", port, "65523", "1"});
    EXPECT_EQ(regs.code, 0) << regs.out;
    EXPECT_EQ(regs.out, "65535");

    // A configuration parameter is not writable while the instrument runs.
    const auto refused = qmMaster({"set", port, "secret42", "0xE8000201", "2"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("IllegalFunction"), std::string::npos) << refused.out;

    // A security text that does not parse is refused when applied; usage errors end with 2.
    const std::filesystem::path bad = std::filesystem::temp_directory_path() / "qm_master_bad_security.txt";
    apptest::writeFile(bad, "not a security text\n");
    const auto staged = qmMaster({"users", port, "secret42", bad.string()});
    std::filesystem::remove(bad);
    EXPECT_EQ(staged.code, 1);
    EXPECT_NE(staged.out.find("IllegalValue"), std::string::npos) << staged.out;
    EXPECT_EQ(qmMaster({"regs", port}).code, 2);
}

}  // namespace
