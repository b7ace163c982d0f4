// The peers of the slave's connection slots, shown by the network block while the listener sets them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernel/clock.h"
#include "slave/net_settings.h"
#include "testsupport/kernel_task.h"

namespace {

TEST(SlavePeers, APeerIsReadWholeWhileAnotherTaskReplacesIt) {
    kernel::clockStart(kernel::ClockMode::Real);  // the two tasks really at once
    const std::string texts[] = {"192.0.2.5", "198.51.100.123"};
    std::atomic<bool> done{false};
    testsupport::spawnTask([&] {
        for (int i = 0; i < 2000; ++i) net_set_slave_peer(3, texts[i % 2].c_str());
        done.store(true);
    });
    int torn = 0;
    while (!done.load()) {
        char peer[NET_PEER_TEXT];
        net_get_slave_peer(3, peer, sizeof peer);
        const std::string seen(peer);
        if (seen != texts[0] && seen != texts[1] && seen != "0.0.0.0") ++torn;
    }
    EXPECT_EQ(torn, 0);
    char peer[NET_PEER_TEXT];
    net_get_slave_peer(3, peer, sizeof peer);
    EXPECT_EQ(std::string(peer), texts[1]);
    net_set_slave_peer(3, "0.0.0.0");
    kernel::clockShutdown();
}

}  // namespace
