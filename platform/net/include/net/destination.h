#pragma once
// The one gate every packet of ours to a peer passes: loopback (127.0.0.0/8) is always reachable,
// the host interface's network only once start-up named it, nothing else. A refused destination is
// never contacted: the call fails with ENETUNREACH before the socket layer sees it, and the first
// refusal of each address is logged.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace net {

// The host interface's address and netmask (first octet in the most significant byte); a mask of 0
// leaves loopback alone reachable (the default).
void setHostNetwork(std::uint32_t address, std::uint32_t mask);

// Whether a unicast destination may be reached. Multicast and broadcast destinations go out of the
// interface the socket is bound to, so they are judged by the socket (sendTo below), not here.
bool destinationAllowed(const sockaddr_in& to);

// destinationAllowed, with a refusal logged (the first time for each address) and errno ENETUNREACH.
bool admitDestination(const sockaddr_in& to);
// The same for a peer a library chose itself: IPv4 as above, IPv6 only its loopback or an IPv4
// address mapped into it, any other family refused.
bool admitPeer(const sockaddr* to);

// connect(2) to an IPv4 peer when it may be reached; else -1 with errno ENETUNREACH.
int connectTo(int socket, const sockaddr_in& to);
// sendto(2) to an IPv4 peer when it may be reached; else -1 with errno ENETUNREACH. A multicast or
// broadcast destination is allowed when the socket is bound to a reachable address of ours.
ssize_t sendTo(int socket, const void* data, std::size_t length, int flags, const sockaddr_in& to);

}  // namespace net
