// The socket layer under the EtherNet/IP kit: a fixed table of sockets (the encapsulation listener,
// the UDP encapsulation, I/O and broadcast sockets, eight encapsulation streams), one polling round
// per kit round, and the sends and originator connections the kit asks for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ethernetip/ethernetip.h"
#include "kernel/kernel.h"
#include "net/destination.h"
#include "net/socket_poll.h"
#include "net/socket_wait.h"
#include "systime/system_ticks.h"

// Owns the adapter's sockets in one fixed table and links them to the kit through its event
// callbacks. eips_usersock_init opens the four fixed sockets, after which eips_usersock_process is
// called over and over, polls without waiting and passes on what has arrived. Accepted and
// outgoing streams share the remaining entries, and a closed stream gives its entry back.
// Callbacks may send or close from inside a round, so the code looks at an entry again after
// calling one. Addresses are in host byte order at this interface and are swapped only in socket
// structures.
int cur_tcp_sockets = 0;
int max_tcp_sockets = 0;

namespace {

enum : int { ENTRY_LISTEN = 0, ENTRY_UDP = 1, ENTRY_IO = 2, ENTRY_BROADCAST = 3 };
constexpr f64 kIdleTicks = 80.0;  // 10 s of 125 ms
constexpr int kSocketConnectSeconds = 2;
constexpr int kBufferBytes = 1024;
// Limits the work for one socket, so that a steady flood cannot keep the round from reaching the
// other sockets.
constexpr int kDatagramsPerRound = 64;

// A socket of -1 marks a free entry, and assigning Entry{} frees it. The two pending flags ask the
// poll for writability, which is how a finished connect or send is reported.
struct Entry {
    int socket = -1;
    sockaddr_in addr{};
    bool connect_pending = false;
    f64 last_activity = 0.0;
    bool send_pending = false;
};

std::array<Entry, EIPS_SOCKET_ENTRIES> g_table;

f64 now() { return get_elapsed_ticks(); }

// errno is read here, so this must be called before any cleanup that could change it.
void unexpected(const char* routine, int step) {
    std::printf("EIPS - UNEXPECTED ERROR (%s %d) : %s %d\r\n", routine, step, std::strerror(errno), errno);
    eips_usersys_fatalError();
}

void set_int(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

sockaddr_in address_of(u32 address, u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// On failure the entry keeps socket -1, and polling and sending then pass over it.
bool open_fixed(int entry, int type, u16 port) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        unexpected("eips_usersock_init", entry);
        return false;
    }
    set_int(s, SOL_SOCKET, SO_REUSEADDR, 1);
    if (entry == ENTRY_BROADCAST) set_int(s, SOL_SOCKET, SO_BROADCAST, 1);
    if (entry == ENTRY_IO) {
        in_addr ours{};
        // Multicast sends leave through the interface that has our own address, not the one the
        // routing table would choose.
        ours.s_addr = htonl(eips_usersock_getOurIPAddr());
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ours, sizeof ours);
    }
    sockaddr_in a = address_of(eips_usersock_getOurIPAddr(), port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(s, 1) != 0)) {
        // Adding 10 tells this step from a failed socket() call: 12 means that binding the I/O
        // socket failed, 2 that creating it did.
        unexpected("eips_usersock_init", 10 + entry);
        close(s);
        return false;
    }
    g_table[entry].socket = s;
    g_table[entry].addr = a;
    g_table[entry].last_activity = now();
    return true;
}

int entry_of(int socket) {
    for (int e = 0; e < EIPS_SOCKET_ENTRIES; ++e) {
        // The sign test matters because free entries hold -1, which a lookup of -1 would otherwise
        // match.
        if (socket >= 0 && g_table[e].socket == socket) return e;
    }
    return -1;
}

int free_tcp_entry() {
    for (int e = EIPS_FIRST_TCP_ENTRY; e < EIPS_USED_ENTRIES; ++e) {
        if (g_table[e].socket < 0) return e;
    }
    return -1;
}

