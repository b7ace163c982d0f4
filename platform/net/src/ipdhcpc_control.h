#pragma once
// Between the held interfaces (ipnet.cpp) and the DHCP client task (ipdhcpc.cpp).
#include <cstdint>

namespace ipnet_detail {

// Wanted state of the client, recorded at once; the task follows it. Start: true unless the task
// could not be made. Stop: false when the client did not run on that interface.
bool dhcpStart(const char* ifname, std::int32_t ifindex, const std::uint8_t mac[6]);
bool dhcpStop(const char* ifname);
bool dhcpRunning(const char* ifname);

// The interface of that index takes a lease (address, mask, router; first octet most significant)
// or loses it. False for an unknown index.
bool installLease(std::int32_t ifindex, std::uint32_t address, std::uint32_t mask, std::uint32_t router);
void dropLease(std::int32_t ifindex);

}  // namespace ipnet_detail
