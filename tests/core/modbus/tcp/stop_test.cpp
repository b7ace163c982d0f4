// The instrument stopping (the kernel ending every task) while the slave listens and a master is
// connected: the listener and the connection task, both waiting on sockets, end with the rest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "mbtcp/fb_modbus.h"

namespace {

int connect_to(u16 port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

TEST(SlaveStop, TheKernelShutdownEndsTheTasksWaitingOnSockets) {
    kernel::clockStart(kernel::ClockMode::Real);
    initialise_x();
    auto slave = std::make_unique<fb_modbus>(MbListenConfig{INADDR_LOOPBACK, 0});
    slave->start();
    for (int i = 0; i < 500 && slave->manager()->boundPort() == 0; ++i) taskDelay(1);
    ASSERT_NE(slave->manager()->boundPort(), 0);
    const int master = connect_to(slave->manager()->boundPort());
    for (int i = 0; i < 500 && !slave->manager()->slotBusy(0); ++i) taskDelay(1);
    ASSERT_TRUE(slave->manager()->slotBusy(0));
    for (const char* name : {"MBL", "MBD", "MBC00"}) EXPECT_NE(taskNameToId(name), ERROR) << name;

    testing::internal::CaptureStderr();
    kernel::clockShutdown();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("did not end"), std::string::npos) << said;
    // What is left of the slave is freed without its tasks.
    slave.reset();
    close(master);
}

}  // namespace
