/*
 * Hands the caller a listening Modbus TCP socket on a port the kernel picks, which getsockname
 * must recover before it can be printed.
 */
#include "modbus_reference_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

int modbus_reference_listen(modbus_t** ctx, modbus_mapping_t** map) {
    *ctx = modbus_new_tcp("127.0.0.1", 0);
    *map = modbus_mapping_new(0, 0, 65536, 0);
    if (*ctx == NULL || *map == NULL) return -1;
    for (int r = 0; r < 65536; ++r) (*map)->tab_registers[r] = (uint16_t)r;
    const int listener = modbus_tcp_listen(*ctx, 5);
    if (listener < 0) return -1;
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(listener, (struct sockaddr*)&a, &len) != 0) return -1;
    printf("%d\n", ntohs(a.sin_port));
    /* A piped stdout is block-buffered, so the port would otherwise stay unseen. */
    fflush(stdout);
    return listener;
}
