/* The reference a plant engineer would compare the instrument with: a libmodbus server on
 * loopback holding every holding register, serving up to five connections in one thread, as
 * libmodbus's own multi-client example does. Prints its port, then serves until killed.
 *
 * usage: modbus_reference */
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 65536, 0);
    if (ctx == NULL || map == NULL) return 1;
    for (int r = 0; r < 65536; ++r) map->tab_registers[r] = (uint16_t)r;
    const int listener = modbus_tcp_listen(ctx, 5);
    if (listener < 0) return 1;
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(listener, (struct sockaddr*)&a, &len);
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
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
                modbus_reply(ctx, query, n, map);
            } else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
