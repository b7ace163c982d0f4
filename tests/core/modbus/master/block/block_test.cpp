// The Modbus Master block over the real device tasks against an in-process fake slave, on the
// manual clock: configuration, reads, writes, Acyclic Send, recreate, search, statistics and
// rights. The devices live for the whole program, as on the instrument.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../fake_slave.h"
#include "access/connection.h"
#include "access/security_services.h"
#include "blockgen/ModbusDevice.h"
#include "kernel/clock.h"
#include "master/mc_device.h"
#include "master_block/modbus_device.h"
#include "master_block/profiles.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "slave/identity.h"
#include "systime/system_ticks.h"
#include "testsupport/block_class.h"
#include "testsupport/param_hooks.h"

namespace {

using mctest::FakeSlave;
using mctest::Frame;
using namespace ModbusDevice_param;
using mbdevice::kInvalidAddress;

// Block instances 0 to 31 are slaves, and the data items follow from 32.
constexpr u8 kSlaves = 32;
constexpr u8 kItem1 = kSlaves;  // data item 1

// One slave for the program: the connection pool keeps its sockets from test to test.
FakeSlave* g_slave = nullptr;

class ManualClock : public ::testing::Environment {
public:
    // Runs once, before the first test. The slave has to exist before its port can be handed to
    // the device tasks.
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        s_cold_start.store(1);  // the block's NV writes stay in the mirror: no storage here
        g_slave = new FakeSlave("127.0.0.3");
        mc_deviceRunnable::setSlavePort(g_slave->port());
        mc_deviceRunnable::setNumberOfDevices(kSlaves);
    }
    void TearDown() override { kernel::clockShutdown(); }
};
// The initializer registers the environment before main runs, and GoogleTest then owns it. Nothing
// reads the variable itself.
[[maybe_unused]] ::testing::Environment* const kClock = ::testing::AddGlobalTestEnvironment(new ManualClock);

// Points into the block's live configuration. Setting a field through it skips conversion, access
// rights and Effects; tests that need those go through write().
ModbusDevice_nv_t* nvOf(u8 instance) {
    return reinterpret_cast<ModbusDevice_nv_t*>(exe_get_nv_data(make_block_key(ModbusDevice_CLASS_ID, instance)));
}
ModbusDevice_ram_t* ramOf(u8 instance) {
    return reinterpret_cast<ModbusDevice_ram_t*>(exe_get_RAM_data(make_block_key(ModbusDevice_CLASS_ID, instance)));
}

// The register address of a Modbus TCP request. The header takes bytes 0 to 6, with the unit id
// last, byte 7 is the function code, and the address follows high byte first: 0x00 0x0A is
// register 10.
u16 reg(const Frame& request) { return static_cast<u16>(request[8] << 8 | request[9]); }

