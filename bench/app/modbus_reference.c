/* The reference a plant engineer would compare the instrument with: a libmodbus server on
 * loopback holding every holding register, serving up to five connections in one thread, as
 * libmodbus's own multi-client example does. Prints its port, then serves until killed.
 *
 * With STORE, a write (function 6 or 16) is made as durable as the instrument makes a parameter
 * write before it answers: each written register is journalled in a memory-mapped file, a sealed
 * record of the write in two copies, then the value in its place, and the file is synced to the
 * disk (msync) before the answer goes out: what was answered survives a power loss of the host.
 *
 * usage: modbus_reference [STORE] */
#include <fcntl.h>
#include <modbus.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modbus_reference_listen.h"

enum { RECORD_BYTES = 20, COPIES = 2, VALUES_AT = 64, STORE_BYTES = VALUES_AT + 2 * 65536 };

static uint8_t* store;  // NULL: writes are not made durable
static uint32_t revision;

static int open_store(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, STORE_BYTES) != 0) return -1;
    store = mmap(NULL, STORE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return store == MAP_FAILED ? -1 : 0;
}

static uint16_t crc16_ccitt(const uint8_t* p, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

/* One register's write: the sealed record (revision, offset, length, value) in both copies, then
 * the value itself. */
static void journal(unsigned address, const uint8_t* value) {
    uint8_t record[RECORD_BYTES] = {0};
    ++revision;
    const uint32_t offset = 2 * address;
    for (int i = 0; i < 4; ++i) {
        record[3 - i] = (uint8_t)(revision >> (8 * i));
        record[7 - i] = (uint8_t)(offset >> (8 * i));
    }
    record[8] = 2;
    memcpy(record + 9, value, 2);
    const uint16_t seal = crc16_ccitt(record, RECORD_BYTES - 2);
    record[RECORD_BYTES - 2] = (uint8_t)(seal >> 8);
    record[RECORD_BYTES - 1] = (uint8_t)seal;
    for (int copy = 0; copy < COPIES; ++copy) memcpy(store + copy * RECORD_BYTES, record, RECORD_BYTES);
    memcpy(store + VALUES_AT + offset, value, 2);
}

/* The writes of a request (MBAP header first) made durable; others are left alone. */
static void make_durable(const uint8_t* q, int length) {
    if (store == NULL || length < 12) return;
    const unsigned address = (unsigned)(q[8] << 8 | q[9]);
    if (q[7] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        journal(address, q + 10);
    } else if (q[7] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && length >= 13) {
        const unsigned count = (unsigned)(q[10] << 8 | q[11]);
        if (q[12] != 2 * count) return;  // refused by the server
        for (unsigned i = 0; i < count && 13 + 2 * (int)i + 1 < length && address + i < 65536; ++i)
            journal(address + i, q + 13 + 2 * i);
    } else {
        return;
    }
    msync(store, STORE_BYTES, MS_SYNC);
}

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && open_store(argv[1]) != 0)) return 1;
    modbus_t* ctx = NULL;
    modbus_mapping_t* map = NULL;
    const int listener = modbus_reference_listen(&ctx, &map);
    if (listener < 0) return 1;
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int top = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(top + 1, &ready, NULL, NULL, NULL) < 0) return 1;
        for (int fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                const int s = accept(listener, NULL, NULL);
                if (s < 0) continue;
                FD_SET(s, &all);
                if (s > top) top = s;
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                make_durable(query, n);
                modbus_reply(ctx, query, n, map);
            } else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
