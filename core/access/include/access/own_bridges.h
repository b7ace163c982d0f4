#pragma once
// The instrument's own connections to its Modbus slave (each web session's connection, the serial
// line's bridge, its Modbus master's connection to its own host) come from 127.0.0.1 like any
// program on the host. They are known by their sockets, not their address: a bridge registers its
// socket before it connects, and the slave asks on accept whether the peer's address and port are
// those of a registered socket. While that socket's connection lives no other socket on the host
// can hold the same address and port towards the slave, so a stranger on the loopback address
// cannot pass for a bridge.
#include <cstddef>
#include <cstdint>

namespace own_bridges {

// Sockets registered at once: four web sessions, the serial bridge and the master's connections to
// "127.0.0.1" and "127.0.0.2", with room to spare.
inline constexpr std::size_t kMostBridges = 16;

// Registers a bridge's socket (before it connects); false when the table is full, and the
// connection is then treated as anybody's.
bool add(int socket);
// Forgets the socket; called before it is closed. A socket whose connection has failed or been
// reset is forgotten by the next check, before its owner closes it.
void remove(int socket);
// True when a connection from peer (address text) and peerPort is a registered socket's.
bool holds(const char* peer, std::uint16_t peerPort);

}  // namespace own_bridges
