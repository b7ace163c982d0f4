// The class-wide devices and the trace port: the devices' tasks are made once however often the
// count is set, and a trace port hands the traces to the client it waits for. The devices live for
// the whole program, as on the instrument, so one manual clock runs for every test here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_slave.h"
#include "kernel/clock.h"
#include "master/mc_device.h"
#include "master/mc_diagnostics.h"
#include "shell/console_out.h"
#include "shell/shell.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"

namespace {

using mctest::FakeSlave;
using mctest::Frame;

class ManualClock : public ::testing::Environment {
public:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }
};
[[maybe_unused]] ::testing::Environment* const kClock = ::testing::AddGlobalTestEnvironment(new ManualClock);

// The names of the master's tasks, sorted.
std::vector<std::string> masterTasks() {
    std::vector<TaskInfo> tasks(512);
    const int n = taskListGet(tasks.data(), static_cast<int>(tasks.size()));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        if (std::string(tasks[i].name).rfind("MC", 0) == 0) names.emplace_back(tasks[i].name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the device's next sweep of its high list.
void nextSweep() {
    maintain_system_ticks(1);
    kernel::clockAdvanceSysTicks(1);
}

TEST(McDeviceCreation, ThirtyTwoTasksOnceAndASmallerCountParksTheRest) {
    std::vector<std::string> expected;
    for (int i = 0; i < 32; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "MC%02d", i);
        expected.emplace_back(name);
    }
    expected.emplace_back("MCUR");
    std::sort(expected.begin(), expected.end());

    FakeSlave slave;
    slave.respond([](const Frame& r) { return mctest::registers(r, {5}); });
    mc_deviceRunnable::setSlavePort(slave.port());
    mc_deviceRunnable::setNumberOfDevices(32);
    mc_deviceRunnable::setNumberOfDevices(32);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(masterTasks(), expected);
    EXPECT_EQ(mc_deviceRunnable::numberOfDevices(), 32);
    mc_deviceRunnable* const device = mc_deviceRunnable::getDevice(5);
    ASSERT_NE(device, nullptr);

    auto* read = new mc_dataReadDouble(MC_READ_HOLDING_REGISTERS, 100, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
    device->setAddressOrName("127.0.0.3");
    device->setOnline(true);
    device->add(read, MC_HIGH);
    // Its list is due from the task's start: enabling it sweeps at once, before the clock moves. A
    // sweep of the test's here could come as a second one before the count parks it.
    device->setEnable(true);
    ASSERT_TRUE(slave.waitForRequests(1));
    ASSERT_TRUE(mctest::eventually([&] { return read->getStatus() == MC_SUCCESS; }));

    mc_deviceRunnable::setNumberOfDevices(4);
    EXPECT_EQ(mc_deviceRunnable::numberOfDevices(), 4);
    EXPECT_EQ(mc_deviceRunnable::getDevice(5), nullptr);
    for (int i = 0; i < 5; ++i) nextSweep();
    EXPECT_EQ(slave.requests(), 1u) << "a device above the count is parked";

    mc_deviceRunnable::setNumberOfDevices(32);
    EXPECT_EQ(mc_deviceRunnable::getDevice(5), device) << "kept, not made again";
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(masterTasks(), expected);
    device->setEnable(true);
    nextSweep();
    EXPECT_TRUE(slave.waitForRequests(2)) << "enabling wakes it again";

    mc_deviceRunnable::setNumberOfDevices(0);
    ASSERT_TRUE(mctest::eventually([&] { return !read->getDeleteSafe(); }));
    mc_data::deleteTransaction(read);
    // The unregistered device, which had nothing to do, prunes the connection the device opened
    // once it has been idle for 5 s.
    EXPECT_EQ(mc_deviceRunnable::pool().size(), 1u);
    for (int i = 0; i < 400 && mc_deviceRunnable::pool().size() != 0; ++i) nextSweep();
    EXPECT_EQ(mc_deviceRunnable::pool().size(), 0u);
}

// A client of the trace port, from the given loopback address.
class PortClient {
public:
    PortClient(const char* from, int port) {
        for (int i = 0; i < 5000 && !connected_; ++i) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, from, &a.sin_addr);
            bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            a.sin_port = htons(static_cast<u16>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            if (connected_) break;
            ::close(fd_);
            fd_ = -1;
            kernel::clockSettle();
            usleep(1000);
        }
    }
    ~PortClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // Reads (driving exchanges with step) until text arrived; false at the end or after a bound.
    bool waitFor(
        const std::string& text, const std::function<void()>& step = [] {}) {
        for (int i = 0; i < 5000; ++i) {
            if (seen_.find(text) != std::string::npos) return true;
            step();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1) != 1) continue;
            char c[512];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return false;
            seen_.append(c, static_cast<std::size_t>(n));
        }
        return seen_.find(text) != std::string::npos;
    }
    // True once the other side closed the connection.
    bool closed() {
        for (int i = 0; i < 5000; ++i) {
            kernel::clockSettle();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1) != 1) continue;
            char c[512];
            if (::recv(fd_, c, sizeof c, 0) <= 0) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string seen_;
};

