// The real instrument's DHCP lease with dnsmasq on a host of its own (a network namespace): renewed
// at T1 by a unicast request, rebound at T2 by a broadcast one once the server has moved, and never
// expired while the server answers (dhcp_lease.py).
#include <gtest/gtest.h>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(DhcpLease, RenewedByUnicastAtT1ReboundByBroadcastAtT2AndNeverLapsedWhileTheServerAnswers) {
    testsupport::TempDir work;
    apptest::ChildProcess peers("/usr/bin/python3", {DHCP_LEASE_SCRIPT, QUILLMERE_BINARY, work.path().string()});
    const std::string out = peers.readAll();
    const int code = peers.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
