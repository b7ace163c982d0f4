// The I/O test commands through the shell, on a running I/O system with a module in slot 1 and an
// AI8_TC in slot 2 whose first points read fixed signals: the setups' displays against their
// texts, the one-shot commands reaching the modules, refused arguments, and the engine's place
// taken with system time going on.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/engine_services.h"
#include "hw/sim_board.h"
#include "hw/sim_modules.h"
#include "io_spi/io_data.h"
#include "io_spi/io_functions.h"
#include "io_spi/io_task.h"
#include "io_spi/io_test_commands.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"
#include "shell/shell.h"

namespace {

// Ident bytes as the setups' board.toml carries them. The ioTest lines below name the same modules
// by other numbers: 6 for ident 80 and 9 for ident 1, so the two numberings must not be mixed.
constexpr u8 kIdentAo2 = 80, kIdentRelay8 = 34, kIdentDi4 = 1;

// The service hook that start() installs captures nothing, so it adds its ticks up here. start()
// zeroes the sum first, which keeps one test's ticks out of the next one's count.
u32 g_ticksKept = 0;

// A test calls start() before it types anything. After that the schedule moves only when the test
// advances the simulated clock through cycles() or oneCycle(), so whatever a command leaves to the
// drivers shows up only after some cycles.
class IoTestCommands : public iotest::IoSystemTest {
protected:
    // Slot 1 gets the ident the test asks for, with inputs = 5, so points 0 and 2 start high. Slot
    // 2 always has ident 70, with 4.25 mV and -12.5 mV on its first two points.
    void start(int slot1Ident) {
        startBoard(iotest::backplane(4) + "[slot_1]\nident = " + std::to_string(slot1Ident) +
                       "\nversion = 203\ninputs = 5\n[slot_2]\nident = 70\nversion = 203\npoint_0 = \"mV 4.25\"\n"
                       "point_1 = \"mV -12.5\"\n",
                   true);
        ASSERT_TRUE(iotest::startIoTask());
        QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, nullptr);
        cycles(4);
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        // Detection takes several cycles. This waits up to 20 more for slot 2 to get a type and
        // then goes on without an error, so a module that was not found shows up in the test's own
        // checks.
        for (int i = 0; i < 20 && qioQ5100ModuleGetType(&Q5810IOSystem_16w, 2) == QIO_MODULE_NONE; ++i) cycles(1);
        ioRegisterTestCommands();
        g_ticksKept = 0;
        services_.maintain_system_ticks = [](void*, u32 ticks) { g_ticksKept += ticks; };
        // The engine is handed the address of a fixture member, so TearDown has to take it back
        // before the fixture is destroyed.
        engine_set_services(&services_);
    }
    void TearDown() override {
        // Done before the base class takes the system down, so that the engine no longer holds a
        // pointer to services_ when the fixture goes.
        engine_set_services(nullptr);
        IoSystemTest::TearDown();
    }
    // A cycle is 128 ticks of 1/1024 s, which is 125 ms; eight cycles make a second. A failed
    // assertion leaves only this function, not the test that called it.
    static void cycles(int n) { ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * static_cast<std::uint64_t>(n))); }
    // What the console shows for a typed line.
    static std::string type(const std::string& line) {
        // googletest allows one stdout capture at a time, so type() and oneCycle() must not be
        // called inside another capture.
        testing::internal::CaptureStdout();
        shell::runLine(line, false);
        return testing::internal::GetCapturedStdout();
    }
    // What the console shows during one cycle.
    static std::string oneCycle() {
        testing::internal::CaptureStdout();
        cycles(1);
        return testing::internal::GetCapturedStdout();
    }
    // Runs fn on the simulated module in the slot. With no module there fn is not called at all,
    // so a caller that reads a value out should start it at something the check would refuse.
    template <typename Fn>
    static void withModule(int slot, Fn fn) {
        hw::boardBackplane().withModule(slot, [&](hw::SimModule* m) {
            if (m != nullptr) fn(*m);
            return 0;
        });
    }
    EngineServices services_;
};

// 4.25 mV is 324006 counts of the module, which read back as 4.249995.
const std::string kAi8Golden =
    "00 4.249995\t01 0.000000  00\t\r\n"
    "00 -12.500000\t01 0.000000  00\t\r\n"
    "00 0.000000\t01 0.000000  00\t\r\n"
    "00 0.000000\t01 0.000000  00\t\r\n\n"
    "00 0.000000\t01 0.000000  00\t\r\n\n"
    "00 0.000000\t01 0.000000  00\t\r\n\n"
    "00 0.000000\t01 0.000000  00\t\r\n\n"
    "00 0.000000\t01 0.000000  00\t\r\n\n";

struct SetupCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    int slot1;
    const char* line;
    // The exact text of one cycle, tabs and line ends included. An empty string means the cycle
    // must print nothing.
    std::string display;
};

