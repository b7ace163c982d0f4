#pragma once
// The network stack's DHCP client as the application sees it: started and stopped per interface by
// `ifconfig` ("<if> inet dhcp up", "<if> inet -dhcp"), it runs in a task of its own and reports
// every reply, and every option of an acknowledged lease, through the two callbacks the stack's
// configuration names. It talks only through a packet socket on the host interface start-up names
// (board.toml [ethernet] host_interface); without one it runs but nothing is sent or received.
#include <sys/socket.h>

#include <cstdint>

// Reply types handed to the reply callback.
constexpr int IPDHCPC_REPLY_ACK = 1;
constexpr int IPDHCPC_REPLY_NAK = 2;
constexpr int IPDHCPC_REPLY_LEASE_EXPIRED = 3;
constexpr int IPDHCPC_REPLY_DONE = 4;  // the client stopped; the handle is the callback's to free
constexpr int IPDHCPC_REPLY_IFLEASE = 5;
constexpr int IPDHCPC_REPLY_OFFER = 6;
constexpr int IPDHCPC_REPLY_GAVE_UP = 7;

struct Ipdhcpc_handle {
    std::int32_t ifindex;
    std::uint8_t yiaddr[4];  // network order
    // The lease the stack installs with ipdhcpc_iflease (first octet most significant).
    std::uint32_t mask;
    std::uint32_t router;
};

using Ipdhcpc_reply_callback = int (*)(Ipdhcpc_handle* handle, int reply_type);
using Ipdhcpc_option_callback = int (*)(Ipdhcpc_handle* handle, std::uint8_t* option);
// The stack's configuration: the callbacks every client calls (null: not called).
void ipdhcpc_set_callbacks(Ipdhcpc_reply_callback reply, Ipdhcpc_option_callback option);

// Gives the interface the handle's address, mask and router: 0, or -1 for an unknown interface.
int ipdhcpc_iflease(std::int32_t ifindex, Ipdhcpc_handle* handle);
void ipdhcpc_handle_free(std::int32_t ifindex, Ipdhcpc_handle* handle);

// Asks whether the client runs on an interface: the request block of IP_SIOCXGDHCPRUNNING.
constexpr unsigned long IP_SIOCXGDHCPRUNNING = 0x7A01;
struct Ip_dhcp_running_req {
    char ifname[16];
    std::int32_t running;
};
// The stack's ioctl on a socket of its own: 0, or -1 (errno EINVAL) for an unknown request.
int ipcom_socketioctl(int fd, unsigned long request, void* argp);
// Makes the stack's daemons take up an interface's new configuration; 0.
int ipcom_ipd_reconfigure(const char* ifname);
// A stack variable as a number; default_value when unset or not a number.
int ipcom_sysvar_get_as_int(const char* name, int default_value);
const char* ipcom_inet_ntop(int family, const void* src, char* dst, socklen_t size);

namespace net {

// The host interface the client's packet socket uses ("" or null: none, nothing is sent).
void dhcpSetHostInterface(const char* name);
// Ends the client task (tests and shutdown); the next start makes a new one.
void dhcpShutdown();

}  // namespace net