// Tests set parameters, then run engine cycles and clock ticks until the block shows a result.
// Requests travel through the real device tasks to the fake slave, whose thread calls answer().
// That is why the members it reads are atomic, and why the responder is detached before the
// fixture ends.
class ModbusDeviceBlock : public ::testing::Test {
protected:
    void SetUp() override {
        ModbusDevice_reset_state();
        for (u8 i = 0; i < ModbusDevice_MAX_INSTANCES; ++i) {
            ModbusDevice_cold_start(0, ramOf(i) == nullptr ? nullptr : reinterpret_cast<u8*>(ramOf(i)),
                                    reinterpret_cast<u8*>(nvOf(i)), i);
        }
        g_slave->respond([this](const Frame& r) { return answer(r); });
        // The slave lives through all tests and its request log with it. Remembering where this
        // test starts lets requests() leave out earlier ones.
        first_ = g_slave->requests();
        setText(0, "127.0.0.3");
        // The address is set after the cold start and before this first cycle, so the block
        // configures itself with the slave already known.
        cycle(FBLOCK_MODE_CONFIG | FBLOCK_MODE_START);
    }
    void TearDown() override {
        // The block gets one cycle to see the device go offline before its state is reset.
        nvOf(0)->online = 0;
        cycle();
        resetWhileTheClockMoves();
        g_slave->respond({});  // the responder reads this fixture, which goes now
    }
    // A device task may be in an exchange or waiting to retry a connection: its end needs the clock
    // to move.
    static void resetWhileTheClockMoves() {
        std::atomic<bool> reset{false};
        // The thread has to run before the reset is called: the reset would otherwise wait for a
        // device task that itself waits for a clock standing still.
        std::thread clock([&reset] {
            while (!reset.load()) {
                kernel::clockAdvanceSysTicks(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ModbusDevice_reset_state();
        // Only now may the clock stop, as the reset has returned and no longer depends on it.
        reset.store(true);
        clock.join();
    }

    // The fake slave's answer: registers[] for reads, echoes for writes, silence when silent.
    Frame answer(const Frame& r) {
        // An empty frame means no reply. Silence wins over the other switches, then the wrong
        // echo, which concerns function 8 alone, then the exception.
        if (silent) return {};
        const u8 function = r[7];
        if (function == 8 && echoWrong) return mctest::answer(r, 8, {0, 0, 0xDE, 0xAD});
        if (exceptionCode != 0) return mctest::exception(r, exceptionCode);
        if (function == 3 || function == 4) {
            const u16 count = static_cast<u16>(r[10] << 8 | r[11]);
            std::vector<u16> values;
            // Addresses wrap at the 256 registers, so the high addresses used by the profiles are
            // answered too: 0x5F74 reads registers[0x74].
            for (u16 i = 0; i < count; ++i) values.push_back(registers[(reg(r) + i) % registers.size()]);
            return mctest::registers(r, values);
        }
        return mctest::registers(r, {});
    }

    static void setText(u8 instance, const char* text) {
        char16be* field = nvOf(instance)->ip_address;
        // Clearing the field first also provides the terminating zero. The copy below has no
        // bound, so the text must be shorter than the 36 bytes cleared.
        std::memset(field, 0, 36);
        for (std::size_t i = 0; text[i] != '\0'; ++i) field[i] = static_cast<u8>(text[i]);
    }
    // One engine cycle over slave 0..1 and the first data items.
    static void cycle(u8 mode = 0) {
        for (u8 i = 0; i < 2; ++i) testsupport::BlockRun(ModbusDevice_CLASS_ID, i).run(1, mode);
        for (u8 i = kItem1; i < kItem1 + 3; ++i) testsupport::BlockRun(ModbusDevice_CLASS_ID, i).run(1, mode);
    }
    // One system tick, then engine cycles while the fake slave's host thread answers (real time,
    // with the clock standing); true as soon as done holds.
    static bool tick(const std::function<bool()>& done) {
        // The system ticks and the kernel clock are moved together by one. The loop then leaves
        // both alone, so a time-out cannot run out while the slave's thread is being waited for.
        maintain_system_ticks(1);
        kernel::clockAdvanceSysTicks(1);
        for (int k = 0; k < 20; ++k) {
            kernel::clockSettle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cycle();
            if (done()) return true;
        }
        return false;
    }
    // The condition never holds, so each tick runs its full 20 engine cycles: ticks(20) is 400
    // cycles. Used to show that something does not happen.
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) tick([] { return false; });
    }
    // Ticks until done holds; false after a bound.
    static bool cyclesUntil(const std::function<bool()>& done, int bound = 600) {
        for (int i = 0; i < bound; ++i) {
            // The condition is tested before anything runs, so one that still holds from an
            // earlier step succeeds at once. Wait for something that the new step alone can bring
            // about.
            if (done() || tick(done)) return true;
        }
        return false;
    }
    // The requests of this test with the function code.
    std::vector<Frame> requests(u8 function) const {
        std::vector<Frame> out;
        // The log can grow while this runs, since the slave's thread adds to it. The result is a
        // copy and does not follow later requests.
        for (std::size_t i = first_; i < g_slave->requests(); ++i) {
            Frame f = g_slave->request(i);
            // The size is checked first because the function code is byte 7, which a shorter frame
            // does not have.
            if (f.size() > 7 && f[7] == function) out.push_back(f);
        }
        return out;
    }
    // A write through the parameter database with its Effects, as a user's write.
    static void write(CISP param, u8 instance, f32 value) {
        testsupport::BlockRun block(ModbusDevice_CLASS_ID, instance);
        ParamValue in;
        in.f32v = value;
        ParamValue out;
        ASSERT_EQ(param::convert_value(in, PT_F32, PA_Get_Type(block.at(param)), &out), 0);
        ASSERT_TRUE(write_param_value_conn(block.at(param), out, 0, 1, 1, 0));
    }
    // The order matters: writing the function code can change the data type and the priority, so
    // these two follow it.
    static void userDefinedRead(u8 instance, u16 address, u8 type, u8 priority) {
        ModbusDevice_nv_t* nv = nvOf(instance);
        write(S3_Parameter_List, instance, 250);
        write(S3_Modbus_Address, instance, address);
        write(S3_Function_Code, instance, 3);
        write(S3_Data_Type, instance, type);
        write(S3_Priority, instance, priority);
        EXPECT_EQ(nv->param_list, 250);
    }

    std::size_t first_ = 0;
    // Read by the fake slave's thread while the test sets them.
    std::vector<std::atomic<u16>> registers = std::vector<std::atomic<u16>>(256);
    std::atomic<bool> silent{false};
    std::atomic<bool> echoWrong{false};
    std::atomic<u8> exceptionCode{0};
};

// The ping task as the block sees it through its hooks.
struct FakePing {
    u8 status = 0;
    std::vector<std::string> hosts;
};
// At namespace scope so that the hook lambdas can reach it without a capture.
FakePing g_ping;

TEST_F(ModbusDeviceBlock, FirstConfigurationCycleLeavesItemsIdleWithoutData) {
    // SetUp has already run the first configuration cycle, so these are its results. With no
    // profile chosen, the list offers just 250 and 251.
    const ModbusDevice_ram_t* item = ramOf(kItem1);
    EXPECT_EQ(item->status, MC_IDLE);
    EXPECT_EQ(item->pv_status, 9);
    EXPECT_EQ(item->priority_lim, 2);
    EXPECT_EQ(item->param_lo, 250);
    EXPECT_EQ(item->param_hi, 251);
    EXPECT_EQ(ramOf(0)->search_result, 2);  // Unavailable
    cycle();
    EXPECT_EQ(item->status, MC_IDLE);  // Parameter List Off: no transaction
    EXPECT_EQ(item->pv_status, 1);
    EXPECT_TRUE(requests(3).empty());
}

TEST_F(ModbusDeviceBlock, ColdStartGivesEverySlaveAUnitIdWithinItsLimits) {
    // A value outside the limits would be raised later, changing the stored configuration.
    EXPECT_EQ(nvOf(0)->unit_id, 1);
    for (u8 i = 1; i < kSlaves; ++i) EXPECT_EQ(nvOf(i)->unit_id, i);
}

TEST_F(ModbusDeviceBlock, ReadShowsNoDataThenTheValueAndTheCountersCount) {
    registers[10] = 1234;
    userDefinedRead(kItem1, 10, MC_INT, MC_HIGH);
    nvOf(0)->online = 1;
    cycle();  // the writes' recreate
    cycle();
    // No tick has passed since the device went online, so the read is registered but has no answer
    // yet: No Data and pending.
    EXPECT_EQ(ramOf(kItem1)->pv_status, 9);
    EXPECT_EQ(ramOf(kItem1)->status, MC_PENDING);
    ASSERT_TRUE(cyclesUntil([] { return ramOf(kItem1)->status == MC_SUCCESS; }));
    EXPECT_EQ(ramOf(kItem1)->pv.get(), 1234.0f);
    EXPECT_EQ(ramOf(kItem1)->pv_status, 0);
    ASSERT_FALSE(requests(3).empty());
    EXPECT_EQ(reg(requests(3).back()), 10);
    // At least 1 and not exactly 1, because a High priority read repeats and may have gone out
    // again by now.
    EXPECT_GE(ramOf(0)->counts[0].get(), 1);  // Total
    EXPECT_GE(ramOf(0)->counts[1].get(), 1);  // Successful
    EXPECT_EQ(ramOf(0)->comms_failure, 0);

    // Reset is an action: one cycle clears the counters and the device status, and puts the
    // parameter itself back to 0.
    write(S2_Reset, 0, 1);
    cycle();
    EXPECT_EQ(ramOf(0)->counts[0].get(), 0);
    EXPECT_EQ(ramOf(0)->counts[1].get(), 0);
    EXPECT_EQ(ramOf(0)->device_status, 0);
    EXPECT_EQ(ramOf(0)->reset, 0);
}

TEST_F(ModbusDeviceBlock, ASilentSlaveGivesErrorStatusTimeoutAndCommsFailure) {
    silent = true;
    nvOf(0)->timeout = 100.0f;
    // Without retries the first unanswered request already ends in a time-out.
    nvOf(0)->retries = 0;
    userDefinedRead(kItem1, 10, MC_INT, MC_HIGH);
    nvOf(0)->online = 1;
    cycle();
    cycle();
    EXPECT_EQ(ramOf(kItem1)->pv_status, 9);
    ASSERT_TRUE(cyclesUntil([] { return ramOf(kItem1)->status == MC_TIMEOUT; }));
    EXPECT_EQ(ramOf(kItem1)->pv_status, 7);
    EXPECT_EQ(ramOf(0)->comms_failure, 1);
}

// Comms Failure follows the device's status: a gateway's faults and a refused connection are
// failures, an exception from a slave that answers is not. Slave 2 is refused from the start
// (an offline device is tried again only after a long pause).
TEST_F(ModbusDeviceBlock, CommsFailureFollowsTheDevicesStatus) {
    struct Case {
        u8 slave;
        u8 exception;
        u8 deviceStatus;
        u8 commsFailure;
    } const cases[] = {
        {1, 0, MC_CONNECT_FAIL, 1},
        {0, 2, MC_ILLEGAL_ADDRESS, 0},
        {0, 10, MC_BAD_GATEWAY, 1},
        {0, 11, MC_NO_RESPONSE, 1},
    };
    setText(1, "127.0.0.4");
    // Each slave gets a data item of its own, so both device tasks have something to send. The
    // exception codes reach slave 0 alone, because slave 1's connection is never accepted.
    for (u8 slave : {0, 1}) {
        nvOf(slave)->timeout = 100.0f;
        nvOf(slave)->retries = 0;
        userDefinedRead(kItem1 + slave, 10, MC_INT, MC_HIGH);
        write(S3_Slave_Device, kItem1 + slave, slave);
        nvOf(slave)->online = 1;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("slave " + std::to_string(c.slave + 1) + ", exception " + std::to_string(c.exception));
        exceptionCode = c.exception;
        const ModbusDevice_ram_t* ram = ramOf(c.slave);
        // Both values must agree in the same cycle. Waiting for the status alone could catch the
        // failure flag of the case before.
        EXPECT_TRUE(cyclesUntil([&c, ram] {
            return ram->device_status == c.deviceStatus && ram->comms_failure == c.commsFailure;
        })) << "device status "
            << int{ram->device_status} << ", comms failure " << int{ram->comms_failure};
    }
    // TearDown takes only slave 0 offline, so this one has to be done here.
    nvOf(1)->online = 0;
}

TEST_F(ModbusDeviceBlock, FunctionCodeAndDataTypeRules) {
    struct Case {
        u8 function, typeBefore, typeAfter;
    } const cases[] = {
        {1, MC_REAL, MC_UBYTE}, {2, MC_INT, MC_UBYTE}, {5, MC_UINT, MC_UBYTE},          {6, MC_REAL, MC_INT},
        {6, MC_UINT, MC_UINT},  {16, MC_INT, MC_REAL}, {16, MC_BIT, MC_REAL},           {16, MC_UBYTE, MC_REAL},
        {16, MC_DINT, MC_DINT}, {3, MC_BIT, MC_BIT},   {4, MC_REAL_SWAP, MC_REAL_SWAP},
    };
    write(S3_Parameter_List, kItem1, 250);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "function " << int{c.function} << " type " << int{c.typeBefore});
        // Set directly in the stored data, so that no rule is applied to the starting type and the
        // function code write alone decides the outcome.
        nvOf(kItem1)->data_type = c.typeBefore;
        write(S3_Function_Code, kItem1, c.function);
        // Function 6 writes a single 16-bit register, so a REAL becomes an INT while a UINT may
        // stay. Function 16 turns the types of 16 bits or fewer into REAL and keeps a DINT.
        // Functions 1, 2 and 5 deal in bits and use UBYTE.
        EXPECT_EQ(nvOf(kItem1)->data_type, c.typeAfter);
        // Functions 1 to 4 are reads and stop at priority 2. The writes go up to 3, which adds
        // Acyclic.
        EXPECT_EQ(ramOf(kItem1)->priority_lim, c.function <= 4 ? 2 : 3);
    }
    // Data Type written afterwards meets the same rules.
    write(S3_Function_Code, kItem1, 16);
    write(S3_Data_Type, kItem1, MC_INT);
    EXPECT_EQ(nvOf(kItem1)->data_type, MC_REAL);
    // A read that was Acyclic becomes Low.
    write(S3_Priority, kItem1, MC_ACYCLIC);
    write(S3_Function_Code, kItem1, 3);
    EXPECT_EQ(nvOf(kItem1)->priority, MC_LOW);
}

