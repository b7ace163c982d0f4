#pragma once
// TCP sockets on 127.0.0.1: a listener for a test's own fake server, and a client's connection.
#include <cstdint>

namespace testsupport {

// Listens on *port, or when it is 0 on a port the kernel picks, which goes to *port; the socket,
// or -1 when none opened.
int listenOnLoopback(std::uint16_t* port, int backlog);

// A socket connected to port on 127.0.0.1, or -1 when the connection failed.
int connectToLoopback(std::uint16_t port);

}  // namespace testsupport