// Counted in ticks since the last traffic: with last activity at 100, the entry is idle from 180
// on.
bool idle(const Entry& e) { return now() - e.last_activity >= kIdleTicks; }

void accept_one() {
    int e = free_tcp_entry();
    if (e < 0) {
        // Idle streams are closed only when the table is full, so a quiet peer keeps its
        // connection as long as nobody needs the entry.
        for (int n = EIPS_FIRST_TCP_ENTRY; n < EIPS_USED_ENTRIES; ++n) {
            if (g_table[n].socket >= 0 && idle(g_table[n])) eips_usersock_tcpClose(g_table[n].socket);
        }
        e = free_tcp_entry();
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Accepted even when no entry is free, because a connection left in the queue would keep the
    // listener readable in each round.
    const int s =
        accept4(g_table[ENTRY_LISTEN].socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) return;
    if (e < 0) {
        close(s);  // every stream busy: the peer is turned away rather than left waiting
        return;
    }
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    g_table[e].socket = s;
    g_table[e].addr = peer;
    g_table[e].last_activity = now();
    // Called after the entry is filled, so the callback can already send on the socket or look up
    // its peer.
    eips_rtasys_onTCPAccept(s);
}

using DatagramSink = void (*)(u32 address, u16 port, const u8* data, std::size_t len);

// Every waiting datagram: a scanner faster than the rounds must not find its data queued and stale.
void drain(int entry, DatagramSink sink) {
    // The socket is tested on each pass because the sink may close it.
    for (int n = 0; n < kDatagramsPerRound && g_table[entry].socket >= 0; ++n) {
        u8 buf[eip::kBufferBytes];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got =
            recvfrom(g_table[entry].socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The sockets do not block, so an empty queue ends the loop here, as does any other error.
        if (got < 0) return;
        g_table[entry].last_activity = now();
        sink(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), buf, static_cast<std::size_t>(got));
    }
}

void serve_stream(int entry, short revents) {
    Entry& e = g_table[entry];
    // Hang-up and error also lead to recv, which then reports how the stream ended. A stream whose
    // connect is not yet reported is not read.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !e.connect_pending) {
        u8 buf[eip::kBufferBytes];
        const ssize_t got = recv(e.socket, buf, sizeof buf, 0);
        // Zero means that the peer closed its side. EAGAIN and EINTR only mean no data this time
        // and keep the stream.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            eips_usersock_tcpClose(e.socket);
            return;
        }
        if (got > 0) {
            e.last_activity = now();
            eips_rtasys_onTCPData(e.socket, buf, static_cast<std::size_t>(got));
        }
    }
    // The data callback may have closed the stream, which resets the entry seen through e, so the
    // socket is tested again.
    if (e.socket < 0 || (revents & POLLOUT) == 0) return;
    if (e.connect_pending) {
        // Cleared before the callback, as is send_pending below, so that a send made inside the
        // callback can set its flag anew. A send from the connect callback is therefore reported
        // as sent in the same round.
        e.connect_pending = false;
        eips_rtasys_onTCPConnect(e.socket);
    }
    if (e.send_pending) {
        e.send_pending = false;
        eips_rtasys_onTCPSent(e.socket);
    }
}

// Returns 0 only when the whole datagram went out, and -1 otherwise, also when the fixed socket is
// not open.
int send_from(int entry, u32 address, u16 port, const u8* data, u16 length) {
    if (g_table[entry].socket < 0 || data == nullptr) return -1;
    const sockaddr_in to = address_of(address, port);
    const ssize_t n = net::sendTo(g_table[entry].socket, data, length, 0, to);
    return n == length ? 0 : -1;
}

void connect_failed(int entry) {
    eips_usersys_ioLedUpdate(eip::LED_CONNECTION_FAILURE);
    if (ethernetip_hooks().set_led != nullptr) ethernetip_hooks().set_led(kEipStatusLed, kEipLedFlash);
    // Closed directly and not through eips_usersock_tcpClose, so the kit gets no close event for a
    // stream it was never told was connected.
    close(g_table[entry].socket);
    g_table[entry] = Entry{};
}

