// The real instrument's remote Modbus/TCP slots held by masters on the network that never log in:
// a newcomer that only reads is refused and the four keep their slots; one that logs in gets the
// slot of the master longest without a request, which is then refused in turn.
#include <gtest/gtest.h>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

TEST(ModbusSlots, OnlyANewcomerThatLogsInTakesTheSlotOfAMasterThatDoesNotPoll) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(apptest::qmMaster({"claim", q.portText(), "secret42"}).code, 0);
    apptest::ChildProcess masters("/usr/bin/python3", {MODBUS_SLOT_READERS_SCRIPT, q.portText(), "secret42"});
    const std::string out = masters.readAll();
    EXPECT_EQ(masters.wait(), 0) << out;
    EXPECT_EQ(out,
              "fifth logged in\nthe silent master gave way\nthe silent master refused again\nthe first master "
              "back\nsixth refused\nthe four unharmed\n");
    // The console says why, truly: nobody was logged in on the slot and it had been without a request.
    const std::string said = q.process().readUntil("its slot goes to 127.0.0.15, which logs in\n");
    EXPECT_NE(said.find(" from 127.0.0.11, nobody logged in, had no request for 1."), std::string::npos) << said;
}

}  // namespace
