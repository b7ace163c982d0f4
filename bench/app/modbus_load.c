/* A libmodbus master putting load on a Modbus/TCP server: CONNECTIONS masters at once, each sending
 * function-3 reads of COUNT registers from START back to back for SECONDS. With WRITE, each read is
 * followed by a write of the register WRITE (inside the read range) with the value just read, its
 * lowest bit flipped, so that every write changes what the server holds; the pair counts as one
 * request. The write is function 6, or function 16 for that one register when FUNCTION is 16. With
 * COUNT 0 each request is a function-6 write of 0 to the register START alone, and an exception
 * reply counts as answered (a writer refused for want of a login). With USER and PASSWORD each
 * master first logs in on its connection as the instrument's PC tool does (function 107 on the
 * instrument's User Id and Password, then function 104 on its security status until the check has
 * run). Connecting and logging in are not measured: once every master is ready it prints "ready",
 * and SECONDS later one line: requests, seconds, failed requests, and the p50 and p99 of the request
 * latency in microseconds.
 *
 * usage: modbus_load HOST PORT CONNECTIONS SECONDS START COUNT [WRITE [FUNCTION [USER PASSWORD]]] */
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

struct master {
    const char* host;
    int port;
    int start;
    int count;
    int write;         // -1: reads only
    int function;      // of the write: 6 or 16
    const char* user;  // NULL: no login
    const char* password;
    pthread_barrier_t* ready;  // every master connected and logged in
    double* end;               // the end of the run, set once all are ready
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

/* The instrument's security parameters (instrument block, Security subclass), high and low words. */
enum { SECURITY_HIGH = 0xE800, USER_ID_LOW = 0x0303, PASSWORD_LOW = 0x0304, STATUS_LOW = 0x0305 };
enum { STATUS_LOGGED_IN = 1 };

/* All n bytes; a login may take seconds (the instrument slows them), longer than the socket's time-out. */
static int transfer(int s, uint8_t* p, int n, int sending) {
    const double give_up = now_s() + 30;
    for (int done = 0; done < n;) {
        const ssize_t r =
            sending ? send(s, p + done, (size_t)(n - done), MSG_NOSIGNAL) : recv(s, p + done, (size_t)(n - done), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now_s() < give_up) {
            struct pollfd ready = {s, sending ? POLLOUT : POLLIN, 0};
            poll(&ready, 1, 100);
            continue;
        }
        if (r <= 0) return -1;
        done += (int)r;
    }
    return 0;
}

/* A function-107 write of a text (one character a register, then the terminator) or, with text
 * NULL, a function-104 read of one register: the reply's first register, or -1. libmodbus does not
 * know these functions' reply lengths, so the frames go through the connection's socket as they are. */
static int parameter_call(modbus_t* ctx, int low, const char* text) {
    const int registers = text != NULL ? (int)strlen(text) + 1 : 1;
    if (registers > 100) return -1;
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH] = {0, 1, 0, 0};  // transaction 1, protocol 0
    int n = 6;
    req[n++] = 255;
    req[n++] = text != NULL ? 107 : 104;
    req[n++] = SECURITY_HIGH >> 8;
    req[n++] = SECURITY_HIGH & 0xFF;
    req[n++] = (uint8_t)(low >> 8);
    req[n++] = (uint8_t)low;
    req[n++] = 0;
    req[n++] = (uint8_t)registers;
    if (text != NULL) {
        req[n++] = (uint8_t)(2 * registers);
        for (int i = 0; i < registers; ++i) {
            req[n++] = 0;
            req[n++] = (uint8_t)text[i];  // the terminator included
        }
    }
    req[4] = (uint8_t)((n - 6) >> 8);
    req[5] = (uint8_t)(n - 6);
    const int s = modbus_get_socket(ctx);
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    if (transfer(s, req, n, 1) != 0 || transfer(s, rsp, 6, 0) != 0) return -1;
    const int length = rsp[4] << 8 | rsp[5];
    if (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6 || transfer(s, rsp + 6, length, 0) != 0) return -1;
    if ((rsp[7] & 0x80) != 0) return -1;
    return text != NULL ? 0 : (length >= 5 ? rsp[9] << 8 | rsp[10] : -1);
}