TEST_F(ModbusDeviceBlock, CyclicWritePutsTheValueIntoTheSlavesRegisters) {
    write(S3_Parameter_List, kItem1, 250);
    write(S3_Function_Code, kItem1, 16);
    write(S3_Modbus_Address, kItem1, 20);
    write(S3_Priority, kItem1, MC_HIGH);
    ParamValue v;
    v.f32v = 12.5f;
    v.status = 0;
    testsupport::BlockRun(ModbusDevice_CLASS_ID, kItem1).set(S3_Value, v);
    nvOf(0)->online = 1;
    ASSERT_TRUE(cyclesUntil([&] { return !requests(16).empty(); }));
    const Frame f = requests(16).front();
    // In a function 16 request the data starts at byte 13, after the address, the quantity and the
    // byte count. One REAL takes it to 17 bytes.
    ASSERT_GE(f.size(), 17u);
    EXPECT_EQ(f[7], 16);
    EXPECT_EQ(reg(f), 20);
    // 12.5 is 1.5625 * 2^3, which as an IEEE single is 0x41480000. It is sent with the high word
    // first.
    EXPECT_EQ(Frame(f.begin() + 13, f.begin() + 17), (Frame{0x41, 0x48, 0x00, 0x00}));
}

TEST_F(ModbusDeviceBlock, AcyclicSendGoesOutOnceAndSendReturnsToNo) {
    write(S3_Parameter_List, kItem1, 250);
    write(S3_Function_Code, kItem1, 6);
    write(S3_Data_Type, kItem1, MC_INT);
    write(S3_Modbus_Address, kItem1, 30);
    write(S3_Priority, kItem1, MC_ACYCLIC);
    testsupport::BlockRun(ModbusDevice_CLASS_ID, kItem1).set(S3_Value, ParamValue{.f32v = 7.0f});
    nvOf(0)->online = 1;
    ticks(20);
    EXPECT_TRUE(requests(6).empty());  // nothing without Send
    write(S3_Send, kItem1, 1);
    // Send going back to 0 marks the end of the transaction, so it is what the test waits for.
    ASSERT_TRUE(cyclesUntil([] { return ramOf(kItem1)->send == 0; }));
    // Another 400 engine cycles give a repeated write the chance to appear before the requests are
    // counted.
    ticks(20);
    ASSERT_EQ(requests(6).size(), 1u);
    EXPECT_EQ(reg(requests(6).front()), 30);
    EXPECT_EQ(ramOf(kItem1)->status, MC_SUCCESS);
}