// The IPv4 multicast range, whose top four bits are 1110; group is in host byte order.
bool multicast_group(u32 group) { return group >= 0xE0000000u && group <= 0xEFFFFFFFu; }

int membership(int socket, u32 group, int option) {
    if (socket < 0 || !multicast_group(group)) return -1;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(eips_usersock_getOurIPAddr());
    return setsockopt(socket, IPPROTO_IP, option, &m, sizeof m) == 0 ? 0 : -1;
}

}  // namespace

// Forgets the table without closing what it holds, so open sockets must be closed with
// eips_usersock_close_all_sockets first.
void eips_usersock_init() {
    for (Entry& e : g_table) {
        e = Entry{};
        e.last_activity = now();
    }
    const EthernetIPConfig& c = ethernetip_config();
    open_fixed(ENTRY_UDP, SOCK_DGRAM, c.encap_port);
    open_fixed(ENTRY_IO, SOCK_DGRAM, c.io_port);
    open_fixed(ENTRY_BROADCAST, SOCK_DGRAM, c.broadcast_port);
    open_fixed(ENTRY_LISTEN, SOCK_STREAM, c.encap_port);
}

// One round: collects the open entries, polls them once and serves those with events in table
// order. The stream counters are taken before serving, so they do not include streams accepted in
// this round.
void eips_usersock_process() {
    pollfd fds[EIPS_SOCKET_ENTRIES];
    int entries[EIPS_SOCKET_ENTRIES];
    nfds_t n = 0;
    int tcp = 0;
    for (int e = 0; e < EIPS_USED_ENTRIES; ++e) {
        const Entry& en = g_table[e];
        if (en.socket < 0) continue;
        short events = POLLIN;
        if (e >= EIPS_FIRST_TCP_ENTRY) {
            ++tcp;
            // Writability is asked for only while something waits on it; a connected stream is
            // nearly always writable and would report an event in each round.
            if (en.connect_pending || en.send_pending) events |= POLLOUT;
        }
        fds[n] = {en.socket, events, 0};
        entries[n++] = e;
    }
    cur_tcp_sockets = tcp;
    if (tcp > max_tcp_sockets) max_tcp_sockets = tcp;
    if (n == 0 || net::pollSocketsNow(fds, n) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        const short rev = fds[i].revents;
        // An entry served earlier in this round may have closed this socket or put another in its
        // place, so the old event no longer applies.
        if (rev == 0 || g_table[entries[i]].socket != fds[i].fd) continue;
        switch (entries[i]) {
            case ENTRY_LISTEN: accept_one(); break;
            case ENTRY_UDP: drain(ENTRY_UDP, eips_rtasys_onUDPData); break;
            case ENTRY_IO: drain(ENTRY_IO, eips_rtasys_onIOData); break;
            case ENTRY_BROADCAST: drain(ENTRY_BROADCAST, eips_rtasys_onUDPBroadcastData); break;
            default: serve_stream(entries[i], rev); break;
        }
    }
}

void eips_usersock_tcpClose(int socket) {
    const int e = entry_of(socket);
    const bool closed = close(socket) == 0;
    // The entry is freed before the kit is told, so the callback already finds it available. A
    // socket that is not in the table is still closed.
    if (e >= 0) g_table[e] = Entry{};
    if (closed) eips_rtasys_onTCPClose(socket);
}

// Gives the descriptor of an entry in use, or -1 when it is free, out of range or without traffic
// for 10 s; an idle socket stays open.
int eips_usersock_getSockStatus(int entry) {
    if (entry < 0 || entry >= EIPS_SOCKET_ENTRIES) return -1;
    const Entry& e = g_table[entry];
    return e.socket < 0 || idle(e) ? -1 : e.socket;
}