const SetupCase kSetups[] = {
    {"Ai8", kIdentAo2, "ioTest 2,40", kAi8Golden},
    // an AI4 display on the AI8: the wrong module's fault values
    {"Ai4OnAnAi8", kIdentAo2, "ioTestAi4 1",
     "05 0.000000\t03 0.000000  00\t\r\n05 0.000000\t03 0.000000  00\t\r\n05 0.000000\t03 0.000000  00\t\r\n"
     "05 0.000000\t03 0.000000  00\t\r\n\n"},
    {"Ao", kIdentAo2, "ioTest 1,6", "Status: 0  User Cal: 0\tStatus: 0  User Cal: 0\r\n"},
    {"Di", kIdentDi4, "ioTest 1,9", "0 H U 0\t1 L U 0\t2 H U 0\t3 L U 0\t\r\n"},
    {"DoStatus", kIdentRelay8, "ioGetDoStatus 4,0", "3\t3\t3\t3\t\r\n"},
    {"None", kIdentAo2, "ioTest 2,27", ""},
};

class IoTestCommandsSetup : public IoTestCommands, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(IoTestCommandsSetup, DisplaysEveryCycle) {
    const SetupCase& s = GetParam();
    start(s.slot1);
    // The first setup's answer holds both the notice about the stopped engine and the shell's own
    // line with the command's return value.
    const std::string answer = type(s.line);
    EXPECT_NE(answer.find("I/O test mode: block engine stopped until restart\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("value = 0 = 0x0"), std::string::npos) << answer;
    // 30 cycles are 3.75 s, time for the module and its readings to settle before one cycle's text
    // is compared. What they print is not captured.
    cycles(30);
    EXPECT_EQ(oneCycle(), s.display);
    EXPECT_EQ(type(s.line).find("I/O test mode"), std::string::npos) << "said once";
}

INSTANTIATE_TEST_SUITE_P(Golden, IoTestCommandsSetup, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<SetupCase>& i) { return std::string(i.param.name); });

TEST_F(IoTestCommands, TheDigitalInputDisplayClearsWhatItPrinted) {
    start(kIdentDi4);
    QioQ5100Module::setExpectedModule(1, QIO_MODULE_DI4, QIO_CYCLE_SLOW);  // no display running
    cycles(30);
    // Its output is thrown away: the call clears the changes gathered since the start, so that the
    // next display shows only what setInputs causes.
    type("ioDoneShowDi");
    // Inputs go from 5 (0101) to 2 (0010): points 0 and 2 fall, point 1 rises and point 3 stays
    // low. The next display therefore has C at points 0 to 2, and a trailing 1 only at point 1,
    // which rose.
    withModule(1, [](hw::SimModule& m) { m.setInputs(0x02); });
    cycles(4);
    EXPECT_EQ(type("ioDoneShowDi"), "0 L C 0\t1 H C 1\t2 L C 0\t3 L U 0\t\r\nvalue = 0 = 0x0\n");
    // Nothing moved since the last display, so the levels stay while each C is back to U and point
    // 1's trailing 1 is back to 0.
    EXPECT_EQ(type("ioDoneShowDi"), "0 L U 0\t1 H U 0\t2 L U 0\t3 L U 0\t\r\nvalue = 0 = 0x0\n");
}

TEST_F(IoTestCommands, ModuleDisplayIsACommandToo) {
    start(kIdentAo2);
    type("ioTest 1,6");
    type("ioTest 2,40");
    cycles(30);
    // one pair per slot; slots 0 and 3 expect what earlier tests of the process left there
    const std::string line = type("ioDoneShowMod");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
    // The match begins at the tab that ends slot 0's pair and stops after slot 3's first number,
    // so slot 0 is left open and slot 3 must start with 0.
    EXPECT_NE(line.find("\t6,0\t40,0\t0,"), std::string::npos) << line;
    EXPECT_NE(line.find("\r\nvalue = 0 = 0x0\n"), std::string::npos) << line;
}

TEST_F(IoTestCommands, DoStatusReadsAPointOrRefusesOne) {
    start(kIdentRelay8);
    QioQ5100Module::setExpectedModule(1, QIO_MODULE_RLY8, QIO_CYCLE_SLOW);
    cycles(20);
    EXPECT_NE(type("ioGetDoStatus 1,0").find("value = 0 = 0x0"), std::string::npos);
    // The backplane has slots 0 to 3, but 4 is accepted by this command, as the DoStatus setup
    // above shows. 5 is therefore the first number to be refused.
    const std::string refused = type("ioGetDoStatus 5,0");
    EXPECT_NE(refused.find("module 5: no such slot"), std::string::npos) << refused;
    EXPECT_NE(refused.find("value = -1 = 0xffffffff"), std::string::npos) << refused;
}

TEST_F(IoTestCommands, ARelayFollowsTheCommandsAndRefusedArgumentsReachNothing) {
    start(kIdentRelay8);
    QioQ5100Module::setExpectedModule(1, QIO_MODULE_RLY8, QIO_CYCLE_SLOW);
    cycles(20);
    // Each line has one argument out of range. 257, 256 and 264 would turn into 1, 0 and 8 if cut
    // to eight bits, so the check has to come before any narrowing; 16, 8 and 2 are point numbers
    // too high for the module addressed.
    const char* refused[] = {
        "ioSetDoOnOff 257,0,1", "ioSetDoOnOff 1,16,1", "ioSetDoOnOff -1,0,1",  "ioSetDoMode 1,256,0",
        "ioTest 4,40",          "ioTestAimV 2,8,0,10", "ioSetAo 1,2,2,0,20,8", "ioTestCalibValueLow 2,264,1,8000"};
    for (const char* line : refused) {
        EXPECT_NE(type(line).find("value = -1 = 0xffffffff"), std::string::npos) << line;
    }
    cycles(4);
    // Starts with all bits set, so the check for 0 also fails if the slot is empty and the lambda
    // never runs.
    std::uint16_t outputs = 0xFFFF;
    withModule(1, [&](hw::SimModule& m) { outputs = m.outputs(); });
    EXPECT_EQ(outputs, 0) << "257 never reaches module 1";
    type("ioSetDoMode 1,0,0");
    type("ioSetDoOnOff 1,0,1");
    cycles(4);
    withModule(1, [&](hw::SimModule& m) { outputs = m.outputs(); });
    // Bit 0 is point 0, so exactly 1 also shows that no other relay was switched.
    EXPECT_EQ(outputs, 1);
}

TEST_F(IoTestCommands, CalibrationValuesAreTypedInHundredths) {
    start(kIdentAo2);
    // 8000 hundredths are 80.00. No cycle runs before the checks, so they see the request as the
    // command filed it, before the driver can act on it.
    type("ioTestCalibValueLow 2,0,1,8000");
    const QioAICalDataRecord* cal = qioQ5100AICalData(2, 0);
    EXPECT_FLOAT_EQ(cal->actualValue.load(), 80.0f);
    EXPECT_EQ(cal->request.load(), static_cast<u32>(QIO_AI_CAL_ACTUAL_SET));
}

TEST_F(IoTestCommands, AnOutputCalibrationThroughTheCommandsReachesTheModule) {
    start(kIdentAo2);
    type("ioTestAoAi 1");
    cycles(30);
    withModule(1, [](hw::SimModule& m) {
        EXPECT_TRUE(m.analogueOutput(0).milliamps);
        EXPECT_NEAR(m.analogueOutput(0).value, 8.0, 0.05);
    });
    type("ioTestAoCalibStart 1,0");
    // The calibration commands file requests that the driver works off on the schedule, so cycles
    // must pass between one step and the next.
    cycles(2);
    type("ioTestAoCalibSetRange 1,0,1");
    cycles(6);
    EXPECT_EQ(qioQ5100AOCalData(1, 0)->request.load(), 4u) << "the driver drives the range's first point";
    type("ioTestAoCalibAbort 1,0");
    cycles(6);
    EXPECT_EQ(qioQ5100AOCalData(1, 0)->request.load(), 0u);
}

TEST_F(IoTestCommands, AfterASetupTheClockGoesOnAndTheStallDetectorIsOff) {
    start(kIdentAo2);
    type("ioTest 2,40");
    EXPECT_EQ(engine::stall_state(), 2u);
    // Keeps a minute of the running display out of the test's log.
    testing::internal::CaptureStdout();
    cycles(480);  // a minute
    testing::internal::GetCapturedStdout();
    // One tick is kept per 125 ms cycle, so 480 cycles give 480, with one either way for where the
    // count starts and ends.
    EXPECT_GE(g_ticksKept, 479u);
    EXPECT_LE(g_ticksKept, 481u);
}

TEST_F(IoTestCommands, QueriesAnswerTheInterface) {
    start(kIdentAo2);
    EXPECT_NE(shell::findCommand("ioTest", false), nullptr);
    EXPECT_EQ(shell::findCommand("ioTest", true), nullptr) << "not on a network console";
    EXPECT_EQ(type("ioTestModuleGetNumberOfPoints 26,3"), "value = 8 = 0x8\n");
    const std::string support = type("ioTestSupport");
    EXPECT_EQ(std::count(support.begin(), support.end(), '\n'), 25);
    // rfind with position 0 can match only at the start, so this requires the list to begin with
    // type 16.
    EXPECT_EQ(support.rfind("ActType=16, ConfType=16, Task=0, Supported=", 0), 0u) << support;
    EXPECT_NE(support.find("ActType=25, ConfType=24, Task=1, "), std::string::npos);
    EXPECT_EQ(type("ioTestGetHighestMeasureableValue 40,0,2"), "30.000000 \r\nvalue = 0 = 0x0\n");
}

}  // namespace
