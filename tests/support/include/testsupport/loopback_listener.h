#pragma once
// A TCP listening socket on 127.0.0.1 for a test's own fake server.
#include <cstdint>

namespace testsupport {

// Listens on *port, or when it is 0 on a port the kernel picks, which goes to *port; the socket,
// or -1 when none opened.
int listenOnLoopback(std::uint16_t* port, int backlog);

}  // namespace testsupport
