// The core adapter's claim check on the manual clock: which records of a peer take our service
// instance name or host name from us (renaming it "<label> (2)" or "<label>-2" on the next turn),
// and which leave it alone. Datagrams are built here byte by byte, as a peer would send them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dnssd/mdns_core.h"
#include "dnssd/mdns_platform.h"
#include "kernel/clock.h"
#include "libmdnsd_shim.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u16 kTypeA = 1, kTypeTxt = 16, kTypeSrv = 33;
constexpr u32 kOurs = 0x0A4D0032;  // 10.77.0.50
constexpr u32 kPeer = 0x0A4D0033;  // 10.77.0.51
constexpr const char* kInstance = "fenlodax-5A._modbus._tcp.local.";
constexpr const char* kHost = "fenlodax-5A.local.";

void put16(Bytes& b, u16 v) {
    b.push_back(static_cast<u8>(v >> 8));
    b.push_back(static_cast<u8>(v));
}

void putName(Bytes& b, const std::string& name) {
    std::size_t at = 0;
    while (at < name.size()) {
        const std::size_t dot = name.find('.', at);
        const std::string label = name.substr(at, dot - at);
        b.push_back(static_cast<u8>(label.size()));
        b.insert(b.end(), label.begin(), label.end());
        at = dot == std::string::npos ? name.size() : dot + 1;
    }
    b.push_back(0);
}

struct Rr {
    std::string name;
    u16 type;
    Bytes rdata;
};

Bytes srv(u16 port, const std::string& target) {
    Bytes b;
    put16(b, 0);
    put16(b, 0);
    put16(b, port);
    putName(b, target);
    return b;
}

Bytes address(u32 a) { return {u8(a >> 24), u8(a >> 16), u8(a >> 8), u8(a)}; }

enum class Kind { Response, Probe, KnownAnswer };

// A response carries the records as answers, a probe as its claims (authority, after a question
// for each name), a query as known answers.
Bytes message(Kind kind, const std::vector<Rr>& records) {
    Bytes b;
    put16(b, 0);
    put16(b, kind == Kind::Response ? 0x8400 : 0);
    const u16 n = static_cast<u16>(records.size());
    put16(b, kind == Kind::Response ? 0 : n);
    put16(b, kind == Kind::Probe ? 0 : n);
    put16(b, kind == Kind::Probe ? n : 0);
    put16(b, 0);
    if (kind != Kind::Response) {
        for (const Rr& r : records) {
            putName(b, r.name);
            put16(b, 255);
            put16(b, 0x8001);
        }
    }
    for (const Rr& r : records) {
        putName(b, r.name);
        put16(b, r.type);
        put16(b, 0x8001);
        put16(b, 0);
        put16(b, 120);
        put16(b, static_cast<u16>(r.rdata.size()));
        b.insert(b.end(), r.rdata.begin(), r.rdata.end());
    }
    return b;
}

class MdnsClaims : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        mDNSPlatformOneSecond = sysClkRateGet();
        m.daemon = qm_mdnsd_new(1000);
        std::snprintf(m.nicelabel, sizeof m.nicelabel, "fenlodax-5A");
        std::snprintf(m.hostlabel, sizeof m.hostlabel, "fenlodax-5A");
        mDNS_SetFQDN(&m);
        ASSERT_EQ(mDNS_RegisterInterface(&m, &link), mStatus_NoError);
        std::snprintf(modbus.instance, sizeof modbus.instance, "fenlodax-5A");
        std::snprintf(modbus.type, sizeof modbus.type, "_modbus._tcp");
        std::snprintf(modbus.domain, sizeof modbus.domain, "local");
        modbus.port = 502;
        modbus.txt[0] = 3;
        modbus.txt[1] = 'a';
        modbus.txt[2] = '=';
        modbus.txt[3] = '1';
        modbus.txtLength = 4;
        ASSERT_EQ(mDNS_RegisterService(&m, &modbus), mStatus_NoError);
        mDNS_Execute(&m);  // the first probes go out (on no socket)
    }
    void TearDown() override {
        mDNS_DeregisterService_drt(&m, &modbus, 0);
        qm_mdnsd_free(m.daemon);
        kernel::clockShutdown();
    }
    void receive(const Bytes& datagram, u32 from = kPeer) {
        mDNSCoreReceive(&m, datagram.data(), datagram.data() + datagram.size(), from, 5353, kMdnsGroup, 5353, nullptr);
        mDNS_Execute(&m);
    }
    mDNS m{};
    NetworkInterfaceInfo link{nullptr, kOurs, 0xFFFFFF00, 1, 1};
    ServiceRecordSet modbus{};
};

