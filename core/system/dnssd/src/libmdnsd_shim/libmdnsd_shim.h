#pragma once
// The part of libmdnsd the core adapter uses, callable from C++: libmdnsd's own header names
// fields "class" and so compiles only as C (libmdnsd_shim.c). Addresses and ports in network order
// unless noted.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*qm_mdnsd_conflict)(char* name, int type, void* arg);

void* qm_mdnsd_new(int frame);
void qm_mdnsd_free(void* d);
void qm_mdnsd_set_address(void* d, uint32_t address);
void* qm_mdnsd_shared(void* d, const char* name, unsigned short type, unsigned long ttl);
void* qm_mdnsd_unique(void* d, const char* name, unsigned short type, unsigned long ttl, qm_mdnsd_conflict conflict,
                      void* arg);
void qm_mdnsd_set_host(void* d, void* r, const char* name);
void qm_mdnsd_set_ip(void* d, void* r, uint32_t address);
void qm_mdnsd_set_raw(void* d, void* r, const uint8_t* data, unsigned short length);
void qm_mdnsd_set_srv(void* d, void* r, unsigned short port, const char* target);
void qm_mdnsd_done(void* d, void* r);
// The next message to send into out (capacity bytes): its length, 0 when none is due, -1 when it
// did not fit (dropped).
int qm_mdnsd_out(void* d, uint8_t* out, size_t capacity, uint32_t* address, uint16_t* port);

// One resource record of a received message, as the core's conflict check reads it.
enum { QM_MDNS_ANSWER = 1, QM_MDNS_AUTHORITY = 2, QM_MDNS_ADDITIONAL = 3 };
struct qm_mdns_record {
    int response;  // the message is a response (else a query: a probe carries its claims as authority)
    int section;
    const char* name;
    unsigned short type;
    const uint8_t* rdata;  // as received: names in it may be compressed
    unsigned short rdlength;
    uint32_t ipv4;                          // A
    unsigned short priority, weight, port;  // SRV, host order
    const char* target;                     // SRV
};
typedef void (*qm_mdns_record_seen)(const struct qm_mdns_record* r, void* arg);
// A received message of length bytes from address (network order) and port (host order: libmdnsd
// answers a query from any port but 5353 by unicast); only its bytes are read (the parser gets a
// zero-filled copy as large as any DNS message). Every record of it is shown to seen first (when
// given). 0, or -1 when it does not parse.
int qm_mdnsd_in(void* d, const uint8_t* packet, size_t length, uint32_t address, uint16_t port,
                qm_mdns_record_seen seen, void* arg);
// Microseconds until libmdnsd has something to do.
long long qm_mdnsd_sleep_us(void* d);

#define QM_MDNS_TYPE_A 1
#define QM_MDNS_TYPE_PTR 12
#define QM_MDNS_TYPE_TXT 16
#define QM_MDNS_TYPE_SRV 33

#ifdef __cplusplus
}
#endif
