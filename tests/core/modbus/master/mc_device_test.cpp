// Device tasks in manual time against a fake slave on 127.0.0.3: retries, counters, the offline
// rule and its probe, exception handling, achieved intervals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "access/own_bridges.h"
#include "base/be.h"
#include "child_process.h"
#include "fake_slave.h"
#include "kernel/clock.h"
#include "master/mc_device.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"

namespace {

using mctest::FakeSlave;
using mctest::Frame;

constexpr u64 kTimeoutTicks = 30;  // 500 ms of the 60 Hz system clock

class McDevice : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        mc_deviceRunnable::setSlavePort(slave_.port());
        pool_ = std::make_unique<mc_socketPool>();
    }
    void TearDown() override {
        if (device_) device_->requestStop();
        if (task_) mctest::taskEnded(*task_);
        task_.reset();
        read_.reset();
        extra_.clear();
        late_.reset();
        device_.reset();
        pool_.reset();
        kernel::clockShutdown();
    }
    // trace: the stream every exchange is traced to from the first one on (none: no tracing).
    void start(u16 retries, mc_data* alsoHigh = nullptr, FILE* trace = nullptr, const char* host = "127.0.0.3") {
        device_ = std::make_unique<mc_deviceRunnable>(0, pool_.get());
        device_->setAddressOrName(host);
        if (trace != nullptr) {
            device_->setVerbose(true);
            device_->setVerboseFile(trace);
        }
        device_->setRetries(retries);
        device_->setSocketTimeout(500);
        device_->setOnline(true);
        device_->setEnable(true);
        read_ = std::make_unique<mc_dataReadDouble>(MC_READ_HOLDING_REGISTERS, 100, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
        device_->add(read_.get(), MC_HIGH);
        if (alsoHigh != nullptr) device_->add(alsoHigh, MC_HIGH);
        for (const auto& [item, list] : extra_) device_->add(item.get(), list);
        task_ = std::make_unique<OSTask>("MC00", 103, 0, 4000, device_.get());
        task_->start();
        kernel::clockSettle();  // the high list is due at once: its first exchange is under way
    }

    FakeSlave slave_;
    std::unique_ptr<mc_socketPool> pool_;
    std::unique_ptr<mc_deviceRunnable> device_;
    std::unique_ptr<mc_dataReadDouble> read_;
    // Further items and their lists, added before the task starts.
    std::vector<std::pair<std::unique_ptr<mc_data>, ENUM_MCUpdateIntervals>> extra_;
    std::unique_ptr<mc_data> late_;  // an item a test queues while the task runs
    std::unique_ptr<OSTask> task_;
};

TEST_F(McDevice, SilentSlaveIsTriedRetriesPlusOneTimesThenOffline) {
    mc_dataReadDouble other(MC_READ_HOLDING_REGISTERS, 500, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
    start(3, &other);
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(slave_.waitForRequests(attempt)) << attempt;
        EXPECT_FALSE(device_->isOffline());
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(kTimeoutTicks));
    }
    ASSERT_TRUE(mctest::eventually([&] { return device_->isOffline(); }));
    EXPECT_EQ(device_->getTOTAL_RQ(), 4u);
    EXPECT_EQ(device_->getTOTAL_TO(), 4u);
    EXPECT_EQ(device_->getTOTAL_RT(), 3u);
    EXPECT_EQ(device_->getTOTAL_BD(), 4u);
    EXPECT_EQ(device_->getTOTAL_RQ(), 0u) << "read and cleared";
    EXPECT_EQ(slave_.connections(), 4u) << "a time-out closes the connection";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));
    EXPECT_EQ(read_->getStatus(), MC_TIMEOUT);
    EXPECT_EQ(other.getStatus(), MC_TIMEOUT) << "every cyclic item of an offline device";
    EXPECT_EQ(device_->getDataStatus(), MC_TIMEOUT);
    device_->requestStop();
    task_.reset();
    mc_data::deleteTransaction(nullptr);
}

TEST_F(McDevice, ExceptionTwoIsNotRetried) {
    slave_.respond([](const Frame& r) { return mctest::exception(r, 2); });
    start(3);
    ASSERT_TRUE(mctest::eventually([&] { return read_->getStatus() == MC_ILLEGAL_ADDRESS; }));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10));
    EXPECT_EQ(slave_.requests(), 1u);
    EXPECT_EQ(device_->getTOTAL_02(), 1u);
    EXPECT_EQ(device_->getTOTAL_RQ(), 1u);
    EXPECT_EQ(device_->getTOTAL_RT(), 0u);
    EXPECT_EQ(device_->getStatus(), MC_ILLEGAL_ADDRESS);
    EXPECT_FALSE(device_->isOffline());
}

