#pragma once
// A libmodbus reference server on a loopback address, for the benchmarks that set our Modbus code
// beside libmodbus in one program run: 65536 holding and input registers, one client at a time
// (a client that closes makes room for the next), served by a host thread of its own.
#include <modbus.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace benchmodbus {

class ReferenceServer {
public:
    // Listens on address:port (port 0: one the system chooses).
    explicit ReferenceServer(const char* address = "127.0.0.1", std::uint16_t port = 0);
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve();

    modbus_t* ctx_;
    modbus_mapping_t* map_;
    int listen_ = -1;
    std::atomic<int> client_{-1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A libmodbus client connected to address:port with the given unit; nullptr when it cannot connect.
modbus_t* connectClient(const char* address, std::uint16_t port, int unit);

}  // namespace benchmodbus