/* 0 when logged in; otherwise -2 when the user or password was not taken, else the last status. */
static int log_in(modbus_t* ctx, const char* user, const char* password) {
    if (parameter_call(ctx, USER_ID_LOW, user) != 0 || parameter_call(ctx, PASSWORD_LOW, password) != 0) return -2;
    // The check runs in a task of its own, and the status may show the connection's first 0 until
    // it has begun: only a refusal that lasts counts.
    int status = -1;
    for (int tries = 0; tries < 500; ++tries) {
        status = parameter_call(ctx, STATUS_LOW, NULL);
        if (status == STATUS_LOGGED_IN) return 0;
        const struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return status == 0 ? -1 : status;
}

static void* run(void* arg) {
    struct master* m = arg;
    modbus_t* ctx = modbus_new_tcp(m->host, m->port);
    if (ctx == NULL || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus_load: cannot connect to %s:%d: %s\n", m->host, m->port, modbus_strerror(errno));
        m->failed = -1;
        if (ctx != NULL) modbus_free(ctx);
        pthread_barrier_wait(m->ready);
        pthread_barrier_wait(m->ready);
        return NULL;
    }
    modbus_set_slave(ctx, 255);
    modbus_set_response_timeout(ctx, 2, 0);
    // One login at a time (the instrument checks one password at a time and slows logins); a
    // refused one is tried again a few times.
    static pthread_mutex_t one_at_a_time = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&one_at_a_time);
    int login = m->user != NULL ? log_in(ctx, m->user, m->password) : 0;
    for (int again = 0; login != 0 && again < 10; ++again) {
        const struct timespec pause = {0, 250 * 1000 * 1000};
        nanosleep(&pause, NULL);
        login = log_in(ctx, m->user, m->password);
    }
    pthread_mutex_unlock(&one_at_a_time);
    if (login != 0) {
        fprintf(stderr, "modbus_load: cannot log in as %s on %s:%d (%s %d)\n", m->user, m->host, m->port,
                login == -2 ? "not sent" : "status", login);
        m->failed = -1;
        modbus_close(ctx);
        modbus_free(ctx);
        pthread_barrier_wait(m->ready);
        pthread_barrier_wait(m->ready);
        return NULL;
    }
    uint16_t regs[125];
    pthread_barrier_wait(m->ready);  // the main thread sets the end between the two waits
    pthread_barrier_wait(m->ready);
    const double end = *m->end;
    for (double t0 = now_s(); t0 < end;) {
        int ok;
        if (m->count == 0) {
            ok = modbus_write_register(ctx, m->start, 0) == 1 || (errno >= EMBXILFUN && errno <= EMBXGTAR);
        } else {
            ok = modbus_read_registers(ctx, m->start, m->count, regs) == m->count;
        }
        if (ok && m->write >= 0) {
            const uint16_t value = regs[m->write - m->start] ^ 1;
            ok = m->function == 16 ? modbus_write_registers(ctx, m->write, 1, &value) == 1
                                   : modbus_write_register(ctx, m->write, value) == 1;
        }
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
    if (argc != 7 && argc != 8 && argc != 9 && argc != 11) {
        fprintf(stderr,
                "usage: modbus_load HOST PORT CONNECTIONS SECONDS START COUNT [WRITE [FUNCTION [USER PASSWORD]]]\n");
        return 2;
    }
    const int connections = atoi(argv[3]);
    const int start = atoi(argv[5]), count = atoi(argv[6]), write = argc >= 8 ? atoi(argv[7]) : -1;
    const int function = argc >= 9 ? atoi(argv[8]) : 6;
    const char* user = argc == 11 ? argv[9] : NULL;
    const char* password = argc == 11 ? argv[10] : NULL;
    if (connections < 1 || connections > 64 || count < 0 || count > 125 || (count == 0 && write >= 0) ||
        (function != 6 && function != 16))
        return 2;
    if (write >= 0 && (write < start || write >= start + count)) return 2;
    struct master masters[64];
    pthread_t threads[64];
    memset(masters, 0, sizeof masters);
    pthread_barrier_t ready;
    pthread_barrier_init(&ready, NULL, (unsigned)connections + 1);
    double end = 0;
    for (int i = 0; i < connections; ++i) {
        masters[i] = (struct master){argv[1],  atoi(argv[2]), start, count, write, function, user,
                                     password, &ready,        &end,  NULL,  0,     0,        0};
        pthread_create(&threads[i], NULL, run, &masters[i]);
    }
    // Connections and logins are not measured: a line tells the caller the measured part begins.
    pthread_barrier_wait(&ready);
    printf("ready\n");
    fflush(stdout);
    const double began = now_s();
    end = began + atof(argv[4]);
    pthread_barrier_wait(&ready);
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