TEST_F(McDevice, ExceptionFourIsRetriedAfterFourTicks) {
    std::atomic<int> calls{0};
    slave_.respond([&](const Frame& r) { return calls++ == 0 ? mctest::exception(r, 4) : mctest::registers(r, {42}); });
    start(3);
    ASSERT_TRUE(mctest::eventually([&] { return device_->getStatus() == MC_SLAVE_FAILURE; }));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(3));
    EXPECT_EQ(slave_.requests(), 1u) << "the pause is 500 x 8 / 1000 = 4 ticks";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    ASSERT_TRUE(mctest::eventually([&] { return read_->getStatus() == MC_SUCCESS; }));
    EXPECT_DOUBLE_EQ(read_->readValue(), 42.0);
    EXPECT_EQ(device_->getTOTAL_04(), 1u);
    EXPECT_EQ(device_->getTOTAL_RT(), 1u);
    EXPECT_EQ(device_->getTOTAL_GD(), 1u);
}

TEST_F(McDevice, OfflineDeviceProbesEvery482IterationsAndComesBack) {
    start(0);
    ASSERT_TRUE(slave_.waitForRequests(1));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(kTimeoutTicks));
    ASSERT_TRUE(mctest::eventually([&] { return device_->isOffline(); }));
    slave_.respond([](const Frame& r) { return mctest::registers(r, {1}); });
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(480));
    EXPECT_EQ(slave_.requests(), 1u);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));
    ASSERT_TRUE(slave_.waitForRequests(2));
    const Frame probe = slave_.request(1);
    EXPECT_EQ(Frame(probe.begin() + 7, probe.end()), (Frame{3, 0, 1, 0, 1})) << "register 1, one register";
    ASSERT_TRUE(mctest::eventually([&] { return !device_->isOffline(); }));
}

TEST_F(McDevice, SweepOfTwoAndAHalfPeriodsReportsThree) {
    std::atomic<bool> release{false};
    slave_.respond([&](const Frame& r) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mctest::registers(r, {7});
    });
    start(0);
    device_->setUpdateRate(MC_HIGH, 0.5);  // 4 engine ticks
    ASSERT_TRUE(slave_.waitForRequests(1));
    maintain_system_ticks(10);  // the sweep runs on while the slave takes its time
    release.store(true);
    ASSERT_TRUE(mctest::eventually([&] { return device_->getAHIGHI() > 0.0; }));
    EXPECT_DOUBLE_EQ(device_->getAHIGHI(), 1.5);
}

// A list of the shortest period (one engine tick, 0.125 s) is due again at the very tick its
// period ends: one sweep per engine tick, and that is the interval it reports.
TEST_F(McDevice, ListDueAtTheEndOfItsPeriodIsSweptEveryPeriod) {
    slave_.respond([](const Frame& r) { return mctest::registers(r, {7}); });
    start(0);
    constexpr int kBase = 103;
    const auto swept = [&] {
        int priority = -1;
        taskPriorityGet(taskNameToId("MC00"), &priority);
        return priority == kBase;  // back at its base once the sweep is complete
    };
    ASSERT_TRUE(slave_.waitForRequests(1));
    ASSERT_TRUE(mctest::eventually(swept));
    for (std::size_t tick = 1; tick <= 4; ++tick) {
        maintain_system_ticks(1);
        const auto servedAgain = [&] {
            kernel::clockAdvanceSysTicks(1);
            return slave_.requests() >= tick + 1;
        };
        ASSERT_TRUE(mctest::eventually(servedAgain)) << "engine tick " << tick;
        ASSERT_TRUE(mctest::eventually(swept));
        EXPECT_DOUBLE_EQ(device_->getAHIGHI(), 0.125) << "engine tick " << tick;
    }
    EXPECT_EQ(slave_.requests(), 5u);
}

