/*
 * A host thread accepts one client, answers it until a receive fails, then accepts the next; the
 * destructor ends it by shutting down the sockets it may be blocked on.
 */
#include "reference_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchmodbus {

ReferenceServer::ReferenceServer(const char* address, std::uint16_t port)
    : ctx_(modbus_new_tcp(address, port)), map_(modbus_mapping_new(0, 0, 65536, 65536)) {
    listen_ = modbus_tcp_listen(ctx_, 1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the number exists only after the bind, so it is read back from the socket.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ReferenceServer::~ReferenceServer() {
    stop_.store(true);
    shutdown(listen_, SHUT_RDWR);
    const int client = client_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
    // The thread uses the context and map until it returns, so both are freed after the join.
    thread_.join();
    close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
}

void ReferenceServer::serve() {
    while (!stop_.load()) {
        // A copy, so that accept cannot change listen_, which the destructor still needs.
        int listening = listen_;
        const int s = modbus_tcp_accept(ctx_, &listening);
        if (s < 0) return;
        client_ = s;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(ctx_, query);
            if (n < 0) break;
            if (n > 0) modbus_reply(ctx_, query, n, map_);
        }
        close(s);
        client_ = -1;
    }
}

modbus_t* connectClient(const char* address, std::uint16_t port, int unit) {
    modbus_t* m = modbus_new_tcp(address, port);
    modbus_set_slave(m, unit);
    if (modbus_connect(m) != 0) {
        modbus_free(m);
        return nullptr;
    }
    // The caller closes and frees it.
    return m;
}

}  // namespace benchmodbus