TEST_F(ModbusDeviceBlock, ARecreateWaitsForTheDeviceTaskWithoutBlockingTheEngine) {
    userDefinedRead(kItem1, 10, MC_INT, MC_HIGH);
    registers[11] = 77;
    nvOf(0)->online = 1;
    ASSERT_TRUE(cyclesUntil([] { return ramOf(kItem1)->status == MC_SUCCESS; }));
    write(S3_Modbus_Address, kItem1, 11);  // recreate
    // The status can still be the old read's success when this starts, so the value is checked
    // too: 77 is held by register 11, the new address.
    ASSERT_TRUE(cyclesUntil([] { return ramOf(kItem1)->status == MC_SUCCESS && ramOf(kItem1)->pv.get() == 77.0f; }));
}

TEST_F(ModbusDeviceBlock, ARecreateOfATransactionInUseMarksItUnregisteredAndNeverRetriesIt) {
    silent = true;
    // A long time-out keeps the first read in use while the item is changed, and the three retries
    // would show up if the old read were still entitled to them.
    nvOf(0)->timeout = 2000.0f;
    nvOf(0)->retries = 3;
    registers[11] = 77;
    userDefinedRead(kItem1, 10, MC_INT, MC_HIGH);
    nvOf(0)->online = 1;
    ASSERT_TRUE(cyclesUntil([&] { return !requests(3).empty(); }));
    // The device task now waits for the reply, holding the read.
    write(S3_Modbus_Address, kItem1, 11);
    cycle();
    EXPECT_EQ(ramOf(kItem1)->pv_status, 9);
    // From here on the slave answers, so a retry of register 10 would succeed and be counted
    // below.
    silent = false;
    // The higher bound leaves room for the old request's time-out, which has to pass before the
    // new read gets its turn.
    ASSERT_TRUE(cyclesUntil([] { return ramOf(kItem1)->status == MC_SUCCESS; }, 2000));
    EXPECT_EQ(ramOf(kItem1)->pv.get(), 77.0f);
    std::size_t reg10 = 0;
    for (const Frame& f : requests(3)) reg10 += reg(f) == 10 ? 1 : 0;
    EXPECT_EQ(reg10, 1u);  // not retried once unregistered
}

