// DHCP, ping and DNS-SD of the real instrument in a network namespace of the test's own: dnsmasq
// leases it an address chosen in the console menu, python3-zeroconf resolves its Modbus service
// there and that of a second instrument of the same name under its new name, its Modbus master's
// pings end in the statuses the ping task reports, and the lease expires with the DHCP alarm once
// dnsmasq stops (dhcp_dnssd.py).
#include <gtest/gtest.h>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(DhcpDnssd, LeaseAdvertisedRenamedOnConflictPingedThenExpiredWithTheAlarm) {
    testsupport::TempDir work;
    apptest::ChildProcess peers("/usr/bin/python3",
                                {DHCP_DNSSD_SCRIPT, QUILLMERE_BINARY, QM_MASTER_SCRIPT, work.path().string()});
    const std::string out = peers.readAll();
    const int code = peers.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
