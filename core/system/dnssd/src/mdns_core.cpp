// The core entries over libmdnsd. libmdnsd keeps the records, probes and announces the unique ones,
// answers queries and times its own work; this adapter hands it the datagrams the platform layer
// receives, sends what it has to send on every registered interface, and turns its wait into the
// kernel's ticks.
#include "dnssd/mdns_core.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "dnssd/mdns_platform.h"
#include "libmdnsd_shim.h"

namespace {

constexpr int kFrameBytes = 1000;
constexpr unsigned long kHostTtl = 120;
constexpr unsigned long kServiceTtl = 4500;
constexpr const char* kServicesName = "_services._dns-sd._udp.local.";
enum Record { kPtr, kSrv, kTxt, kTypes, kRecords };

void* daemonOf(const mDNS* m) { return m->daemon; }

class CoreLock {
public:
    explicit CoreLock(const mDNS* m) : m_(m) { mDNSPlatformLock(m_); }
    ~CoreLock() { mDNSPlatformUnlock(m_); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

private:
    const mDNS* m_;
};

void hostName(const mDNS* m, char* out, std::size_t size) { std::snprintf(out, size, "%s.local.", m->hostlabel); }

void serviceName(const ServiceRecordSet* sr, char* out, std::size_t size) {
    std::snprintf(out, size, "%s.%s.%s.", sr->instance, sr->type, sr->domain);
}

void typeName(const ServiceRecordSet* sr, char* out, std::size_t size) {
    std::snprintf(out, size, "%s.%s.", sr->type, sr->domain);
}

// libmdnsd reports a unique record another responder holds; the rename waits for the next execute.
void serviceConflict(char*, int, void* arg) { static_cast<ServiceRecordSet*>(arg)->conflict = 1; }
void hostConflict(char*, int, void*) {}  // the host name is the MAC's: kept, the services rename

void publish(mDNS* m, ServiceRecordSet* sr) {
    void* d = daemonOf(m);
    char full[3 * kMdnsLabel + 8], type[2 * kMdnsLabel + 4], host[kMdnsLabel + 8];
    serviceName(sr, full, sizeof full);
    typeName(sr, type, sizeof type);
    hostName(m, host, sizeof host);
    void* ptr = qm_mdnsd_shared(d, type, QM_MDNS_TYPE_PTR, kServiceTtl);
    qm_mdnsd_set_host(d, ptr, full);
    void* srv = qm_mdnsd_unique(d, full, QM_MDNS_TYPE_SRV, kHostTtl, serviceConflict, sr);
    qm_mdnsd_set_srv(d, srv, sr->port, host);
    void* txt = qm_mdnsd_unique(d, full, QM_MDNS_TYPE_TXT, kServiceTtl, serviceConflict, sr);
    static constexpr u8 kEmptyTxt[1] = {0};  // a TXT record holds at least one string
    if (sr->txtLength != 0) {
        qm_mdnsd_set_raw(d, txt, sr->txt, sr->txtLength);
    } else {
        qm_mdnsd_set_raw(d, txt, kEmptyTxt, 1);
    }
    void* types = qm_mdnsd_shared(d, kServicesName, QM_MDNS_TYPE_PTR, kServiceTtl);
    qm_mdnsd_set_host(d, types, type);
    sr->records[kPtr] = ptr;
    sr->records[kSrv] = srv;
    sr->records[kTxt] = txt;
    sr->records[kTypes] = types;
}

void withdraw(mDNS* m, ServiceRecordSet* sr) {
    for (void*& r : sr->records) {
        if (r != nullptr) qm_mdnsd_done(daemonOf(m), r);
        r = nullptr;
    }
}

// "<label> (n)" after the n-1-th conflict.
void renameAfterConflicts(mDNS* m) {
    for (ServiceRecordSet* sr : m->services) {
        if (sr == nullptr || sr->conflict == 0) continue;
        sr->conflict = 0;
        withdraw(m, sr);
        ++sr->renames;
        std::snprintf(sr->instance, sizeof sr->instance, "%s (%u)", m->hostlabel, sr->renames + 1u);
        publish(m, sr);
    }
}

void announceHost(mDNS* m) {
    u32 address = 0;
    for (const NetworkInterfaceInfo* i : m->interfaces) {
        if (i != nullptr && address == 0) address = i->ipv4;
    }
    if (address == 0) return;
    qm_mdnsd_set_address(daemonOf(m), htonl(address));
    if (m->hostRecord == nullptr && m->hostlabel[0] != '\0') {
        char host[kMdnsLabel + 8];
        hostName(m, host, sizeof host);
        m->hostRecord = qm_mdnsd_unique(daemonOf(m), host, QM_MDNS_TYPE_A, kHostTtl, hostConflict, m);
    }
    if (m->hostRecord != nullptr) qm_mdnsd_set_ip(daemonOf(m), m->hostRecord, htonl(address));
}

bool ownAddress(const mDNS* m, u32 address) {
    for (const NetworkInterfaceInfo* i : m->interfaces) {
        if (i != nullptr && i->ipv4 == address) return true;
    }
    return false;
}

}  // namespace

mStatus mDNS_Init(mDNS* m, mDNS_PlatformSupport* p, u8 advertiseLocalAddresses) {
    if (m == nullptr) return mStatus_BadParamErr;
    m->p = p;
    m->AdvertiseLocalAddresses = advertiseLocalAddresses;
    m->daemon = qm_mdnsd_new(kFrameBytes);
    if (m->daemon == nullptr) return mStatus_NoMemoryErr;
    const mStatus status = mDNSPlatformInit(m);
    m->mDNSPlatformStatus = status;
    if (status != mStatus_NoError) {
        qm_mdnsd_free(daemonOf(m));
        m->daemon = nullptr;
    }
    return status;
}

void mDNSCoreInitComplete(mDNS* m, mStatus result) {
    if (m != nullptr) m->initComplete = result == mStatus_NoError ? 1 : 0;
}

i32 mDNS_TimeNow(const mDNS*) { return mDNSPlatformRawTime(); }

i32 mDNS_Execute(mDNS* m) {
    CoreLock lock(m);
    void* d = daemonOf(m);
    const i32 now = mDNSPlatformRawTime();
    if (d == nullptr) return now + mDNSPlatformOneSecond;
    renameAfterConflicts(m);
    u8 packet[kMdnsReceiveBuffer];
    u32 address = 0;
    u16 port = 0;
    for (int length; (length = qm_mdnsd_out(d, packet, sizeof packet, &address, &port)) != 0;) {
        for (const NetworkInterfaceInfo* i : m->interfaces) {
            if (i != nullptr && length > 0) {
                mDNSPlatformSendUDP(m, packet, packet + length, i->InterfaceID, 4, ntohl(address), ntohs(port));
            }
        }
    }
    const i64 rate = mDNSPlatformOneSecond;
    const i64 micros = qm_mdnsd_sleep_us(d);
    const i64 ticks = (micros * rate + 999999) / 1000000;
    return now + static_cast<i32>(ticks > 3600 * rate ? 3600 * rate : ticks);
}

void mDNSCoreReceive(mDNS* m, const u8* msg, const u8* end, u32 srcaddr, u16 srcport, u32, u16, void*) {
    if (m == nullptr || msg == nullptr || end <= msg) return;
    const std::size_t length = static_cast<std::size_t>(end - msg);
    if (length > kMdnsReceiveBuffer) return;
    CoreLock lock(m);
    if (m->daemon == nullptr || ownAddress(m, srcaddr)) return;  // our own multicast, looped back
    qm_mdnsd_in(daemonOf(m), msg, length, htonl(srcaddr), htons(srcport));
}

mStatus mDNS_RegisterInterface(mDNS* m, NetworkInterfaceInfo* set) {
    if (m == nullptr || set == nullptr) return mStatus_BadParamErr;
    CoreLock lock(m);
    for (NetworkInterfaceInfo*& slot : m->interfaces) {
        if (slot == nullptr) {
            slot = set;
            announceHost(m);
            return mStatus_NoError;
        }
    }
    return mStatus_NoMemoryErr;
}

void mDNS_DeregisterInterface(mDNS* m, NetworkInterfaceInfo* set) {
    if (m == nullptr) return;
    CoreLock lock(m);
    for (NetworkInterfaceInfo*& slot : m->interfaces) {
        if (slot == set) slot = nullptr;
    }
}

void mDNS_ConfigChanged(mDNS* m) {
    if (m == nullptr) return;
    CoreLock lock(m);
    if (m->daemon != nullptr) announceHost(m);
}

void mDNS_SetFQDN(mDNS* m) {
    if (m == nullptr) return;
    CoreLock lock(m);
    if (m->daemon != nullptr) announceHost(m);
}

mStatus mDNS_RegisterService(mDNS* m, ServiceRecordSet* sr) {
    if (m == nullptr || sr == nullptr || sr->instance[0] == '\0' || sr->type[0] == '\0') return mStatus_BadParamErr;
    CoreLock lock(m);
    if (m->daemon == nullptr) return mStatus_NotInitializedErr;
    for (ServiceRecordSet*& slot : m->services) {
        if (slot == nullptr) {
            slot = sr;
            publish(m, sr);
            return mStatus_NoError;
        }
    }
    return mStatus_NoMemoryErr;
}

mStatus mDNS_DeregisterService_drt(mDNS* m, ServiceRecordSet* sr, int) {
    if (m == nullptr || sr == nullptr) return mStatus_BadParamErr;
    CoreLock lock(m);
    for (ServiceRecordSet*& slot : m->services) {
        if (slot == sr) {
            withdraw(m, sr);
            slot = nullptr;
            return mStatus_NoError;
        }
    }
    return mStatus_BadParamErr;
}

void mDNS_Close(mDNS* m) {
    if (m == nullptr) return;
    mDNSPlatformClose(m);
    if (m->daemon != nullptr) {
        qm_mdnsd_free(daemonOf(m));
        m->daemon = nullptr;
    }
}