TEST_F(ModbusDeviceBlock, SearchIdentifiesTheSlave) {
    // The search reads register 122 and recognises the device by the type code found there.
    registers[122] = mbid::kTypeCode;
    write(S3_Slave_Device, kItem1, 0);
    write(S1_Search_Device, 0, 1);
    cycle();
    EXPECT_EQ(ramOf(0)->search_result, 0);  // Searching
    ASSERT_TRUE(cyclesUntil([] { return ramOf(0)->search_result != 0; }));
    EXPECT_EQ(ramOf(0)->search_result, 1);  // Available
    EXPECT_EQ(ramOf(0)->search_device, 0);
    // Finding the device also configures it: the profile, the time-out and the block size are set.
    // The new profile's list starts at 135, so the item's old entry no longer fits and goes to
    // 191.
    EXPECT_EQ(nvOf(0)->profile, 10);
    EXPECT_EQ(nvOf(0)->timeout.get(), 500.0f);
    EXPECT_EQ(nvOf(0)->max_block, 124);
    EXPECT_EQ(ramOf(kItem1)->param_lo, 135);
    EXPECT_EQ(nvOf(kItem1)->param_list, 191);  // outside the new range: Off
    ASSERT_FALSE(requests(3).empty());
    EXPECT_EQ(reg(requests(3).front()), 122);
}