void eips_usersock_close_all_sockets() {
    for (int e = 0; e < EIPS_SOCKET_ENTRIES; ++e) {
        if (g_table[e].socket < 0) continue;
        // Streams go through eips_usersock_tcpClose so that the kit hears of each one; the fixed
        // sockets have no close event.
        if (e >= EIPS_FIRST_TCP_ENTRY) {
            eips_usersock_tcpClose(g_table[e].socket);
        } else {
            close(g_table[e].socket);
            g_table[e] = Entry{};
        }
    }
}

int eips_usersock_sendTCPData(int socket, const u8* data, u16 length) {
    const int e = entry_of(socket);
    // Refuses an unknown socket, for which e is -1, and the fixed sockets alike.
    if (e < EIPS_FIRST_TCP_ENTRY || data == nullptr) return -1;
    // MSG_NOSIGNAL: a peer that went away is a failed send, not a signal to the process.
    const ssize_t n = send(socket, data, length, MSG_NOSIGNAL);
    // A partial send also closes the stream: with 60 of 100 bytes gone, the next message would
    // start in the middle of this one. After -1 the caller must not use the socket again.
    if (n != length) {
        eips_usersock_tcpClose(socket);
        return -1;
    }
    g_table[e].send_pending = true;
    g_table[e].last_activity = now();
    return 0;
}

int eips_usersock_sendUDPData(u32 address, u16 port, const u8* data, u16 length) {
    return send_from(ENTRY_UDP, address, port, data, length);
}

int eips_usersock_sendIOMessage(u32 address, u16 port, const u8* data, u16 length) {
    return send_from(ENTRY_IO, address, port, data, length);
}

int eips_usersock_sendUDPBroadcast(u32 address, u16 port, const u8* data, u16 length) {
    return send_from(ENTRY_BROADCAST, address, port, data, length);
}

// Waits for the connection, so the caller can be held for up to 2 seconds. It returns the socket,
// or -1 for address 0, a full table or a failed connect.
int eips_usersock_connect(u32 address) {
    const int e = address != 0 ? free_tcp_entry() : -1;
    if (e < 0) return -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    set_int(s, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(s, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
    set_int(s, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
    Entry& en = g_table[e];
    en.socket = s;
    en.addr = address_of(address, ethernetip_config().encap_port);
    // Stays set after success, so the next polling round reports the connection through
    // eips_rtasys_onTCPConnect.
    en.connect_pending = true;
    en.last_activity = now();
    int rc = net::connectTo(s, en.addr);
    // A non-blocking connect normally reports EINPROGRESS; the wait is given in ticks, so 2
    // seconds at a rate of 60 is 120.
    if (rc != 0 && errno == EINPROGRESS &&
        net::waitForSocket(s, POLLOUT, kSocketConnectSeconds * sysClkRateGet()) == net::SocketReady::Ready) {
        int error = 0;
        socklen_t len = sizeof error;
        // A socket also becomes writable when its connect fails, so only SO_ERROR tells the two
        // apart.
        rc = getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? 0 : -1;
    }
    if (rc != 0) {
        connect_failed(e);
        return -1;
    }
    return s;
}

// Opens nothing: it hands out the shared I/O socket made at init, or -1 if that is not open.
int eips_usersock_openUDPIOSocket() { return g_table[ENTRY_IO].socket; }

int eips_usersock_joinMulitcast(int socket, u32 group) { return membership(socket, group, IP_ADD_MEMBERSHIP); }

int eips_usersock_leaveMulitcast(int socket, u32 group) { return membership(socket, group, IP_DROP_MEMBERSHIP); }

u32 eips_usersock_getOurIPAddr() { return ethernetip_config().address; }

// An unknown socket gives entry -1, which the call turns into address 0.
u32 eips_usersock_getSockInfo_sin_addr(int socket) { return eips_usersock_getSockIPAddr(entry_of(socket)); }

// For a stream this is the peer's address, for a fixed socket the local address it was bound to.
u32 eips_usersock_getSockIPAddr(int entry) {
    if (entry < 0 || entry >= EIPS_SOCKET_ENTRIES || g_table[entry].socket < 0) return 0;
    return ntohl(g_table[entry].addr.sin_addr.s_addr);
}
