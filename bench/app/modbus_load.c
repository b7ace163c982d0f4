/* A libmodbus master putting load on a Modbus/TCP server: CONNECTIONS masters at once, each sending
 * function-3 reads of COUNT registers from START back to back for SECONDS. With WRITE, each read is
 * followed by a function-6 write of the register WRITE (inside the read range) with the value just
 * read, and the pair counts as one request. With COUNT 0 each request is a function-6 write of 0
 * to the register START alone, and an exception reply counts as answered (a writer refused for
 * want of a login). Prints one line: requests, seconds, failed requests, and the p50 and p99 of
 * the request latency in microseconds.
 *
 * usage: modbus_load HOST PORT CONNECTIONS SECONDS START COUNT [WRITE] */
#include <errno.h>
#include <modbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct master {
    const char* host;
    int port;
    double seconds;
    int start;
    int count;
    int write;  // -1: reads only
    double* latencies_us;
    size_t n;
    size_t room;
    long failed;
};

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void* run(void* arg) {
    struct master* m = arg;
    modbus_t* ctx = modbus_new_tcp(m->host, m->port);
    if (ctx == NULL || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus_load: cannot connect to %s:%d: %s\n", m->host, m->port, modbus_strerror(errno));
        m->failed = -1;
        if (ctx != NULL) modbus_free(ctx);
        return NULL;
    }
    modbus_set_slave(ctx, 255);
    modbus_set_response_timeout(ctx, 2, 0);
    uint16_t regs[125];
    const double end = now_s() + m->seconds;
    for (double t0 = now_s(); t0 < end;) {
        int ok;
        if (m->count == 0) {
            ok = modbus_write_register(ctx, m->start, 0) == 1 || (errno >= EMBXILFUN && errno <= EMBXGTAR);
        } else {
            ok = modbus_read_registers(ctx, m->start, m->count, regs) == m->count;
        }
        if (ok && m->write >= 0) ok = modbus_write_register(ctx, m->write, regs[m->write - m->start]) == 1;
        const double t1 = now_s();
        if (!ok) {
            ++m->failed;
        } else {
            if (m->n == m->room) {
                m->room = m->room ? 2 * m->room : 65536;
                m->latencies_us = realloc(m->latencies_us, m->room * sizeof *m->latencies_us);
            }
            m->latencies_us[m->n++] = (t1 - t0) * 1e6;
        }
        t0 = t1;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return NULL;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        fprintf(stderr, "usage: modbus_load HOST PORT CONNECTIONS SECONDS START COUNT [WRITE]\n");
        return 2;
    }
    const int connections = atoi(argv[3]);
    const int start = atoi(argv[5]), count = atoi(argv[6]), write = argc == 8 ? atoi(argv[7]) : -1;
    if (connections < 1 || connections > 64 || count < 0 || count > 125 || (count == 0 && write >= 0)) return 2;
    if (write >= 0 && (write < start || write >= start + count)) return 2;
    struct master masters[64];
    pthread_t threads[64];
    memset(masters, 0, sizeof masters);
    const double began = now_s();
    for (int i = 0; i < connections; ++i) {
        masters[i] = (struct master){argv[1], atoi(argv[2]), atof(argv[4]), start, count, write, NULL, 0, 0, 0};
        pthread_create(&threads[i], NULL, run, &masters[i]);
    }
    size_t total = 0;
    long failed = 0;
    for (int i = 0; i < connections; ++i) {
        pthread_join(threads[i], NULL);
        if (masters[i].failed < 0) return 1;
        total += masters[i].n;
        failed += masters[i].failed;
    }
    const double seconds = now_s() - began;
    double* all = malloc((total ? total : 1) * sizeof *all);
    size_t k = 0;
    for (int i = 0; i < connections; ++i) {
        memcpy(all + k, masters[i].latencies_us, masters[i].n * sizeof *all);
        k += masters[i].n;
        free(masters[i].latencies_us);
    }
    qsort(all, total, sizeof *all, by_value);
    const double p50 = total ? all[total / 2] : 0, p99 = total ? all[total * 99 / 100] : 0;
    printf("requests=%zu seconds=%.3f failed=%ld p50_us=%.1f p99_us=%.1f\n", total, seconds, failed, p50, p99);
    free(all);
    return total > 0 && failed == 0 ? 0 : 1;
}