// Device 0 polling a fake slave on 127.0.0.3 with tracing on.
class McdVerbosePort : public ::testing::Test {
protected:
    void SetUp() override {
        slave_.respond([](const Frame& r) { return mctest::registers(r, {9}); });
        mc_deviceRunnable::setSlavePort(slave_.port());
        mc_deviceRunnable::setNumberOfDevices(1);
        device_ = mc_deviceRunnable::getDevice(0);
        ASSERT_NE(device_, nullptr);
        read_ = new mc_dataReadDouble(MC_READ_HOLDING_REGISTERS, 100, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
        device_->setAddressOrName("127.0.0.3");
        device_->setOnline(true);
        device_->add(read_, MC_HIGH);
        device_->setVerbose(true);
        device_->setEnable(true);
    }
    void TearDown() override {
        if (device_ == nullptr) return;
        device_->setEnable(false);
        device_->setVerboseFile(nullptr);
        ASSERT_TRUE(mctest::eventually([&] { return !read_->getDeleteSafe(); }));
        mc_data::deleteTransaction(read_);
    }
    // Sweeps until the traced exchange reached the client (a time-out of a connection left from an
    // earlier slave may come first).
    static std::function<void()> sweeping() {
        return [] {
            maintain_system_ticks(1);
            kernel::clockAdvanceSysTicks(1);
        };
    }

    FakeSlave slave_;
    mc_deviceRunnable* device_ = nullptr;
    mc_data* read_ = nullptr;
};

TEST_F(McdVerbosePort, ClientTakesTheTracesAndAWaitWithoutOneGivesThemBackAfterSixtySeconds) {
    const int port = apptest::freeLoopbackPort();
    std::atomic<bool> done{false};
    testsupport::spawnTask([&] {
        mcd_verbosePort(0, port);
        done.store(true);
    });
    PortClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(mctest::eventually([&] { return done.load(); }));
    EXPECT_TRUE(client.waitFor("Host = 127.0.0.3:1\r\nRX Data  = ", sweeping()));
    EXPECT_TRUE(client.waitFor("Value = 9.000000\r\nStatus  = 0\r\n", sweeping()));

    done.store(false);
    testsupport::spawnTask([&] {
        mcd_verbosePort(0, apptest::freeLoopbackPort());
        done.store(true);
    });
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(60 * 60 - 1));
    EXPECT_FALSE(done.load()) << "waits 60 s";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    ASSERT_TRUE(mctest::eventually([&] { return done.load(); }));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ioGlobalStdSet(1, pair[0]);
    std::string console;
    for (int i = 0; i < 5000 && console.find("Status  = 0") == std::string::npos; ++i) {
        sweeping()();
        pollfd p{pair[1], POLLIN, 0};
        char c[512];
        ssize_t n = 0;
        if (::poll(&p, 1, 1) == 1 && (n = ::recv(pair[1], c, sizeof c, 0)) > 0)
            console.append(c, static_cast<std::size_t>(n));
    }
    ioGlobalStdSet(1, -1);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_NE(console.find("Host = 127.0.0.3:1\r\nRX Data  = "), std::string::npos) << "back on the console";
}

TEST_F(McdVerbosePort, FromTheNetworkConsoleOnlyItsPeerIsAccepted) {
    master::registerShellCommands();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int port = apptest::freeLoopbackPort();
    testsupport::spawnTask([&] { shell::runSession(pair[0], true, 0x7F000005); });
    const std::string line = "mcd_verbosePort(0, " + std::to_string(port) + ")\n";
    ASSERT_EQ(::send(pair[1], line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));

    PortClient stranger("127.0.0.6", port);
    ASSERT_TRUE(stranger.connected());
    EXPECT_TRUE(stranger.closed()) << "another address is turned away";
    PortClient peer("127.0.0.5", port);
    ASSERT_TRUE(peer.connected());
    EXPECT_TRUE(peer.waitFor("Host = 127.0.0.3:1\r\nRX Data  = ", sweeping()));

    ::close(pair[1]);
    ASSERT_TRUE(kernel::clockSettle());
    ::close(pair[0]);
}

}  // namespace