TEST_F(ModbusDeviceBlock, SearchOfARefusingSlaveIsUnreachableAtOnceAndOfASilentOneUnavailableAfterTwoReads) {
    setText(0, "127.0.0.4");  // nothing listens there
    write(S1_Search_Device, 0, 1);
    cycle();
    EXPECT_EQ(ramOf(0)->search_result, 0);  // Searching
    ASSERT_TRUE(cyclesUntil([] { return ramOf(0)->search_result != 0; }));
    EXPECT_EQ(ramOf(0)->search_result, 3);  // Unreachable

    setText(0, "127.0.0.3");
    silent = true;
    // An id unlike the default 1 and the fallback 255, so the log shows which of the addresses a
    // read was sent to.
    nvOf(0)->unit_id = 9;
    write(S1_Search_Device, 0, 1);
    cycle();
    // Byte 6 is the unit id. The result is accepted only after a read to unit 255, so the test
    // cannot end between the two attempts.
    const auto askedAll = [&] {
        const std::vector<Frame> reads = requests(3);
        return !reads.empty() && reads.back()[6] == 255;
    };
    ASSERT_TRUE(cyclesUntil([&] { return askedAll() && ramOf(0)->search_result != 0; }, 4000));
    EXPECT_EQ(ramOf(0)->search_result, 2);  // Unavailable
    // Its own unit id first (with the request device's retries), then 255.
    std::vector<u8> units;
    // Repeated reads to the same unit are folded into one entry: 9, 9, 255 becomes {9, 255}. The
    // number of retries therefore does not matter here.
    for (const Frame& f : requests(3)) {
        if (units.empty() || units.back() != f[6]) units.push_back(f[6]);
    }
    EXPECT_EQ(units, (std::vector<u8>{9, 255}));
}

TEST_F(ModbusDeviceBlock, RuleSAndTheRightOfAWritingConnection) {
    constexpr u8 kSlot = 7;
    constexpr u16 kUser = 12;
    // Static because the permission hook below has no capture and still has to see it change from
    // case to case.
    static bool g_full = false;
    connectionTableOpen();
    ASSERT_TRUE(connectionSlotOccupy(kSlot));
    connectionSetUser(kSlot, USER_SESSION, kUser);
    connectionSetUserLoggedIn(kSlot, USER_SESSION);
    // Grants permission 8 to this user alone, and only while g_full is set. The table is
    // registered by address, so it has static storage.
    static constexpr UserTableHooks kTable{
        .has_permission = [](void*, u16 user, u8 p) { return user == kUser && p == 8 && g_full; }};
    security_ports::set_user_table(&kTable);
    struct Case {
        // A running search locks Online for everyone. Otherwise it is locked only for a connection
        // that is writing without the full right: {true, true, true} stays locked although the
        // right is there.
        bool searching, writing, full, alterable;
    } const cases[] = {
        {false, false, false, true}, {false, true, false, false}, {false, true, true, true},
        {true, false, false, false}, {true, true, true, false},
    };
    const CISP online = testsupport::BlockRun(ModbusDevice_CLASS_ID, 0).at(S1_Online);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.searching << c.writing << c.full);
        // Ends the search of the case before, which would otherwise still lock the parameter.
        resetWhileTheClockMoves();
        setText(0, "127.0.0.4");
        if (c.searching) {
            // Set directly in RAM, since a parameter write would itself be subject to the rights
            // under test. The cycle then starts the search.
            ramOf(0)->search_device = 1;
            cycle();
        }
        g_full = c.full;
        connectionSetWriting(kSlot, c.writing);
        EXPECT_EQ(isAlterable(online, 2, 2, kSlot), c.alterable);
    }
    security_ports::set_user_table(nullptr);
    connectionTableClose();
}

