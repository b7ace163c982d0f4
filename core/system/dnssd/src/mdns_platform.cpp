// The multicast DNS core's platform layer: task BONJ, its command pipe, the interface list and
// the interface sockets. Task BONJ waits on the interface sockets through the network layer's
// socket wait; a command written into the pipe also ends that wait.
#include "dnssd/mdns_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dnssd/bonjour.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "net/destination.h"
#include "net/ipnet.h"
#include "net/socket_wait.h"

// Ticks per second; mDNSPlatformInit() replaces this starting value with the system clock rate.
i32 mDNSPlatformOneSecond = 60;

namespace {

constexpr int kPipeMessages = 32;
constexpr std::size_t kHostLabelChars = 63;

// One set of platform state for the process, so a single core can run at a time.
mDNS_PlatformSupport g_platform;
mDNS* g_core = nullptr;
std::vector<int> g_udpSockets;

u32 hostOrder(in_addr_t networkOrder) { return ntohl(networkOrder); }

void closeSocket(int& fd) {
    if (fd >= 0) ::close(fd);
    // -1 marks the socket as closed, so closing it again does nothing.
    fd = -1;
}

// UDP on an interface address (first octet most significant): the listening socket joins the
// group and binds it with the port; the sending socket binds the address itself.
int openInterfaceSocket(u32 address, u16 port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Lets several sockets share the multicast DNS port. From here on ok short-circuits: after the
    // first failure no further call is made and the socket is closed once at the end.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    if (port != 0) {
        ip_mreq group{};
        group.imr_multiaddr.s_addr = htonl(kMdnsGroup);
        group.imr_interface.s_addr = htonl(address);
        ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        // Bound to the group address, the socket receives, on Linux, datagrams sent to the group
        // and not those sent to the interface's own address.
        at.sin_addr.s_addr = htonl(kMdnsGroup);
        at.sin_port = htons(port);
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    } else {
        at.sin_addr.s_addr = htonl(address);
        // Multicast DNS responses have to leave from the multicast DNS port, so the sending socket
        // is bound to it as well.
        at.sin_port = htons(kMdnsPort);
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        in_addr out{htonl(address)};
        // RFC 6762 asks for an IP TTL of 255. Unicast and multicast have separate options, and
        // both are set.
        const int ttl = 255;
        const unsigned char mttl = 255;
        ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
             ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
             ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeInterfaces(mDNS* m) {
    for (std::size_t k = 0; k < g_platform.interfaceCount; ++k) {
        MdnsInterface& i = g_platform.interfaces[k];
        // Taken out of the core before its sockets close, so mDNS_Execute() no longer sends on it.
        // The flag skips an interface whose setup failed before it was registered.
        if (i.registered != 0) mDNS_DeregisterInterface(m, &i.info);
        i.registered = 0;
        closeSocket(i.listenSocket);
        closeSocket(i.sendSocket);
    }
    g_platform.interfaceCount = 0;
}

// Waits (once a second) until the interface has an address and a mask.
bool enumerate(const char* ifname, u32* address, u32* mask, int* flags) {
    for (;;) {
        char text[16] = {};
        // Only an error from the interface call ends the wait with false. While there is no
        // address yet, BONJ stays here, and at startup mDNSPlatformInit() waits along with it.
        if (ifAddrGet(ifname, text) != 0) return false;
        const in_addr_t a = inet_addr(text);
        // Zero means no address is assigned yet, INADDR_NONE that the text was not an address.
        if (a != 0 && a != INADDR_NONE) {
            *address = hostOrder(a);
            bonjour_set_current_address(a);
            break;
        }
        taskDelay(sysClkRateGet());
    }
    int m = 0;
    while (ifMaskGet(ifname, &m) == 0 && m == 0) taskDelay(sysClkRateGet());
    *mask = static_cast<u32>(m);
    return ifFlagGet(ifname, flags) == 0;
}

// Rebuilds the list from nothing, at startup and after each network change, so no socket stays
// bound to an old address.
mStatus buildInterfaces(mDNS* m) {
    closeInterfaces(m);
    const BonjourConfig& config = bonjour_module_config();
    u32 address = 0, mask = 0;
    int flags = 0;
    if (!enumerate(config.interfaceName, &address, &mask, &flags)) return mStatus_UnknownErr;
    const bool usable = (flags & ipnet::kIfUp) != 0 && (flags & ipnet::kIfMulticast) != 0 &&
                        (flags & (ipnet::kIfLoopback | ipnet::kIfPointToPoint)) == 0;
    // Not an error: BONJ keeps running without an interface and can rebuild on a later network
    // change.
    if (!usable) return mStatus_NoError;
    // The slot is counted before anything is opened, so closeInterfaces() finds it when a later
    // step fails.
    MdnsInterface& i = g_platform.interfaces[g_platform.interfaceCount++];
    i = MdnsInterface{};
    std::snprintf(i.name, sizeof i.name, "%s", config.interfaceName);
    i.listenSocket = openInterfaceSocket(address, kMdnsPort);
    i.sendSocket = openInterfaceSocket(address, 0);
    // The first member comes back as InterfaceID in mDNSPlatformSendUDP(), which casts it to
    // MdnsInterface again.
    i.info = NetworkInterfaceInfo{&i, address, mask, m->AdvertiseLocalAddresses, 1};
    mStatus status = i.listenSocket >= 0 && i.sendSocket >= 0 ? mStatus_NoError : mStatus_UnknownErr;
    if (status == mStatus_NoError) status = mDNS_RegisterInterface(m, &i.info);
    if (status != mStatus_NoError) {
        closeInterfaces(m);
        return status;
    }
    i.registered = 1;
    return mStatus_NoError;
}

// The host label as an RFC 1034 label: letters, digits and inner hyphens; the literal label when
// nothing of it is left.
void setHostName(mDNS* m) {
    const char* label = bonjour_module_config().hostLabel;
    // The readable label keeps its spaces and punctuation, for use in renamed service instances.
    std::snprintf(m->nicelabel, sizeof m->nicelabel, "%s", label);
    std::size_t n = 0;
    for (const char* c = label; *c != '\0' && n < kHostLabelChars; ++c) {
        // "My Printer #2-" ends up as "MyPrinter2": other characters are dropped, a leading hyphen
        // is refused here and trailing ones are trimmed below.
        if (std::isalnum(static_cast<unsigned char>(*c)) != 0 || (*c == '-' && n > 0)) m->hostlabel[n++] = *c;
    }
    while (n > 0 && m->hostlabel[n - 1] == '-') --n;
    m->hostlabel[n] = '\0';
    if (n == 0) std::snprintf(m->hostlabel, sizeof m->hostlabel, "%s", label);
    mDNS_SetFQDN(m);
}

void receiveOne(mDNS* m, MdnsInterface& i) {
    u8 buffer[kMdnsReceiveBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps BONJ from blocking if the datagram is gone after all. One datagram is
    // read per pass; further ones leave the socket readable for the next wait.
    const ssize_t n = ::recvfrom(i.listenSocket, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    ++i.received;
    // An empty datagram counts as a receive error too.
    if (n < 1) {
        ++i.receiveErrors;
        return;
    }
    mDNSCoreReceive(m, buffer, buffer + n, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), kMdnsGroup, kMdnsPort,
                    &i);
}

bool commandWaiting() {
    int queued = 0;
    return ios::iosIoctl(g_platform.commandPipe, ios::FIONMSGS, reinterpret_cast<std::intptr_t>(&queued)) == 0 &&
           queued > 0;
}

// BONJ's cycle: run the core, sleep until its next tick, a datagram or a command, then handle one
// command and one datagram per ready socket.
void loop(mDNS* m, net::SocketWait& wait) {
    while (g_platform.quit == 0) {
        bonjour_set_state(1);
        // Cleared before mDNS_Execute(), not after: a change another task makes between that pass
        // and the wait then still sends a wake command instead of sleeping through the timeout.
        g_platform.awake.store(0);
        const i32 next = mDNS_Execute(m);
        i32 ticks = next - mDNS_TimeNow(m);
        // The tick may already have passed while the core was working; the wait then returns at
        // once.
        if (ticks < 0) ticks = 0;
        long seconds = 0, micros = 0;
        mdns_timeout(ticks, mDNSPlatformOneSecond, &seconds, &micros);
        std::printf("Next task timout in %ld:%ld seconds (%ld)\n", seconds, micros, static_cast<long>(next));
        pollfd fds[kMdnsMaxInterfaces];
        nfds_t count = 0;
        for (std::size_t k = 0; k < g_platform.interfaceCount; ++k) {
            // Entry k belongs to interface k, which the read loop below relies on.
            fds[count++] = pollfd{g_platform.interfaces[k].listenSocket, POLLIN, 0};
        }
        const net::SocketReady r = wait.waitAny(fds, count, ticks);
        // While BONJ is awake it will run the core again anyway, so other tasks need not send wake
        // commands.
        g_platform.awake.store(1);
        if (r == net::SocketReady::TimedOut) std::printf("Process task timeout\n");
        if (commandWaiting()) {
            u8 command = 0;
            if (ios::iosRead(g_platform.commandPipe, reinterpret_cast<char*>(&command), 1) == 1) {
                mdns_run_command(m, command);
            }
        }
        if (r != net::SocketReady::Ready) continue;
        for (nfds_t k = 0; k < count; ++k) {
            if ((fds[k].revents & POLLIN) != 0) receiveOne(m, g_platform.interfaces[k]);
        }
    }
}

// Task BONJ.
void taskBody(std::intptr_t arg) {
    auto* m = reinterpret_cast<mDNS*>(arg);
    std::printf("Starting task (%ld)\n", static_cast<long>(taskIdSelf()));
    net::SocketWait wait;
    mStatus status = mStatus_UnknownErr;
    // The command pipe and the wait have to work before any interface is opened, as without them
    // BONJ could not be told to stop.
    if (mdns_open_command_pipe() == mStatus_NoError && wait.usable()) {
        g_platform.wait = &wait;
        setHostName(m);
        status = buildInterfaces(m);
    }
    // Stored before the semaphore is given, because mDNSPlatformInit() reads it as soon as it
    // wakes.
    g_platform.initStatus = status;
    semGive(g_platform.initSem);
    if (status == mStatus_NoError) {
        loop(m, wait);
        bonjour_set_state(0);
        semGive(g_platform.initSem);
        // Lets mDNSPlatformClose() go on to release the sockets and semaphores.
        if (g_platform.quit != 0) semGive(g_platform.quitSem);
        std::printf("Main task ended\n");
    }
    // wait is a local of this task; once the pointer is null, mdns_send_command() no longer calls
    // wake() on it.
    g_platform.wait = nullptr;
}

}  // namespace

mStatus mDNSPlatformInit(mDNS* m) {
    // Null semaphores and a task id of -1 let mDNSPlatformClose() run after any failure below, and
    // a closed platform can be started again.
    g_platform.lock = g_platform.initSem = g_platform.quitSem = nullptr;
    g_platform.initStatus = 0;
    g_platform.interfaceCount = 0;
    g_platform.commandPipe = -1;
    g_platform.taskId = -1;
    g_platform.quit = 0;
    g_platform.changes = 0;
    // Starts as awake, so registrations made before the loop runs do not fill the pipe with wake
    // commands.
    g_platform.awake.store(1);
    g_platform.wait = nullptr;
    m->p = &g_platform;
    mDNSPlatformOneSecond = sysClkRateGet();
    g_platform.lock = semMCreate(SEM_Q_FIFO);
    // Created empty, so the semTake() below blocks until BONJ has reported its status.
    g_platform.initSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    g_platform.quitSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (g_platform.lock == nullptr || g_platform.initSem == nullptr || g_platform.quitSem == nullptr) {
        mDNSPlatformClose(m);
        return mStatus_NoMemoryErr;
    }
    g_core = m;
    std::printf("Creating bonjour task\n");
    const BonjourConfig& config = bonjour_module_config();
    g_platform.taskId = taskSpawn("BONJ", static_cast<int>(config.priority), 0, static_cast<int>(config.stackSize),
                                  taskBody, reinterpret_cast<std::intptr_t>(m));
    if (g_platform.taskId == ERROR) {
        std::printf("Failed to spawn bonjour task\n");
        mDNSPlatformClose(m);
        return mStatus_UnknownErr;
    }
    std::printf("Creation of bonjour task successful (task id=%d)\n", g_platform.taskId);
    semTake(g_platform.initSem, WAIT_FOREVER);
    if (g_platform.initStatus != mStatus_NoError) {
        const mStatus status = g_platform.initStatus;
        mDNSPlatformClose(m);
        return status;
    }
    mDNSCoreInitComplete(m, mStatus_NoError);
    return mStatus_NoError;
}

// Asks BONJ to quit and waits up to ten seconds for it, then releases what it used. The same path
// cleans up a failed mDNSPlatformInit(), when there may be no task.
void mDNSPlatformClose(mDNS* m) {
    if (g_platform.taskId != -1 && !taskIsGone(g_platform.taskId)) {
        std::printf("Deleting Task (%ld)\n", static_cast<long>(g_platform.taskId));
        mdns_send_command(MDNS_COMMAND_QUIT);
        if (semTake(g_platform.quitSem, 10 * sysClkRateGet()) == OK) std::printf("Task delete successful\n");
    }
    if (m != nullptr) closeInterfaces(m);
    for (int fd : g_udpSockets) ::close(fd);
    g_udpSockets.clear();
    mdns_close_command_pipe();
    g_core = nullptr;
    // Deleted last: closeInterfaces() above still takes the lock through
    // mDNS_DeregisterInterface().
    for (SEM_ID* s : {&g_platform.lock, &g_platform.initSem, &g_platform.quitSem}) {
        if (*s != nullptr) semDelete(*s);
        *s = nullptr;
    }
    g_platform.taskId = -1;
}

void mDNSPlatformLock(const mDNS*) {
    // Without a lock, before init or after close, locking and unlocking do nothing.
    if (g_platform.lock != nullptr) semTake(g_platform.lock, WAIT_FOREVER);
}

void mDNSPlatformUnlock(const mDNS*) {
    // Another task changed the core: its next event may be due now, so a waiting BONJ wakes.
    if (g_platform.taskId != -1 && taskIdSelf() != g_platform.taskId && g_platform.awake.fetch_add(1) == 0) {
        // fetch_add() returns the old value, so of several changes made while BONJ sleeps only the
        // first writes a command. BONJ may wake at once but then waits for the lock released
        // below.
        mdns_send_command(MDNS_COMMAND_WAKE);
    }
    if (g_platform.lock != nullptr) semGive(g_platform.lock);
}

i32 mDNSPlatformRawTime() { return static_cast<i32>(tickGet()); }
mStatus mDNSPlatformTimeInit() { return mStatus_NoError; }
u32 mDNSPlatformRandomSeed() { return tickGet(); }
i32 mDNSPlatformUTC() { return -1; }

void* mDNSPlatformMemAllocate(std::size_t n) { return n == 0 ? nullptr : std::malloc(n); }
void mDNSPlatformMemFree(void* p) { std::free(p); }

// Address and port arrive in host order and are converted here.
mStatus mDNSPlatformSendUDP(const mDNS*, const void* start, const u8* end, void* InterfaceID, int family,
                            u32 destination, u16 port) {
    if (family != 4) return mStatus_UnsupportedErr;
    auto* i = static_cast<MdnsInterface*>(InterfaceID);
    if (i == nullptr || i->sendSocket < 0) return mStatus_UnknownErr;
    const auto* first = static_cast<const u8*>(start);
    if (first == nullptr || end < first) return mStatus_BadParamErr;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(destination);
    to.sin_port = htons(port);
    const auto length = static_cast<std::size_t>(end - first);
    // A short send counts as a failure as well, since part of a DNS message is of no use.
    if (net::sendTo(i->sendSocket, first, length, 0, to) != static_cast<ssize_t>(length)) {
        ++i->sendErrors;
        return mStatus_TransportErr;
    }
    if (destination == kMdnsGroup) {
        ++i->multicastSent;
    } else {
        ++i->unicastSent;
    }
    return mStatus_NoError;
}

// A nonzero *port asks for exactly that port and is tried once. With 0, random ports from 49152 to
// 65535 are tried until one opens, and the choice is returned in *port.
int mDNSPlatformUDPSocket(mDNS*, u16* port) {
    if (port == nullptr) return -1;
    const u32 address = g_platform.interfaceCount > 0 ? g_platform.interfaces[0].info.ipv4 : INADDR_ANY;
    for (int attempt = 0; attempt < 9999; ++attempt) {
        const u16 tried = *port != 0 ? *port : static_cast<u16>(49152 + std::rand() % 16384);
        // The port is never 0 here, so this opens the listening kind of socket, joined to the
        // multicast group.
        const int fd = openInterfaceSocket(address, tried);
        if (fd >= 0) {
            *port = tried;
            // Remembered so that mDNSPlatformClose() can close sockets the caller left open.
            g_udpSockets.push_back(fd);
            return fd;
        }
        if (*port != 0) break;
    }
    return -1;
}

void mDNSPlatformUDPClose(int socket) {
    // Forgotten before it is closed: the system may reuse the number, and mDNSPlatformClose() must
    // not close someone else's descriptor.
    std::erase(g_udpSockets, socket);
    if (socket >= 0) ::close(socket);
}

// Returns 0 on success and a nonzero code otherwise. address has to hold a whole sockaddr_in; its
// port is left at 0.
int mDNSPlatform_sock_pton(const char* text, int family, void* address, std::size_t length) {
    if (family != AF_INET) return 47;
    if (length < sizeof(sockaddr_in)) return 22;
    auto* out = static_cast<sockaddr_in*>(address);
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    return text != nullptr && inet_pton(AF_INET, text, &out->sin_addr) == 1 ? 0 : 22;
}

// Splits ticks into seconds and microseconds, adding one tick to the fraction. At a rate of 60, 90
// ticks give 1 s and 31 * 16666 = 516646 us.
void mdns_timeout(i32 ticks, i32 rate, long* seconds, long* micros) {
    *seconds = 0;
    *micros = 0;
    if (ticks <= 0 || rate <= 0) return;
    *seconds = ticks / rate;
    *micros = (ticks % rate + 1) * (1000000 / rate);
    // The added tick can complete a second: at a rate of 100, 199 ticks give 1 s and 1000000 us,
    // which becomes 2 s and 0 us.
    if (*micros >= 1000000) {
        ++*seconds;
        *micros -= 1000000;
    }
}

mStatus mdns_open_command_pipe() {
    if (ios::pipeDevCreate(kMdnsPipe, kPipeMessages, 1) != 0) return mStatus_UnknownErr;
    // Non-blocking, so a sender facing a full pipe gets an error instead of waiting for BONJ.
    g_platform.commandPipe = ios::iosOpen(kMdnsPipe, O_RDWR | O_NONBLOCK);
    return g_platform.commandPipe >= 0 ? mStatus_NoError : mStatus_UnknownErr;
}

void mdns_close_command_pipe() {
    if (g_platform.commandPipe >= 0) ios::iosClose(g_platform.commandPipe);
    g_platform.commandPipe = -1;
    // The device goes as well, so that the next mdns_open_command_pipe() can create it anew.
    ios::pipeDevDelete(kMdnsPipe);
}

mStatus mdns_send_command(u8 command) {
    if (g_platform.commandPipe < 0) return mStatus_NotInitializedErr;
    if (ios::iosWrite(g_platform.commandPipe, reinterpret_cast<const char*>(&command), 1) != 1) {
        return mStatus_TransportErr;
    }
    // The command is written before the wake, so BONJ finds it in the pipe when its wait ends. The
    // pointer is loaded once, so the test and the call use the same value.
    if (void* w = g_platform.wait.load(); w != nullptr) static_cast<net::SocketWait*>(w)->wake();
    return mStatus_NoError;
}

mStatus mdns_run_command(mDNS* m, u8 command) {
    switch (command) {
        case MDNS_COMMAND_WAKE: return mStatus_NoError;
        case MDNS_COMMAND_NETWORK_CHANGED: {
            // Held across the whole rebuild so that other tasks do not meet a half-built list. The
            // core calls inside take the lock again from this task, so it has to be recursive.
            mDNSPlatformLock(m);
            const mStatus status = buildInterfaces(m);
            if (status == mStatus_NoError) {
                // Publishes the new address. After a failed rebuild the change is neither
                // announced nor counted.
                mDNS_ConfigChanged(m);
                ++g_platform.changes;
            }
            mDNSPlatformUnlock(m);
            return status;
        }
        case MDNS_COMMAND_QUIT:
            // The loop tests this at the top of its next pass, so BONJ finishes the current one
            // first.
            g_platform.quit = 1;
            ++g_platform.changes;
            return mStatus_NoError;
        case MDNS_COMMAND_SERVICE_CHANGED: bonjour_service_changed(m); return mStatus_NoError;
        default: return mStatus_UnsupportedErr;
    }
}

mDNS* mdns_platform_core() { return g_core; }
u32 mdns_platform_awake() { return g_platform.awake.load(); }
