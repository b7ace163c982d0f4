/* What the instrument's hand-off itself costs, done the plain way: a Modbus/TCP server on loopback
 * holding every holding register, with a thread per connection that reads each request (libmodbus
 * frames it), posts it to the one driver thread, waits for the driver's answer and writes it back,
 * as the instrument's connection tasks do (plain pthreads and POSIX semaphores). The driver builds
 * the reply in the connection's buffer: function 3 (read holding registers), 6 (write single
 * register) and 16 (write multiple registers), what the load sends; anything else (another function, a read out of
 * range) gets exception 1. Prints its port, then serves until killed.
 *
 * usage: modbus_handoff_reference */
#include <modbus.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modbus_reference_listen.h"

#define MAX_CONNECTIONS 64

struct connection {
    modbus_t* ctx;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int length;
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    int reply_length;
    sem_t answered;
};

/* The driver's queue of posted requests: at most one per connection. */
static struct {
    pthread_mutex_t lock;
    sem_t posted;
    struct connection* ring[MAX_CONNECTIONS];
    unsigned head, count;
} queue = {.lock = PTHREAD_MUTEX_INITIALIZER};

static modbus_mapping_t* map;
static int live; /* connections served; beyond MAX_CONNECTIONS the queue would overflow */

static void post(struct connection* c) {
    pthread_mutex_lock(&queue.lock);
    queue.ring[(queue.head + queue.count++) % MAX_CONNECTIONS] = c;
    pthread_mutex_unlock(&queue.lock);
    sem_post(&queue.posted);
}

static struct connection* take(void) {
    while (sem_wait(&queue.posted) != 0) {
    }
    pthread_mutex_lock(&queue.lock);
    struct connection* c = queue.ring[queue.head];
    queue.head = (queue.head + 1) % MAX_CONNECTIONS;
    --queue.count;
    pthread_mutex_unlock(&queue.lock);
    return c;
}

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

static void put16(uint8_t* p, unsigned v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* The reply to an MBAP request of `length` bytes: its length. */
static int answer(const uint8_t* q, int length, uint8_t* r) {
    memcpy(r, q, 7); /* transaction, protocol, length (set below), unit */
    r[7] = q[7];
    const unsigned address = get16(q + 8), count = get16(q + 10);
    int data = 0;
    if (q[7] == 3 && length >= 12 && count >= 1 && count <= MODBUS_MAX_READ_REGISTERS &&
        address + count <= (unsigned)map->nb_registers) {
        r[8] = (uint8_t)(2 * count);
        for (unsigned i = 0; i < count; ++i) put16(r + 9 + 2 * i, map->tab_registers[address + i]);
        data = 1 + 2 * (int)count;
    } else if (q[7] == 6 && length >= 12) {
        map->tab_registers[address] = (uint16_t)count;
        memcpy(r + 8, q + 8, 4);
        data = 4;
    } else if (q[7] == 16 && length >= 13 && count >= 1 && q[12] == 2 * count && length >= 13 + 2 * (int)count &&
               address + count <= (unsigned)map->nb_registers) {
        for (unsigned i = 0; i < count; ++i) map->tab_registers[address + i] = get16(q + 13 + 2 * i);
        memcpy(r + 8, q + 8, 4);
        data = 4;
    } else {
        r[7] = q[7] | 0x80;
        r[8] = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        data = 1;
    }
    put16(r + 4, 2 + (unsigned)data);
    return 8 + data;
}

static void* drive(void* unused) {
    (void)unused;
    for (;;) {
        struct connection* c = take();
        c->reply_length = answer(c->query, c->length, c->reply);
        sem_post(&c->answered);
    }
    return NULL;
}

static int send_all(int s, const uint8_t* from, int n) {
    for (int put = 0; put < n;) {
        const ssize_t w = send(s, from + put, (size_t)(n - put), MSG_NOSIGNAL);
        if (w <= 0) return -1;
        put += (int)w;
    }
    return 0;
}

static void* serve(void* arg) {
    struct connection* c = arg;
    while ((c->length = modbus_receive(c->ctx, c->query)) >= 0) {
        if (c->length == 0) continue; /* not for this server: libmodbus has ignored it */
        post(c);
        while (sem_wait(&c->answered) != 0) {
        }
        if (send_all(modbus_get_socket(c->ctx), c->reply, c->reply_length) != 0) break;
    }
    close(modbus_get_socket(c->ctx));
    modbus_free(c->ctx);
    sem_destroy(&c->answered);
    free(c);
    __atomic_sub_fetch(&live, 1, __ATOMIC_RELAXED);
    return NULL;
}

int main(void) {
    modbus_t* listening = NULL;
    const int listener = modbus_reference_listen(&listening, &map);
    if (listener < 0 || sem_init(&queue.posted, 0, 0) != 0) return 1;
    pthread_t driver;
    if (pthread_create(&driver, NULL, drive, NULL) != 0) return 1;
    for (;;) {
        const int s = accept(listener, NULL, NULL);
        if (s < 0) continue;
        if (__atomic_load_n(&live, __ATOMIC_RELAXED) >= MAX_CONNECTIONS) {
            close(s);
            continue;
        }
        struct connection* c = calloc(1, sizeof *c);
        if (c == NULL || (c->ctx = modbus_new_tcp("127.0.0.1", 0)) == NULL || sem_init(&c->answered, 0, 0) != 0) {
            close(s);
            free(c);
            continue;
        }
        modbus_set_socket(c->ctx, s);
        __atomic_add_fetch(&live, 1, __ATOMIC_RELAXED);
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve, c) != 0) {
            __atomic_sub_fetch(&live, 1, __ATOMIC_RELAXED);
            close(s);
            modbus_free(c->ctx);
            free(c);
            continue;
        }
        pthread_detach(thread);
    }
}