// In operation a master changes Online, the written values and the diagnostics' actions; every
// other setting waits for configuration.
TEST_F(ModbusDeviceBlock, InOperationOnlyOnlineTheValuesAndTheActionsChange) {
    write(S3_Parameter_List, kItem1, 250);
    // Function 16 makes the item a write, so its Value is something a master supplies.
    write(S3_Function_Code, kItem1, 16);
    struct Case {
        u8 instance;
        CISP param;
        bool inOperation;
    } const cases[] = {
        {0, S1_Online, true},
        {0, S1_Search_Device, true},
        {0, S2_Reset, true},
        {0, S2_Ping, true},
        {kItem1, S3_Value, true},
        {0, S1_IP_Address, false},
        {0, S1_Unit_Id, false},
        {0, S1_Timeout, false},
        {0, S1_Profile, false},
        {0, S1_High_Priority, false},
        {kItem1, S3_Parameter_List, false},
        {kItem1, S3_Modbus_Address, false},
        {kItem1, S3_Priority, false},
        {kItem1, S3_Descriptor, false},
    };
    static u8 g_mode = 0;
    testsupport::set_instrument_mode([](void*) { return g_mode; });
    // Mode 0 is operation and mode 2 configuration. In mode 2 all the listed parameters can be
    // changed; in mode 0 only those marked inOperation.
    for (u8 mode : {0, 2}) {
        g_mode = mode;
        for (const Case& c : cases) {
            const CISP cisp = testsupport::BlockRun(ModbusDevice_CLASS_ID, c.instance).at(c.param);
            EXPECT_EQ(isAlterable(cisp, 2, 2, 0), mode == 2 || c.inOperation)
                << std::hex << cisp << " in mode " << int{mode};
        }
    }
    testsupport::set_instrument_mode(nullptr);
}

TEST_F(ModbusDeviceBlock, PingAsksThePingTaskOnceAndEndsWhenItHasFinished) {
    g_ping = FakePing{};
    ModbusDeviceHooks hooks;
    hooks.ping_initiate = [](const char* host) {
        g_ping.hosts.emplace_back(host);
        g_ping.status = 1;
    };
    hooks.ping_status = [] { return g_ping.status; };
    ModbusDevice_set_hooks(hooks);
    write(S2_Ping, 0, 1);
    // Still alterable right after the write, because no cycle has run and the ping task has not
    // been asked. Two cycles later the ping is running and the parameter is locked.
    EXPECT_TRUE(isAlterable(testsupport::BlockRun(ModbusDevice_CLASS_ID, 0).at(S2_Ping), 2, 0, 0));
    cycle();
    cycle();
    EXPECT_EQ(g_ping.hosts, (std::vector<std::string>{"127.0.0.3"}));
    EXPECT_EQ(ramOf(0)->ping, 1);
    EXPECT_FALSE(isAlterable(testsupport::BlockRun(ModbusDevice_CLASS_ID, 0).at(S2_Ping), 2, 0, 0));
    g_ping.status = 2;  // a reply
    cycle();
    EXPECT_EQ(ramOf(0)->ping, 0);
    // One more cycle after the end shows that the finished ping is not started again.
    cycle();
    EXPECT_EQ(g_ping.hosts.size(), 1u);
    // The hooks are shared by all tests, so they are put back to empty.
    ModbusDevice_set_hooks({});
}

