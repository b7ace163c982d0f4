// The real instrument's remote Modbus/TCP slots against masters on the network that never log in:
// four of them reading now and then do not shut out a master that logs in.
#include <gtest/gtest.h>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

TEST(ModbusSlots, ReadersThatNeverLogInDoNotShutOutAMasterThatDoes) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(apptest::qmMaster({"claim", q.portText(), "secret42"}).code, 0);
    // Reading every 3 s, no reader is ever a minute without a request; each master is given two
    // minutes, far beyond the instrument's ten seconds for a newcomer.
    apptest::ChildProcess masters("/usr/bin/python3",
                                  {MODBUS_SLOT_READERS_SCRIPT, q.portText(), "secret42", "3", "120"});
    const std::string out = masters.readAll();
    EXPECT_EQ(masters.wait(), 0) << out;
    EXPECT_NE(out.find("fifth served\nsixth served\nfifth kept\n"), std::string::npos) << out;
    EXPECT_FALSE(q.process().readUntil("its slot goes to 127.0.0.2").empty()) << "a reader's slot was taken";
}

}  // namespace
