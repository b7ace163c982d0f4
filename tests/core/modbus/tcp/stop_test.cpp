// The instrument stopping (the kernel ending every task) while the slave listens, one master is
// connected and another has stopped reading its replies: the listener and the connection tasks,
// waiting on sockets to read or to write, end with the rest.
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

int connect_to(u16 port, int receive_buffer = 0) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
    // Programs on the loopback address are peers like any: slots 7 and 8.
    for (int i = 0; i < 500 && !slave->manager()->slotBusy(7); ++i) taskDelay(1);
    ASSERT_TRUE(slave->manager()->slotBusy(7));
    // Long reads, replies never read: the slave's send to this master soon cannot go on.
    const int deaf = connect_to(slave->manager()->boundPort(), 1024);
    const u8 read125[] = {0, 1, 0, 0, 0, 6, 255, 3, 0x10, 0x00, 0, 125};
    for (int i = 0; i < 200; ++i) {
        if (send(deaf, read125, sizeof read125, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof read125)) break;
    }
    taskDelay(30);
    for (const char* name : {"MBL", "MBD", "MBC07", "MBC08"}) EXPECT_NE(taskNameToId(name), ERROR) << name;

    testing::internal::CaptureStderr();
    kernel::clockShutdown();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("did not end"), std::string::npos) << said;
    // What is left of the slave is freed without its tasks.
    slave.reset();
    close(master);
    close(deaf);
}

}  // namespace
