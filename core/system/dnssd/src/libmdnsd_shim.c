/*
 * Wraps libmdnsd in plain C functions that pass the daemon and its records as void pointers and
 * addresses as 32-bit integers. Outgoing messages are built by qm_mdnsd_out() in a temporary
 * struct message and copied into the caller's buffer. Incoming packets are parsed by
 * qm_mdnsd_in(), shown record by record to the caller's callback and then given to libmdnsd. The
 * wrappers keep no state and take no lock, so the caller has to serialise its calls on one daemon.
 */
#include "libmdnsd_shim.h"

#include <arpa/inet.h>
#include <libmdnsd/mdnsd.h>
#include <stdlib.h>
#include <string.h>

void* qm_mdnsd_new(int frame) { return mdnsd_new(QCLASS_IN, frame); }

void qm_mdnsd_free(void* d) {
    mdnsd_shutdown(d);
    mdnsd_free(d);
}

void qm_mdnsd_set_address(void* d, uint32_t address) {
    struct in_addr a;
    a.s_addr = address;
    mdnsd_set_address(d, a);
}

void* qm_mdnsd_shared(void* d, const char* name, unsigned short type, unsigned long ttl) {
    return mdnsd_shared(d, name, type, ttl);
}

void* qm_mdnsd_unique(void* d, const char* name, unsigned short type, unsigned long ttl, qm_mdnsd_conflict conflict,
                      void* arg) {
    return mdnsd_unique(d, name, type, ttl, conflict, arg);
}

void qm_mdnsd_set_host(void* d, void* r, const char* name) { mdnsd_set_host(d, r, name); }

void qm_mdnsd_set_ip(void* d, void* r, uint32_t address) {
    struct in_addr a;
    a.s_addr = address;
    mdnsd_set_ip(d, r, a);
}

void qm_mdnsd_set_raw(void* d, void* r, const uint8_t* data, unsigned short length) {
    mdnsd_set_raw(d, r, (const char*)data, length);
}

void qm_mdnsd_set_srv(void* d, void* r, unsigned short port, const char* target) {
    // Priority and weight are fixed at 0; the core's conflict check builds its own SRV data with
    // the same two zeros.
    mdnsd_set_srv(d, r, 0, 0, port, (char*)target);
}

void qm_mdnsd_done(void* d, void* r) { mdnsd_done(d, r); }

int qm_mdnsd_out(void* d, uint8_t* out, size_t capacity, uint32_t* address, uint16_t* port) {
    struct message* m = calloc(1, sizeof *m);
    struct in_addr ip;
    unsigned short p = 0;
    int length = 0;
    // Running out of memory reads as nothing due, which ends the caller's send loop.
    if (m == NULL) return 0;
    if (mdnsd_out(d, m, &ip, &p) > 0) {
        const int n = message_packet_len(m);
        if (n > 0 && (size_t)n <= capacity) {
            memcpy(out, message_packet(m), (size_t)n);
            *address = ip.s_addr;
            // The group's port comes in network order, a unicast answer's as mdnsd_in was given it.
            *port = ip.s_addr == htonl(0xE00000FBu) ? p : htons(p);
            length = n;
        } else {
            // The message has already been taken from libmdnsd, so a loop that stops at 0 goes on
            // to the next one.
            length = -1;
        }
    }
    free(m);
    return length;
}

static void show(const struct message* m, int section, const struct resource* list, int count, qm_mdns_record_seen seen,
                 void* arg) {
    int i;
    for (i = 0; list != NULL && i < count; ++i) {
        const struct resource* r = &list[i];
        struct qm_mdns_record out;
        if (r->name == NULL) continue;
        // Fields that do not belong to the record's type stay 0 or null.
        memset(&out, 0, sizeof out);
        out.response = m->header.qr;
        out.section = section;
        out.name = r->name;
        out.type = r->type;
        out.rdata = r->rdata;
        out.rdlength = r->rdlength;
        if (r->type == QTYPE_A) out.ipv4 = r->known.a.ip.s_addr;
        if (r->type == QTYPE_SRV) {
            out.priority = r->known.srv.priority;
            out.weight = r->known.srv.weight;
            out.port = r->known.srv.port;
            out.target = r->known.srv.name;
        }
        // out lives in this stack frame, so the callback has to copy what it wants to keep.
        seen(&out, arg);
    }
}

int qm_mdnsd_in(void* d, const uint8_t* packet, size_t length, uint32_t address, uint16_t port,
                qm_mdns_record_seen seen, void* arg) {
    struct message* m;
    unsigned char* copy;
    struct in_addr ip;
    int result = -1;
    if (length == 0 || length > MAX_PACKET_LEN) return -1;
    m = calloc(1, sizeof *m);
    // One byte more than the largest accepted packet, so a zero follows even a full one.
    copy = calloc(1, MAX_PACKET_LEN + 1);
    if (m != NULL && copy != NULL) {
        memcpy(copy, packet, length);
        if (message_parse(m, copy) == 0) {
            if (seen != NULL) {
                // The callback runs before mdnsd_in(), so it compares against our records before
                // libmdnsd can drop any of them.
                show(m, QM_MDNS_ANSWER, m->an, m->ancount, seen, arg);
                show(m, QM_MDNS_AUTHORITY, m->ns, m->nscount, seen, arg);
                show(m, QM_MDNS_ADDITIONAL, m->ar, m->arcount, seen, arg);
            }
            ip.s_addr = address;
            mdnsd_in(d, m, ip, port);
            result = 0;
        }
    }
    free(copy);
    free(m);
    return result;
}

long long qm_mdnsd_sleep_us(void* d) {
    struct timeval* tv = mdnsd_sleep(d);
    if (tv == NULL) return 1000000;
    // Widened before the multiplication: 2 s and 500000 us give 2500000.
    return (long long)tv->tv_sec * 1000000 + tv->tv_usec;
}
