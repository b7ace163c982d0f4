#pragma once
// Reachability of a host. A user process may not send ICMP echo requests, so each "echo request" is
// a TCP connect to a service of the host: only an accepted connection is an answer; a refused one,
// or none within a second, is not.
#include "kernel/kernel.h"

// host: "a.b.c.d" or "a.b.c.d:port" (21 without). OK when one of numPackets probes was answered,
// else ERROR. options are accepted and ignored.
STATUS ping(const char* host, int numPackets, unsigned long options);