// The task runs at its base priority number (103) plus 1, 2 or 3 while it serves an item of its
// high, medium or low list, at its base for a one-shot item (one queued in the middle of a sweep
// too), and returns to it between sweeps.
TEST_F(McDevice, ServesEachListAtItsOwnPriority) {
    struct Case {
        u16 reg;
        ENUM_MCUpdateIntervals list;
        int priority;
    };
    const Case cyclic[] = {{100, MC_HIGH, 104}, {2000, MC_HIGH, 104}, {3000, MC_MEDIUM, 105}, {4000, MC_LOW, 106}};
    const Case oneShot{5000, MC_ACYCLIC, 103};
    constexpr u16 kHeldReg = 3000;  // its answer waits until the one-shot item is queued
    std::atomic<bool> queued{false};
    std::mutex lock;
    std::map<u16, int> seen;
    slave_.respond([&](const Frame& r) {
        int priority = -1;
        taskPriorityGet(taskNameToId("MC00"), &priority);
        const u16 reg = load_be<u16>(r.data() + 8);
        {
            std::lock_guard<std::mutex> hold(lock);
            seen.emplace(reg, priority);
        }
        while (reg == kHeldReg && !queued.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mctest::registers(r, std::vector<u16>(r[11], 1));
    });
    for (const Case& c : cyclic) {
        if (c.reg == 100) continue;  // the fixture's own item
        extra_.emplace_back(
            std::make_unique<mc_dataReadDouble>(MC_READ_HOLDING_REGISTERS, c.reg, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0),
            c.list);
    }
    start(0);
    ASSERT_TRUE(slave_.waitForRequests(3));  // both high items, then the held medium one
    late_ =
        std::make_unique<mc_dataReadDouble>(MC_READ_HOLDING_REGISTERS, oneShot.reg, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
    device_->add(late_.get(), oneShot.list);
    queued.store(true);
    ASSERT_TRUE(slave_.waitForRequests(std::size(cyclic) + 1));
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const Case& c : cyclic) EXPECT_EQ(seen[c.reg], c.priority) << c.reg;
        EXPECT_EQ(seen[oneShot.reg], oneShot.priority) << "served right after a medium item";
    }
    int priority = -1;
    EXPECT_TRUE(mctest::eventually([&] {
        kernel::clockAdvanceSysTicks(1);
        return taskPriorityGet(task_->get_taskid(), &priority) == OK && priority == 103;
    })) << priority;
}

// A traced read, byte for byte: the request before it is sent, then the reply with the value line
// of every member of a merged read.
struct TraceCase {
    const char* what;
    bool merged;
    const char* trace;
};

TEST_F(McDevice, TracesReadsByteForByte) {
    const TraceCase cases[] = {
        {"plain", false,
         "\r\nHost = 127.0.0.3:1\r\nFunction = 0x3\r\n"
         "TX Data  = 0x12 0x34 0x0 0x0 0x0 0x6 0x1 0x3 0x0 0x64 0x0 0x1 \r\n"
         "Host = 127.0.0.3:1\r\n"
         "RX Data  = 0x12 0x34 0x0 0x0 0x0 0x5 0x1 0x3 0x2 0x0 0x2A \r\n"
         "Value = 42.000000\r\n"
         "Status  = 0\r\n\r\n"},
        {"merged", true,
         "\r\nHost = 127.0.0.3:1\r\nFunction = 0x3\r\n"
         "TX Data  = 0x12 0x34 0x0 0x0 0x0 0x6 0x1 0x3 0x0 0x64 0x0 0x3 \r\n"
         "Host = 127.0.0.3:1\r\n"
         "RX Data  = 0x12 0x34 0x0 0x0 0x0 0x9 0x1 0x3 0x6 0x0 0x2A 0x0 0x0 0x1 0x2 \r\n"
         "Value = 42.000000\r\n"
         "Value = 258\r\n"
         "Status  = 0\r\n\r\n"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.what);
        char* text = nullptr;
        std::size_t length = 0;
        FILE* trace = open_memstream(&text, &length);
        ASSERT_NE(trace, nullptr);
        slave_.respond([](const Frame& r) {
            std::vector<u16> values{42, 0, 0x0102};
            values.resize(r[11]);
            return mctest::registers(r, values);
        });
        auto member = std::make_unique<mc_dataReadUnsignedInt>(MC_READ_HOLDING_REGISTERS, 102, MC_UINT);
        mc_data::m_tid.store(0x1234);
        start(0, c.merged ? member.get() : nullptr, trace);
        ASSERT_TRUE(mctest::eventually([&] { return read_->getStatus() == MC_SUCCESS; }));
        device_->requestStop();
        ASSERT_TRUE(mctest::taskEnded(*task_));
        task_.reset();
        std::fclose(trace);
        EXPECT_EQ(std::string(text, length), c.trace);
        std::free(text);
        member.reset();
        read_.reset();
        device_.reset();
    }
}

