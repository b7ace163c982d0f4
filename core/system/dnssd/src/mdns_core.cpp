// The core entries over libmdnsd. libmdnsd keeps the records, probes and announces the unique ones,
// answers queries and times its own work; this adapter hands it the datagrams the platform layer
// receives, sends what it has to send on every registered interface, and turns its wait into the
// kernel's ticks.
#include "dnssd/mdns_core.h"

#include <arpa/inet.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dnssd/mdns_platform.h"
#include "libmdnsd_shim.h"

namespace {

constexpr int kFrameBytes = 1000;
// Seconds: 120 for the records that carry the host name (A and SRV), 4500, or 75 minutes, for TXT
// and the pointers.
constexpr unsigned long kHostTtl = 120;
constexpr unsigned long kServiceTtl = 4500;
constexpr const char* kServicesName = "_services._dns-sd._udp.local.";
// Slots of ServiceRecordSet::records. publish() fills kSrv and kTxt, announce() fills kPtr and
// kTypes once probing is over, and withdraw() empties them all.
enum Record { kPtr, kSrv, kTxt, kTypes, kRecords };

void* daemonOf(const mDNS* m) { return m->daemon; }

// Holds the platform lock for a scope. Unlocking can also wake BONJ, so an entry that changes the
// core under this lock gets its follow-up work scheduled without further calls.
class CoreLock {
public:
    explicit CoreLock(const mDNS* m) : m_(m) { mDNSPlatformLock(m_); }
    ~CoreLock() { mDNSPlatformUnlock(m_); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

private:
    const mDNS* m_;
};

// The callers' buffers of kMdnsLabel + 8 bytes leave room for ".local." (7 characters) and the
// terminator.
void hostName(const mDNS* m, char* out, std::size_t size) { std::snprintf(out, size, "%s.local.", m->hostlabel); }

void serviceName(const ServiceRecordSet* sr, char* out, std::size_t size) {
    std::snprintf(out, size, "%s.%s.%s.", sr->instance, sr->type, sr->domain);
}

void typeName(const ServiceRecordSet* sr, char* out, std::size_t size) {
    std::snprintf(out, size, "%s.%s.", sr->type, sr->domain);
}

// libmdnsd drops a record of ours when a peer sends the very same record (no conflict: equal data
// may be held by many), after telling us: it is published again, under the same name, on the next
// execute. Peers that claim our names with other data are found by the adapter's own check below.
void serviceDropped(char*, int type, void* arg) {
    auto* sr = static_cast<ServiceRecordSet*>(arg);
    // libmdnsd gives this record up, so the pointer is cleared before withdraw() could pass it to
    // qm_mdnsd_done(). SRV and TXT are the two types registered with this callback, hence the
    // two-way choice.
    sr->records[type == QM_MDNS_TYPE_SRV ? kSrv : kTxt] = nullptr;
    sr->dropped = 1;
}
// The null pointer is the whole signal: renameAfterConflicts() sees it and announces the host
// again under the unchanged label.
void hostDropped(char*, int, void* arg) { static_cast<mDNS*>(arg)->hostRecord = nullptr; }

// With 60 ticks a second the window is 120: a record published at tick 1000 is probing up to 1119
// and counts as ours from 1120.
bool probing(i32 publishedAt, i32 now) { return now - publishedAt < mdns_probe_window(); }

// Creates the two records that need a unique name and starts their probe window. The slots are
// overwritten, so records from an earlier round have to be withdrawn first. libmdnsd keeps sr as
// the callback argument, so sr must stay alive while they exist.
void publish(mDNS* m, ServiceRecordSet* sr) {
    void* d = daemonOf(m);
    char full[3 * kMdnsLabel + 8], host[kMdnsLabel + 8];
    serviceName(sr, full, sizeof full);
    hostName(m, host, sizeof host);
    void* srv = qm_mdnsd_unique(d, full, QM_MDNS_TYPE_SRV, kHostTtl, serviceDropped, sr);
    qm_mdnsd_set_srv(d, srv, sr->port, host);
    void* txt = qm_mdnsd_unique(d, full, QM_MDNS_TYPE_TXT, kServiceTtl, serviceDropped, sr);
    static constexpr u8 kEmptyTxt[1] = {0};  // a TXT record holds at least one string
    if (sr->txtLength != 0) {
        qm_mdnsd_set_raw(d, txt, sr->txt, sr->txtLength);
    } else {
        qm_mdnsd_set_raw(d, txt, kEmptyTxt, 1);
    }
    sr->records[kSrv] = srv;
    sr->records[kTxt] = txt;
    // Together with publishedAt this makes announceProbed() pick the service up when the window
    // has passed.
    sr->announced = 0;
    sr->publishedAt = mDNSPlatformRawTime();
}

// The pointer records, once the instance name is ours: a renamed probe leaves none behind.
void announce(mDNS* m, ServiceRecordSet* sr) {
    void* d = daemonOf(m);
    char full[3 * kMdnsLabel + 8], type[2 * kMdnsLabel + 4];
    serviceName(sr, full, sizeof full);
    typeName(sr, type, sizeof type);
    // Shared, because many responders may answer for one service type: such records are not probed
    // and need no conflict callback.
    void* ptr = qm_mdnsd_shared(d, type, QM_MDNS_TYPE_PTR, kServiceTtl);
    qm_mdnsd_set_host(d, ptr, full);
    // Lists the type under the service enumeration name, so that browsers can discover which types
    // exist here.
    void* types = qm_mdnsd_shared(d, kServicesName, QM_MDNS_TYPE_PTR, kServiceTtl);
    qm_mdnsd_set_host(d, types, type);
    sr->records[kPtr] = ptr;
    sr->records[kTypes] = types;
    sr->announced = 1;
}

void withdraw(mDNS* m, ServiceRecordSet* sr) {
    // Iterates by reference so that each slot is emptied in place; a second withdraw() then does
    // nothing.
    for (void*& r : sr->records) {
        if (r != nullptr) qm_mdnsd_done(daemonOf(m), r);
        r = nullptr;
    }
}

void announceHost(mDNS* m);

// A host name another responder holds: "<base>-n", and every service points at the new name.
void renameHost(mDNS* m) {
    m->hostConflict = 0;
    ++m->hostRenames;
    // Built from hostbase, not from the current label, so suffixes do not pile up: "printer"
    // becomes "printer-2" after the first conflict and "printer-3" after the second.
    std::snprintf(m->hostlabel, sizeof m->hostlabel, "%.*s-%u", static_cast<int>(kMdnsLabel - 6), m->hostbase,
                  m->hostRenames + 1u);
    // The old record has to go first, since announceHost() creates one under the new name only
    // when hostRecord is null.
    if (m->hostRecord != nullptr) qm_mdnsd_done(daemonOf(m), m->hostRecord);
    m->hostRecord = nullptr;
    announceHost(m);
    // The SRV data contain the host name, so the services are published, and probed, again even if
    // their own names were never disputed.
    for (ServiceRecordSet* sr : m->services) {
        if (sr == nullptr) continue;
        withdraw(m, sr);
        publish(m, sr);
    }
}

// "<label> (n)" after the n-1-th conflict; what libmdnsd dropped is published again.
void renameAfterConflicts(mDNS* m) {
    // The host comes first because publish() below writes the current host label into the SRV
    // target.
    if (m->hostConflict != 0) {
        renameHost(m);
    } else if (m->hostRecord == nullptr) {
        announceHost(m);
    }
    for (ServiceRecordSet* sr : m->services) {
        if (sr == nullptr || (sr->conflict == 0 && sr->dropped == 0)) continue;
        withdraw(m, sr);
        // A dropped record keeps its name; only a conflict changes it. With nicelabel "Printer"
        // the first one gives "Printer (2)".
        if (sr->conflict != 0) {
            ++sr->renames;
            std::snprintf(sr->instance, sizeof sr->instance, "%.*s (%u)", static_cast<int>(kMdnsLabel - 8),
                          m->nicelabel, sr->renames + 1u);
        }
        sr->conflict = 0;
        sr->dropped = 0;
        publish(m, sr);
    }
}

// Announces the services whose probes have passed; the tick of the next one due, or `next`.
i32 announceProbed(mDNS* m, i32 now, i32 next) {
    for (ServiceRecordSet* sr : m->services) {
        if (sr == nullptr || sr->announced != 0) continue;
        if (!probing(sr->publishedAt, now)) {
            announce(m, sr);
        } else if (sr->publishedAt + mdns_probe_window() - next < 0) {
            // Keeps the earliest deadline: published at 1000 with a window of 120, the service
            // pulls a later next back to 1120.
            next = sr->publishedAt + mdns_probe_window();
        }
    }
    return next;
}

// Publishes the address of the first interface that has one. An existing record keeps its name and
// just gets the new address. Without an address nothing happens, and mDNS_Execute() tries again on
// its next pass because hostRecord is still null.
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
        m->hostRecord = qm_mdnsd_unique(daemonOf(m), host, QM_MDNS_TYPE_A, kHostTtl, hostDropped, m);
        m->hostPublishedAt = mDNSPlatformRawTime();
    }
    if (m->hostRecord != nullptr) qm_mdnsd_set_ip(daemonOf(m), m->hostRecord, htonl(address));
    // Kept in host order; checkClaim() converts it before comparing bytes.
    m->hostAddress = address;
}