TEST_F(ModbusDeviceBlock, LoopbackShowsAMismatchAsLoopbackFailAndCommsFailure) {
    struct Case {
        bool wrong;
        u8 deviceStatus, commsFailure;
    } const cases[] = {{false, MC_SUCCESS, 0}, {true, MC_LOOPBACK_FAIL, 1}};
    nvOf(0)->online = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrong);
        echoWrong = c.wrong;
        write(S2_Loopback_Test, 0, 1);
        ASSERT_TRUE(cyclesUntil([] { return ramOf(0)->loopback == 0; }));
        // The loopback request clears as it ends. One more cycle lets the device status and the
        // failure flag be brought up to date.
        cycle();
        EXPECT_EQ(ramOf(0)->device_status, c.deviceStatus);
        EXPECT_EQ(ramOf(0)->comms_failure, c.commsFailure);
    }
    // One request for each case: a wrong echo is reported and not retried.
    EXPECT_EQ(requests(8).size(), 2u);
}

TEST_F(ModbusDeviceBlock, AnInvalidAddressIsReplacedByTheFixedOne) {
    ModbusDeviceHooks hooks;
    // Accepts any text that begins with 1, which is enough to tell a real address from the typed
    // word.
    hooks.valid_ip_address = [](const char16be* text) -> u8 { return text[0].get() == '1' ? 1 : 0; };
    ModbusDevice_set_hooks(hooks);
    const CISP address = testsupport::BlockRun(ModbusDevice_CLASS_ID, 0).at(S1_IP_Address);
    const std::string typed = "nonsense";
    testsupport::set_instrument_mode([](void*) { return u8{2}; });  // an address is typed in configuration
    // Runs one step past the text to write the terminating zero, as a user's entry would end:
    // characters 0 to 7, then 0 at position 8.
    for (std::size_t i = 0; i <= typed.size(); ++i) {
        pa_write_unicode_char(i < typed.size() ? typed[i] : 0, 7, address, 0, static_cast<u8>(i), 0);
    }
    testsupport::set_instrument_mode(nullptr);
    std::string now;
    for (const char16be* c = nvOf(0)->ip_address; c->get() != 0; ++c) now.push_back(static_cast<char>(c->get()));
    EXPECT_EQ(now, kInvalidAddress);
    ModbusDevice_set_hooks({});
}

TEST_F(ModbusDeviceBlock, ANewProfileTurnsAPollingItemOffAndItsPollingStops) {
    write(S1_Profile, 0, 1);
    write(S3_Parameter_List, kItem1, 40);  // Tarn4 Loop PV
    // Choosing a list entry fills in the address and the priority from the profile; the test
    // writes neither.
    EXPECT_EQ(nvOf(kItem1)->modbus_address.get(), 0x5F74);
    EXPECT_EQ(nvOf(kItem1)->priority, MC_HIGH);
    nvOf(0)->online = 1;
    ASSERT_TRUE(cyclesUntil([&] { return !requests(3).empty(); }));
    // The list entry belonged to the old profile, so the item falls to 119, which is Off in the
    // new one.
    write(S1_Profile, 0, 2);
    EXPECT_EQ(nvOf(kItem1)->param_list, 119);
    cycle();
    cycle();
    // Counted after two cycles, so that the block has dropped the transaction first. The 400
    // cycles that follow must not add a request.
    const std::size_t before = requests(3).size();
    ticks(20);
    EXPECT_EQ(requests(3).size(), before);
    EXPECT_EQ(ramOf(kItem1)->status, MC_IDLE);
}

TEST_F(ModbusDeviceBlock, NumberIsClippedWhenTheParameterListChanges) {
    write(S1_Profile, 0, 1);
    write(S3_Parameter_List, kItem1, 53);  // Module PV: 32 instances
    write(S3_Number, kItem1, 30);
    // Number counts from 1, so instance 30 lies 29 steps of 0x46 above the first: 0x5019 + 0x7EE =
    // 0x5807.
    EXPECT_EQ(nvOf(kItem1)->modbus_address.get(), 0x5019 + 29 * 0x46);
    write(S3_Parameter_List, kItem1, 44);  // Target SP: 16 instances
    // 30 is beyond the 16 instances of the new entry and is cut to 16. The address follows the
    // clipped number: 0x5F77 + 15 * 0xEE = 0x6D69.
    EXPECT_EQ(nvOf(kItem1)->number, 16);
    EXPECT_EQ(ramOf(kItem1)->instance_hi, 16);
    EXPECT_EQ(nvOf(kItem1)->modbus_address.get(), 0x5F77 + 15 * 0xEE);
}

}  // namespace
