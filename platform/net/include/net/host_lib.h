#pragma once
// The stack's host table and the timed connect, as the application's mail client calls them. Names
// resolve only through the table: this host never asks a name server, so nothing is sent to an
// address the instrument did not choose. "localhost" is always in it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

// Adds (or replaces) a name with its dotted IPv4 address: 0, or -1 for an empty name or a text
// that is no address.
int hostAdd(const char* name, const char* address);
// Removes a name: 0, or -1 when it is not in the table.
int hostDelete(const char* name);
// The name's IPv4 address in network order, or -1 (ERROR) when the table does not hold it.
int hostGetByName(const char* name);

// connect(2) of a blocking socket that gives up after the time-out (null: the kernel's default of
// 75 s). The wait runs on the kernel clock and the socket is left blocking. 0, or -1 with errno
// (ETIMEDOUT when the time ran out, ENETUNREACH for a destination that may not be reached).
int connectWithTimeout(int socket, const sockaddr* address, socklen_t length, const timeval* timeout);

namespace net {

// Empties the table back to "localhost" alone (tests).
void resetHostTable();

}  // namespace net