TEST_F(McDevice, RefusedConnectionIsConnectFailAndOffline) {
    mc_deviceRunnable::setSlavePort(1);  // nothing listens on 127.0.0.3:1
    start(2);
    ASSERT_TRUE(mctest::eventually([&] { return device_->getStatus() == MC_CONNECT_FAIL && device_->isOffline(); }));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(read_->getStatus(), MC_TIMEOUT) << "a cyclic item of an offline device";
    EXPECT_EQ(device_->getTOTAL_RQ(), 0u) << "nothing was exchanged";
}

// A slave off loopback and the host interface's network is refused by the network gate before a
// packet leaves (its log line names it), and fails as a refused connection does.
TEST_F(McDevice, UnreachableSlaveIsConnectFailWithoutAPacket) {
    testing::internal::CaptureStdout();
    start(2, nullptr, nullptr, "10.77.0.1");
    const bool failed =
        mctest::eventually([&] { return device_->getStatus() == MC_CONNECT_FAIL && device_->isOffline(); });
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failed);
    EXPECT_NE(log.find("network: 10.77.0.1 is neither loopback nor on the host interface's network"), std::string::npos)
        << log;
    EXPECT_EQ(device_->getTOTAL_RQ(), 0u);
}

// A host text that is no address and that no name resolves to. The look-up runs in a network of
// the test's own, without route or name server, so that nothing leaves the machine.
TEST(McUnknownHost, IsUnknownHostAndOffline) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        apptest::ownNetwork(false);
        kernel::clockStart(kernel::ClockMode::Manual);
        bool expected = false;
        {
            mc_socketPool pool;
            mc_deviceRunnable device(0, &pool);
            device.setAddressOrName("no-such-slave.invalid");
            device.setRetries(2);
            mc_dataReadDouble read(MC_READ_HOLDING_REGISTERS, 100, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
            std::atomic<ENUM_MCStatus> outcome{MC_IDLE};
            std::atomic<bool> done{false};
            // The look-up takes real time, which the manual clock does not wait for.
            testsupport::spawnTask([&] {
                outcome.store(device.transact(&read));
                done.store(true);
            });
            const bool ran = mctest::eventually([&] { return done.load(); });
            if (!ran) _exit(2);  // the task still uses what this scope holds
            std::fprintf(stderr, "ran %d, outcome %d, item %d, offline %d, requests %u\n", ran, outcome.load(),
                         read.getStatus(), device.isOffline(), device.getTOTAL_RQ());
            expected = ran && outcome == MC_UNKNOWN_HOST && read.getStatus() == MC_UNKNOWN_HOST && device.isOffline() &&
                       device.getTOTAL_RQ() == 0;
        }
        kernel::clockShutdown();
        _exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << apptest::kNoOwnNetwork;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "status 15 on device and item, offline, nothing exchanged";
}

// A device of the instrument's master polling holding register 100 of the slave at address, with a
// 500 ms time-out; stopped when it goes.
struct PollingDevice {
    PollingDevice(const char* address, int retries) : device(0, &pool) {
        device.setAddressOrName(address);
        device.setSocketTimeout(500);
        device.setRetries(retries);
        device.setOnline(true);
        device.setEnable(true);
        device.add(&read, MC_HIGH);
        task->start();
    }
    ~PollingDevice() {
        device.requestStop();
        mctest::taskEnded(*task);
    }
    mc_socketPool pool;
    mc_deviceRunnable device;
    mc_dataReadDouble read{MC_READ_HOLDING_REGISTERS, 100, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0};
    std::unique_ptr<OSTask> task = std::make_unique<OSTask>("MC00", 103, 0, 4000, &device);
};

// The instrument's own addresses share one connection with a fixed 60 s time-out, and a gateway's
// "no response" from them is a time-out. Their connection is registered as one of the instrument's
// own, so that its slave routes it as it routes its own bridges'.
class McLocalHost : public ::testing::TestWithParam<const char*> {};