bool ownAddress(const mDNS* m, u32 address) {
    for (const NetworkInterfaceInfo* i : m->interfaces) {
        if (i != nullptr && i->ipv4 == address) return true;
    }
    return false;
}

// A record's data as probes compare them (RFC 6762 8.2): SRV as priority, weight, port and the
// target in lower case; A and TXT as their bytes.
using Data = std::string;

// Numbers go in high byte first, so comparing strings orders them numerically. Priority 0, weight
// 0 and port 8080 give 00 00 00 00 1F 90, followed by the target.
Data srvData(u16 priority, u16 weight, u16 port, const char* target) {
    Data d;
    for (const u16 v : {priority, weight, port}) {
        d.push_back(static_cast<char>(v >> 8));
        d.push_back(static_cast<char>(v & 0xFF));
    }
    for (const char* c = target; c != nullptr && *c != '\0'; ++c) {
        d.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    }
    // "a.local." and "a.local" name the same host and have to compare equal.
    if (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

Data peerData(const qm_mdns_record& r) {
    if (r.type == QM_MDNS_TYPE_SRV) return srvData(r.priority, r.weight, r.port, r.target);
    // ipv4 is in network order, so its bytes in memory are already those of the record.
    if (r.type == QM_MDNS_TYPE_A) return Data(reinterpret_cast<const char*>(&r.ipv4), 4);
    return r.rdata != nullptr ? Data(reinterpret_cast<const char*>(r.rdata), r.rdlength) : Data();
}

// Whether a peer's claim on one of our names with data `ours` takes the name from us: any answer
// with other data while ours still probes; a probe of its own only when its data sort later.
bool losesTo(const qm_mdns_record& r, const Data& ours, i32 publishedAt, i32 now) {
    const Data theirs = peerData(r);
    // Equal data are no conflict, and once the window has passed the name is held against later
    // claims.
    if (theirs == ours || !probing(publishedAt, now)) return false;
    if (r.response != 0) return r.section != QM_MDNS_AUTHORITY;
    return r.section == QM_MDNS_AUTHORITY && ours < theirs;
}

struct Received {
    mDNS* m;
    i32 now;
};

// Runs for each record inside qm_mdnsd_in() and therefore only sets flags. Renaming removes and
// adds libmdnsd records, which waits for renameAfterConflicts() on the next mDNS_Execute().
void checkClaim(const qm_mdns_record* r, void* arg) {
    const auto* in = static_cast<const Received*>(arg);
    mDNS* m = in->m;
    if (r->type == QM_MDNS_TYPE_A && m->hostRecord != nullptr) {
        char host[kMdnsLabel + 8];
        hostName(m, host, sizeof host);
        const u32 ours = htonl(m->hostAddress);
        if (strcasecmp(r->name, host) == 0 &&
            losesTo(*r, Data(reinterpret_cast<const char*>(&ours), 4), m->hostPublishedAt, in->now)) {
            m->hostConflict = 1;
        }
        return;
    }
    if (r->type != QM_MDNS_TYPE_SRV && r->type != QM_MDNS_TYPE_TXT) return;
    for (ServiceRecordSet* sr : m->services) {
        if (sr == nullptr || sr->conflict != 0) continue;
        char full[3 * kMdnsLabel + 8], host[kMdnsLabel + 8];
        serviceName(sr, full, sizeof full);
        if (strcasecmp(r->name, full) != 0) continue;
        hostName(m, host, sizeof host);
        // Has to mirror what publish() registers, including the single zero byte for an empty TXT;
        // otherwise an identical peer record would look like a conflict.
        const Data ours =
            r->type == QM_MDNS_TYPE_SRV
                ? srvData(0, 0, sr->port, host)
                : (sr->txtLength != 0 ? Data(reinterpret_cast<const char*>(sr->txt), sr->txtLength) : Data(1, '\0'));
        if (losesTo(*r, ours, sr->publishedAt, in->now)) sr->conflict = 1;
    }
}

}  // namespace

mStatus mDNS_Init(mDNS* m, mDNS_PlatformSupport* p, u8 advertiseLocalAddresses) {
    if (m == nullptr) return mStatus_BadParamErr;
    m->p = p;
    m->AdvertiseLocalAddresses = advertiseLocalAddresses;
    m->daemon = qm_mdnsd_new(kFrameBytes);
    if (m->daemon == nullptr) return mStatus_NoMemoryErr;
    // The daemon must exist by now: platform init starts BONJ and waits while it registers the
    // interface, which already publishes the host.
    const mStatus status = mDNSPlatformInit(m);
    m->mDNSPlatformStatus = status;
    if (status != mStatus_NoError) {
        // A failing mDNSPlatformInit() has closed the platform side itself, so just the daemon is
        // left to release.
        qm_mdnsd_free(daemonOf(m));
        m->daemon = nullptr;
    }
    return status;
}

i32 mdns_probe_window() { return 2 * mDNSPlatformOneSecond; }

void mDNSCoreInitComplete(mDNS* m, mStatus result) {
    if (m != nullptr) m->initComplete = result == mStatus_NoError ? 1 : 0;
}

i32 mDNS_TimeNow(const mDNS*) { return mDNSPlatformRawTime(); }

// One pass of the core: settle conflicts, announce what has finished probing, send everything due,
// then return the absolute tick of the next pass. Settling comes first so that messages sent below
// carry the new names.
i32 mDNS_Execute(mDNS* m) {
    CoreLock lock(m);
    void* d = daemonOf(m);
    const i32 now = mDNSPlatformRawTime();
    if (d == nullptr) return now + mDNSPlatformOneSecond;
    renameAfterConflicts(m);
    const i32 announceAt = announceProbed(m, now, now + 3600 * mDNSPlatformOneSecond);
    u8 packet[kMdnsReceiveBuffer];
    u32 address = 0;
    u16 port = 0;
    // Runs until 0; a length of -1 is a dropped message, skipped by the check on length below.
    for (int length; (length = qm_mdnsd_out(d, packet, sizeof packet, &address, &port)) != 0;) {
        for (const NetworkInterfaceInfo* i : m->interfaces) {
            if (i != nullptr && length > 0) {
                mDNSPlatformSendUDP(m, packet, packet + length, i->InterfaceID, 4, ntohl(address), ntohs(port));
            }
        }
    }
    const i64 rate = mDNSPlatformOneSecond;
    const i64 micros = qm_mdnsd_sleep_us(d);
    // Rounded up so that BONJ does not wake before the work is due: at 60 ticks a second, 10000 us
    // become 1 tick, not 0.
    const i64 ticks = (micros * rate + 999999) / 1000000;
    // Capped at an hour while still 64 bits wide, so the narrowing cannot overflow.
    const i32 next = now + static_cast<i32>(ticks > 3600 * rate ? 3600 * rate : ticks);
    return announceAt - next < 0 ? announceAt : next;
}

void mDNSCoreReceive(mDNS* m, const u8* msg, const u8* end, u32 srcaddr, u16 srcport, u32, u16, void*) {
    if (m == nullptr || msg == nullptr || end <= msg) return;
    const std::size_t length = static_cast<std::size_t>(end - msg);
    // A longer message is ignored rather than cut, since a truncated one would not parse properly.
    if (length > kMdnsReceiveBuffer) return;
    CoreLock lock(m);
    if (m->daemon == nullptr || ownAddress(m, srcaddr)) return;  // our own multicast, looped back
    Received in{m, mDNSPlatformRawTime()};
    qm_mdnsd_in(daemonOf(m), msg, length, htonl(srcaddr), srcport, checkClaim, &in);
}

mStatus mDNS_RegisterInterface(mDNS* m, NetworkInterfaceInfo* set) {
    if (m == nullptr || set == nullptr) return mStatus_BadParamErr;
    CoreLock lock(m);
    for (NetworkInterfaceInfo*& slot : m->interfaces) {
        if (slot == nullptr) {
            // The pointer is stored, not a copy, so set must stay valid until it is deregistered.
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
    // The host record stays as it is; the next interface registered with an address updates it
    // through announceHost().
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
    // Remembers the label without a suffix as the base for later renames. setHostName() calls this
    // before an interface exists, in which case announceHost() returns without publishing.
    std::snprintf(m->hostbase, sizeof m->hostbase, "%s", m->hostlabel);
    if (m->daemon != nullptr) announceHost(m);
}

mStatus mDNS_RegisterService(mDNS* m, ServiceRecordSet* sr) {
    if (m == nullptr || sr == nullptr || sr->instance[0] == '\0' || sr->type[0] == '\0') return mStatus_BadParamErr;
    CoreLock lock(m);
    if (m->daemon == nullptr) return mStatus_NotInitializedErr;
    for (ServiceRecordSet*& slot : m->services) {
        if (slot == nullptr) {
            slot = sr;
            // Only SRV and TXT go out now; the pointers follow from mDNS_Execute(). sr is held by
            // pointer until it is deregistered.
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
            // Withdrawn only when found in the list, so an sr that was never registered gives an
            // error and stays untouched.
            withdraw(m, sr);
            slot = nullptr;
            return mStatus_NoError;
        }
    }
    return mStatus_BadParamErr;
}

void mDNS_Close(mDNS* m) {
    if (m == nullptr) return;
    // Comes before freeing the daemon because BONJ works on the daemon until it ends. No CoreLock
    // here: this call deletes the lock.
    mDNSPlatformClose(m);
    if (m->daemon != nullptr) {
        qm_mdnsd_free(daemonOf(m));
        m->daemon = nullptr;
    }
}