TEST_F(MdnsClaims, APeerWithOtherDataTakesTheInstanceNameOnlyWhileOursProbes) {
    struct Case {
        const char* what;
        Kind kind;
        Rr record;
        bool afterProbes;
        const char* instance;
    };
    const Case cases[] = {
        {"an answer with another port",
         Kind::Response,
         {kInstance, kTypeSrv, srv(1602, kHost)},
         false,
         "fenlodax-5A (2)"},
        {"an answer with another target",
         Kind::Response,
         {kInstance, kTypeSrv, srv(502, "other.local.")},
         false,
         "fenlodax-5A (2)"},
        {"an answer with another TXT",
         Kind::Response,
         {kInstance, kTypeTxt, {3, 'a', '=', '2'}},
         false,
         "fenlodax-5A (2)"},
        {"the same answer from another responder",
         Kind::Response,
         {kInstance, kTypeSrv, srv(502, kHost)},
         false,
         "fenlodax-5A"},
        {"the same answer, case aside",
         Kind::Response,
         {"FENLODAX-5a._modbus._tcp.local.", kTypeSrv, srv(502, kHost)},
         false,
         "fenlodax-5A"},
        {"an answer once our probes passed",
         Kind::Response,
         {kInstance, kTypeSrv, srv(1602, kHost)},
         true,
         "fenlodax-5A"},
        {"an answer for another instance",
         Kind::Response,
         {"fenlodax-5B._modbus._tcp.local.", kTypeSrv, srv(9, kHost)},
         false,
         "fenlodax-5A"},
        {"a probe whose data sort later",
         Kind::Probe,
         {kInstance, kTypeSrv, srv(1602, kHost)},
         false,
         "fenlodax-5A (2)"},
        {"a probe whose data sort earlier", Kind::Probe, {kInstance, kTypeSrv, srv(100, kHost)}, false, "fenlodax-5A"},
        {"a query's known answer", Kind::KnownAnswer, {kInstance, kTypeSrv, srv(1602, kHost)}, false, "fenlodax-5A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        m = mDNS{};
        modbus = ServiceRecordSet{};
        SetUp();
        if (c.afterProbes) kernel::clockAdvanceSysTicks(static_cast<u64>(mdns_probe_window()) + 1);
        receive(message(c.kind, {c.record}));
        EXPECT_STREQ(modbus.instance, c.instance);
        EXPECT_STREQ(m.hostlabel, "fenlodax-5A");
    }
}

TEST_F(MdnsClaims, OurOwnDatagramLoopedBackClaimsNothing) {
    receive(message(Kind::Response, {{kInstance, kTypeSrv, srv(1602, kHost)}}), kOurs);
    EXPECT_STREQ(modbus.instance, "fenlodax-5A");
}

// A datagram longer than the receive buffer could not have been read whole: it is dropped, and one
// that just fits is taken.
TEST_F(MdnsClaims, ADatagramLongerThanTheReceiveBufferIsDropped) {
    Bytes claim = message(Kind::Response, {{kHost, kTypeA, address(kPeer)}});
    Bytes tooLong = claim;
    tooLong.resize(kMdnsReceiveBuffer + 1, 0);
    receive(tooLong);
    EXPECT_STREQ(m.hostlabel, "fenlodax-5A");
    claim.resize(kMdnsReceiveBuffer, 0);
    receive(claim);
    EXPECT_STREQ(m.hostlabel, "fenlodax-5A-2");
}

TEST_F(MdnsClaims, APeerHoldingTheHostNameRenamesTheHostAndTheServicesFollowIt) {
    receive(message(Kind::Response, {{kHost, kTypeA, address(kPeer)}}));
    EXPECT_STREQ(m.hostlabel, "fenlodax-5A-2");
    EXPECT_STREQ(modbus.instance, "fenlodax-5A");
    // The service now names the new host: a peer's answer with the old target is another's data.
    receive(message(Kind::Response, {{kInstance, kTypeSrv, srv(502, kHost)}}));
    EXPECT_STREQ(modbus.instance, "fenlodax-5A (2)");
    // A second claim on the renamed instance: the next number, from the unrenamed label.
    receive(message(Kind::Response, {{"fenlodax-5A (2)._modbus._tcp.local.", kTypeSrv, srv(1, kHost)}}));
    EXPECT_STREQ(modbus.instance, "fenlodax-5A (3)");
    // A peer repeating our own record is no claim.
    receive(message(Kind::Response, {{"fenlodax-5A-2.local.", kTypeA, address(kOurs)}}));
    EXPECT_STREQ(m.hostlabel, "fenlodax-5A-2");
}

}  // namespace