TEST_P(McLocalHost, SixtySecondTimeOutAndNoResponseIsATimeOut) {
    const bool local = std::string(GetParam()) != "127.0.0.3";
    kernel::clockStart(kernel::ClockMode::Manual);
    {
        FakeSlave slave(GetParam());
        std::atomic<bool> answer{false};
        slave.respond([&](const Frame& r) { return answer.load() ? mctest::exception(r, 11) : Frame{}; });
        mc_deviceRunnable::setSlavePort(slave.port());
        PollingDevice polling(GetParam(), 0);
        mc_deviceRunnable& device = polling.device;
        kernel::clockSettle();
        ASSERT_TRUE(slave.waitForRequests(1));
        EXPECT_EQ(own_bridges::holds("127.0.0.1", slave.lastPeerPort()), local);
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(kTimeoutTicks));
        if (!local) EXPECT_TRUE(mctest::eventually([&] { return device.getTOTAL_TO() == 1; })) << "500 ms";
        if (local) {
            kernel::clockSettle();
            EXPECT_EQ(device.getTOTAL_TO(), 0u) << "not after 500 ms";
            ASSERT_TRUE(kernel::clockAdvanceSysTicks(60 * 60 - kTimeoutTicks - 1));
            EXPECT_FALSE(device.isOffline());
            ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
            EXPECT_TRUE(mctest::eventually([&] { return device.getTOTAL_TO() == 1; })) << "60 s";
            EXPECT_FALSE(own_bridges::holds("127.0.0.1", slave.lastPeerPort())) << "closed, forgotten";
        }
        answer.store(true);
        device.setOnline(true);
        ASSERT_TRUE(mctest::eventually([&] {
            kernel::clockAdvanceSysTicks(1);
            return device.getStatus() == (local ? MC_TIMEOUT : MC_NO_RESPONSE) && slave.requests() >= 2 &&
                   device.getTOTAL_RQ() > 0;
        }));
    }
    kernel::clockShutdown();
}

INSTANTIATE_TEST_SUITE_P(Hosts, McLocalHost, ::testing::Values("127.0.0.1", "127.0.0.2", "127.0.0.3"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& c : name) c = c == '.' ? '_' : c;
                             return name;
                         });

// Exception 4 from the instrument's own host (its slave refusing a unit id it does not serve) is
// retried after the device's own short back-off (4 ticks for 500 ms), not one measured on the minute
// that host gets to answer; and no back-off follows the last attempt: the item has its status at once.
TEST(McLocalHostRefusal, IsRetriedAfterTheDevicesBackOffAndReportedAtOnce) {
    kernel::clockStart(kernel::ClockMode::Manual);
    {
        FakeSlave slave("127.0.0.1");
        slave.respond([](const Frame& r) { return mctest::exception(r, 4); });
        mc_deviceRunnable::setSlavePort(slave.port());
        PollingDevice polling("127.0.0.1", 1);
        mc_deviceRunnable& device = polling.device;
        mc_dataReadDouble& read = polling.read;
        kernel::clockSettle();
        ASSERT_TRUE(slave.waitForRequests(1));
        // The refusal comes over a socket, outside the clock's view: the back-off counts from when
        // the task has it.
        u32 refusals = 0;
        ASSERT_TRUE(mctest::eventually([&] { return (refusals += device.getTOTAL_04()) == 1; }));
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(3));
        EXPECT_EQ(slave.requests(), 1u);
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
        ASSERT_TRUE(slave.waitForRequests(2));
        EXPECT_TRUE(mctest::eventually([&] { return read.getStatus() == MC_SLAVE_FAILURE; }));
        EXPECT_EQ(refusals + device.getTOTAL_04(), 2u);
    }
    kernel::clockShutdown();
}

TEST(McDeviceRegistry, MissingDeviceGivesBadGateway) {
    kernel::clockStart(kernel::ClockMode::Manual);
    {
        mc_dataReadDouble read(MC_READ_HOLDING_REGISTERS, 1, MC_INT, MC_SCALE_NONE, 0, 0, 0, 0);
        mc_deviceRunnable::add(40, &read, MC_HIGH);
        EXPECT_EQ(read.getStatus(), MC_BAD_GATEWAY);
        EXPECT_EQ(read.list.load(), nullptr);
        EXPECT_EQ(mc_deviceRunnable::getDevice(40), nullptr);
    }
    kernel::clockShutdown();
}

}  // namespace
