// The real instrument's remote Modbus/TCP slots held by masters on the network that never log in:
// a newcomer that only reads, or whose login fails, is refused and the four keep their slots; one
// that logs in gets the slot of the master longest without a request, which is then refused in
// turn. The console says why each newcomer was refused.
#include <gtest/gtest.h>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

TEST(ModbusSlots, OnlyANewcomerWhoseLoginSucceedsTakesTheSlotOfAMasterThatDoesNotPoll) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(apptest::qmMaster({"claim", q.portText(), "secret42"}).code, 0);
    apptest::ChildProcess masters("/usr/bin/python3", {MODBUS_SLOT_READERS_SCRIPT, q.portText(), "secret42"});
    const std::string out = masters.readAll();
    EXPECT_EQ(masters.wait(), 0) << out;
    EXPECT_EQ(out,
              "a reader refused\na wrong password answered, then closed\na User Id and then a read refused\nthe "
              "silent master kept its slot\nfifth logged in\nthe silent master gave way\nthe silent master refused "
              "again\nthe first master back\nsixth refused\nthe four unharmed\n");
    // The console says why, truly: nobody was logged in on the slot and it had been without a request.
    const std::string said = q.process().readUntil("its slot goes to 127.0.0.15, logged in as Engineer\n");
    const std::string taken = "refused: every slot for masters on the network is taken, and ";
    for (const std::string& why : {"127.0.0.20 " + taken + "its first request does not log in; nobody gave way\n",
                                   "127.0.0.21 " + taken + "its login failed (wrong password, or no such user)",
                                   "127.0.0.22 " + taken + "it sent another request before its password",
                                   std::string(" from 127.0.0.11, nobody logged in, had no request for ")}) {
        EXPECT_NE(said.find(why), std::string::npos) << why << " in:\n" << said;
    }
}

}  // namespace
