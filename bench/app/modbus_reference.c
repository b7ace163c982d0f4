/* The reference a plant engineer would compare the instrument with: a libmodbus server on
 * loopback holding every holding register, serving up to five connections in one thread, as
 * libmodbus's own multi-client example does. Prints its port, then serves until killed.
 *
 * usage: modbus_reference */
#include <modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modbus_reference_listen.h"

int main(void) {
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
                modbus_reply(ctx, query, n, map);
            } else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
