/* A libmodbus TCP server for the master's peer tests: libmodbus_slave ADDRESS.
 *
 * Serves the layout the pymodbus server serves (pymodbus_slave.py), answers exception 4 for a read
 * of holding register 900 and exception 2 past the maps, one connection at a time. Prints its port
 * once listening, then serves until killed. */
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kFailingRegister = 900 };

static void fill(modbus_mapping_t* map) {
    static const struct {
        int reg;
        uint16_t value;
    } holding[] = {{10, 0x4148}, {11, 0x0000}, {12, 0x0000}, {13, 0x4148}, {20, 0xFF85}, {22, 0xFFFE}, {23, 0x1DC0},
                   {24, 0x1DC0}, {25, 0xFFFE}, {26, 0x0001}, {27, 0xE240}, {30, 0xAB12}, {40, 0x0020}};
    for (size_t i = 0; i < sizeof holding / sizeof holding[0]; ++i)
        map->tab_registers[holding[i].reg] = holding[i].value;
    map->tab_bits[3] = 1;
    map->tab_input_bits[2] = 1;
    map->tab_input_registers[5] = 777;
}

/* True for a read of holding registers that covers the failing register. */
static int readsFailingRegister(modbus_t* ctx, const uint8_t* query) {
    const int offset = modbus_get_header_length(ctx);
    if (query[offset] != 3) return 0;
    const int base = (query[offset + 1] << 8) | query[offset + 2];
    const int count = (query[offset + 3] << 8) | query[offset + 4];
    return base <= kFailingRegister && kFailingRegister < base + count;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    modbus_t* ctx = modbus_new_tcp(argv[1], 0);
    modbus_mapping_t* map = modbus_mapping_new(16, 16, 1000, 16);
    if (ctx == NULL || map == NULL) return 1;
    fill(map);
    int listener = modbus_tcp_listen(ctx, 1);
    if (listener < 0) return 1;
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(listener, (struct sockaddr*)&a, &len);
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (modbus_tcp_accept(ctx, &listener) < 0) continue;
        for (;;) {
            const int n = modbus_receive(ctx, query);
            if (n == 0) continue;
            if (n < 0) break;
            if (readsFailingRegister(ctx, query)) {
                modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
            } else {
                modbus_reply(ctx, query, n, map);
            }
        }
        modbus_close(ctx);
    }
}
