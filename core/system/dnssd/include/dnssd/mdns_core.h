#pragma once
// The multicast DNS core as the DNS-SD code and its platform layer call it: a small adapter of ours
// over libmdnsd (the responder that keeps, probes, announces and answers the records). Every entry
// takes the platform's lock itself; the protocol work runs in the mDNS task (mDNS_Execute and
// mDNSCoreReceive), other tasks only register and deregister.
#include <cstddef>

#include "base/types.h"

using mStatus = i32;
constexpr mStatus mStatus_NoError = 0;
constexpr mStatus mStatus_UnknownErr = -65537;
constexpr mStatus mStatus_NoMemoryErr = -65539;
constexpr mStatus mStatus_UnsupportedErr = -65540;
constexpr mStatus mStatus_NotInitializedErr = -65545;
constexpr mStatus mStatus_TransportErr = -65552;
constexpr mStatus mStatus_BadParamErr = -65569;

constexpr u16 kMdnsPort = 5353;
constexpr u32 kMdnsGroup = 0xE00000FBu;  // 224.0.0.251
constexpr std::size_t kMdnsLabel = 64;   // a DNS label and its terminator
constexpr std::size_t kMdnsMaxInterfaces = 4;
constexpr std::size_t kMdnsMaxServices = 8;

struct mDNS_PlatformSupport;  // the platform layer's record (dnssd/mdns_platform.h)

// One interface as the core sends and receives on it. Addresses first octet most significant.
struct NetworkInterfaceInfo {
    void* InterfaceID;  // the platform's interface record
    u32 ipv4;
    u32 mask;
    u8 Advertise;  // the core's own address record is announced on it
    u8 McastTxRx;
};

// One advertised service: instance, type, domain, port and TXT data, and the core's records of it.
struct ServiceRecordSet {
    char instance[kMdnsLabel];
    char type[kMdnsLabel];
    char domain[kMdnsLabel];
    u16 port;  // host order
    u8 txt[320];
    u16 txtLength;
    u8 renames;       // conflicts seen: the instance is then "<label> (n)"
    u8 conflict;      // a conflict waits for the next execute to rename
    u8 dropped;       // libmdnsd dropped one of its records: published again on the next execute
    u8 announced;     // its pointer records are out: the name survived its probes
    i32 publishedAt;  // ticks: its unique records probe from then on
    void* records[5];
};

struct mDNS {
    mDNS_PlatformSupport* p;
    void* daemon;  // libmdnsd's
    mStatus mDNSPlatformStatus;
    u8 AdvertiseLocalAddresses;
    u8 initComplete;
    char nicelabel[kMdnsLabel];  // the instance name of the services before any conflict
    char hostlabel[kMdnsLabel];
    char hostbase[kMdnsLabel];  // the host label before any conflict: then "<base>-n"
    NetworkInterfaceInfo* interfaces[kMdnsMaxInterfaces];
    ServiceRecordSet* services[kMdnsMaxServices];
    void* hostRecord;  // the A record of the host name
    u32 hostAddress;   // its address, first octet most significant
    i32 hostPublishedAt;
    u8 hostRenames;
    u8 hostConflict;
    u8 configChanged;
};

// A unique name (host or service instance) probes this long after it is published: a peer's record
// of that name with other data then renames ours, and the service's pointer records wait until it
// has passed. Later claims of the name are the peer's to lose: the core answers them with ours.
i32 mdns_probe_window();

// Initialises the core on a zeroed object and its platform (mDNSPlatformInit): 0 or its status.
mStatus mDNS_Init(mDNS* m, mDNS_PlatformSupport* p, u8 advertiseLocalAddresses);
void mDNSCoreInitComplete(mDNS* m, mStatus result);
// The core's clock: the kernel tick count.
i32 mDNS_TimeNow(const mDNS* m);
// Sends what is due; the time (ticks) of the next event.
i32 mDNS_Execute(mDNS* m);
// A received datagram, [msg, end), from a peer on an interface.
void mDNSCoreReceive(mDNS* m, const u8* msg, const u8* end, u32 srcaddr, u16 srcport, u32 dstaddr, u16 dstport,
                     void* InterfaceID);
mStatus mDNS_RegisterInterface(mDNS* m, NetworkInterfaceInfo* set);
void mDNS_DeregisterInterface(mDNS* m, NetworkInterfaceInfo* set);
// The interfaces or their addresses changed: records are announced again on them.
void mDNS_ConfigChanged(mDNS* m);
// The host name: the host label in "local".
void mDNS_SetFQDN(mDNS* m);
// Registers sr with its fields filled (no sub-types, every interface, no callback).
mStatus mDNS_RegisterService(mDNS* m, ServiceRecordSet* sr);
// Withdraws the service (goodbye packets); sr is the caller's to free afterwards.
mStatus mDNS_DeregisterService_drt(mDNS* m, ServiceRecordSet* sr, int flags);
// Closes the core and its platform.
void mDNS_Close(mDNS* m);
