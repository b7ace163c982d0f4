// The DHCP client task: one lease on the held interface, its protocol run by net::dhcp::Client on
// the kernel clock, its packets on the host interface's packet socket, its outcomes reported
// through the configured callbacks. Start and stop requests only record what is wanted and wake the
// task, so a callback may stop and start the client again: that happens once the callback returned.
#include "net/ipdhcpc.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipdhcpc_control.h"
#include "kernel/preemption_lock.h"
#include "kernel/task_table.h"
#include "net/destination.h"
#include "net/dhcp_link.h"
#include "net/dhcp_protocol.h"
#include "net/ipnet.h"
#include "net/socket_wait.h"

namespace {

// What the requests ask for. The task compares generation with the last one it followed, so a stop
// and a start between two of its looks still count as a change, even on the same interface.
struct Wanted {
    bool enabled = false;
    std::uint32_t generation = 0;  // raised by every start and stop
    std::string ifname;
    std::int32_t ifindex = 0;
    std::uint8_t mac[6] = {};
};

// Meeting point of the requesting tasks and the client task. task is ERROR until one is spawned
// and again once it has left its loop; wait and wake point into the running task and are null
// while it has none published.
struct Shared {
    Wanted wanted;
    std::string hostInterface;
    Ipdhcpc_reply_callback reply = nullptr;
    Ipdhcpc_option_callback option = nullptr;
    net::SocketWait* wait = nullptr;
    SEM_ID wake = nullptr;
    TASK_ID task = ERROR;
    bool quit = false;
};

// Under the preemption lock only for copies in and out, never around a callback or a wait.
Shared& shared() {
    static Shared s;
    return s;
}

// Gives a non-blocking socket for the IPv4 packets of one interface, or -1. With SOCK_DGRAM the
// kernel strips and builds the link header, so buffers start at the IP header. *ifindex is written
// in either case, as 0 for an empty or unknown name.
int openPacketSocket(const std::string& name, int* ifindex) {
    *ifindex = name.empty() ? 0 : static_cast<int>(if_nametoindex(name.c_str()));
    if (*ifindex == 0) return -1;
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return -1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = *ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The kernel clock in milliseconds, counted across the tick counter's wrap.
class Milliseconds {
public:
    // The difference is taken in 32 bits, so a wrap costs nothing: from 0xFFFFFFFE to 3 it is 5
    // ticks. It must be called at least once per full turn of the counter, or that turn is lost.
    std::uint64_t now() {
        const std::uint32_t t = tickGet();
        ticks_ += t - last_;
        last_ = t;
        return ticks_ * 1000 / static_cast<std::uint64_t>(sysClkRateGet());
    }
    // Rounds up, so that the wait does not end before the deadline: 50 ms at 60 ticks per second
    // is (3000 + 999) / 1000 = 3 ticks. A deadline of UINT64_MAX means none is set, and one
    // already passed gives NO_WAIT.
    static int ticksUntil(std::uint64_t nowMs, std::uint64_t deadlineMs) {
        if (deadlineMs == UINT64_MAX) return WAIT_FOREVER;
        if (deadlineMs <= nowMs) return NO_WAIT;
        const std::uint64_t rate = static_cast<std::uint64_t>(sysClkRateGet());
        const std::uint64_t ticks = ((deadlineMs - nowMs) * rate + 999) / 1000;
        return ticks > INT_MAX ? INT_MAX : static_cast<int>(ticks);
    }

private:
    std::uint32_t last_ = tickGet();
    std::uint64_t ticks_ = 0;
};

class ClientTask {
public:
    // The socket is opened once, for the host interface named at this moment; a name set later
    // waits for the next task. Without a socket the client still runs on its timers and reports,
    // but sends and receives nothing.
    ClientTask(net::SocketWait& wait, SEM_ID wake) : wait_(wait), wake_(wake) {
        std::string name;
        {
            PreemptionLock lock;
            name = shared().hostInterface;
        }
        fd_ = openPacketSocket(name, &linkIndex_);
    }
    ~ClientTask() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClientTask(const ClientTask&) = delete;
    ClientTask& operator=(const ClientTask&) = delete;

    // Each round first follows a changed request, then lets the client act on the time, reports
    // its events, sends its packets and waits. What receive() feeds to the client is therefore
    // reported and answered in the next round, after a fresh look at the requests.
    void run() {
        for (;;) {
            Wanted wanted;
            {
                PreemptionLock lock;
                if (shared().quit) {
                    shared().task = ERROR;
                    return;
                }
                wanted = shared().wanted;
            }
            if (wanted.generation != seen_) follow(wanted);
            std::uint64_t now = clock_.now();
            client_.advance(now);
            report();
            send();
            if (seen_ != currentGeneration()) continue;  // a callback asked for a change
            // A request that arrives after the check above signals the wait, and the signal is
            // kept until taken, so the wait then ends at once instead of sleeping over the change.
            const int ticks = Milliseconds::ticksUntil(now, client_.nextDeadline());
            if (fd_ < 0) {
                // Nothing to receive: a kernel wait, which the manual test clock sees.
                semTake(wake_, ticks);
            } else if (wait_.wait(fd_, POLLIN, ticks) == net::SocketReady::Ready) {
                receive();
            }
        }
    }

private:
    static std::uint32_t currentGeneration() {
        PreemptionLock lock;
        return shared().wanted.generation;
    }

    // Ends the old run before a new one begins. The DONE reply must come before handle_ is
    // overwritten, as it still describes the old lease, and active_ keeps it from being sent when
    // nothing ran.
    void follow(const Wanted& wanted) {
        seen_ = wanted.generation;
        if (active_) {
            client_.stop();
            active_ = false;
            callReply(IPDHCPC_REPLY_DONE);
        }
        if (!wanted.enabled) return;
        net::dhcp::ClientConfig config;
        std::memcpy(config.mac, wanted.mac, sizeof config.mac);
        // The last MAC octet goes into the top byte (0x2A gives 0x2A000000), so that devices
        // started at the same tick differ, and the generation separates two starts within one
        // tick.
        config.xidSeed = static_cast<std::uint32_t>(tickGet()) ^ (static_cast<std::uint32_t>(wanted.mac[5]) << 24) ^
                         wanted.generation;
        config.discoverRetries = ipcom_sysvar_get_as_int("ipdhcpc.discover_retries", 4);
        client_ = net::dhcp::Client(config);
        handle_ = Ipdhcpc_handle{wanted.ifindex, {}, 0, 0};
        // The link address learned from the previous server must not be used for the new lease.
        haveServerLink_ = false;
        active_ = true;
        client_.start(clock_.now());
    }

    // Empties the socket until recvfrom has nothing more, handing each usable payload to the
    // client. One wait can thus cover several packets.
    void receive() {
        std::uint8_t frame[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) return;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            std::size_t length = 0;
            const std::uint8_t* payload = net::dhcp::unwrapUdp(frame, static_cast<std::size_t>(n), &length);
            // Packets are read and dropped even while no client is active; left in the queue, they
            // would make the next wait return at once, over and over.
            if (payload == nullptr || !active_) continue;
            // The state before and after shows whether this very packet completed a lease; only
            // then is its sender's link address worth keeping.
            const bool bound = client_.state() == net::dhcp::Client::State::Bound;
            client_.receive(payload, length, clock_.now());
            if (!bound && client_.state() == net::dhcp::Client::State::Bound && from.sll_halen == sizeof serverLink_) {
                std::memcpy(serverLink_, from.sll_addr, sizeof serverLink_);  // the lease's ACK came from there
                haveServerLink_ = true;
            }
        }
    }

    // Takes the queued datagrams even without a socket, so they do not pile up and go out late.
    void send() {
        for (const net::dhcp::Datagram& d : client_.takeOutgoing()) {
            if (fd_ < 0) continue;  // no host interface: the frame goes nowhere
            if (d.destination != 0xFFFFFFFFu) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(d.destination);
                if (!net::admitDestination(to)) continue;
            }
            const std::vector<std::uint8_t> packet = net::dhcp::wrapUdp(d.source, d.destination, d.payload);
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            to.sll_protocol = htons(ETH_P_IP);
            to.sll_ifindex = linkIndex_;
            to.sll_halen = 6;
            // A unicast renewal goes to the link address the server's ACK came from (the server, or
            // the relay before it): hosts discard a link broadcast that carries a unicast address.
            if (d.destination != 0xFFFFFFFFu && haveServerLink_) {
                std::memcpy(to.sll_addr, serverLink_, sizeof serverLink_);
            } else {
                std::memset(to.sll_addr, 0xFF, 6);
            }
            ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    // Turns the client's events into callbacks, in order. A callback that stops or starts the
    // client only changes the wanted state, so client_ and handle_ keep their run until this loop
    // and send() are through.
    void report() {
        for (net::dhcp::Event& e : client_.takeEvents()) {
            // yiaddr in the handle holds the octets in network order, unlike mask and router,
            // which are host-order numbers.
            std::uint32_t address = htonl(e.yiaddr);
            std::memcpy(handle_.yiaddr, &address, 4);
            switch (e.kind) {
                case net::dhcp::EventKind::Offer: callReply(IPDHCPC_REPLY_OFFER); break;
                case net::dhcp::EventKind::Nak: callReply(IPDHCPC_REPLY_NAK); break;
                case net::dhcp::EventKind::Ack: acknowledged(e); break;
                case net::dhcp::EventKind::Expired:
                    // The address is removed first, so the callback already finds the interface
                    // without it.
                    ipnet_detail::dropLease(handle_.ifindex);
                    callReply(IPDHCPC_REPLY_LEASE_EXPIRED);
                    break;
                case net::dhcp::EventKind::GaveUp: callReply(IPDHCPC_REPLY_GAVE_UP); break;
            }
        }
    }

    // Fills the handle before any callback sees it, then passes on each option, then asks for the
    // lease to be installed, and last reports the ACK. A receiver thus knows all options when
    // IFLEASE arrives, and the address can be in place by ACK.
    void acknowledged(net::dhcp::Event& e) {
        // Cleared because the handle lives through renewals: an ACK without these options must not
        // show the values of an earlier one.
        handle_.mask = 0;
        handle_.router = 0;
        for (net::dhcp::Option& o : e.options) {
            // An option is its code, its length and then the data, so six bytes hold one IPv4
            // address. Code 1 is the subnet mask and code 3 the routers, of which the first is
            // taken.
            if (o.size() >= 6 && o[0] == 1) handle_.mask = load32(o);
            if (o.size() >= 6 && o[0] == 3) handle_.router = load32(o);
        }
        Ipdhcpc_option_callback option;
        {
            PreemptionLock lock;
            option = shared().option;
        }
        if (option != nullptr) {
            for (net::dhcp::Option& o : e.options) option(&handle_, o.data());
        }
        callReply(IPDHCPC_REPLY_IFLEASE);
        callReply(IPDHCPC_REPLY_ACK);
    }

    // Reads the four data bytes after code and length, first octet most significant: 255, 255,
    // 255, 0 gives 0xFFFFFF00.
    static std::uint32_t load32(const net::dhcp::Option& o) {
        return static_cast<std::uint32_t>(o[2]) << 24 | static_cast<std::uint32_t>(o[3]) << 16 |
               static_cast<std::uint32_t>(o[4]) << 8 | o[5];
    }

    // The pointer is copied under the lock and called outside it, so the callback may block or
    // call back into the client's requests. With a reply callback set, installing the lease is
    // left to it, by ipdhcpc_iflease.
    void callReply(int type) {
        Ipdhcpc_reply_callback reply;
        {
            PreemptionLock lock;
            reply = shared().reply;
        }
        if (reply != nullptr) {
            reply(&handle_, type);
        } else if (type == IPDHCPC_REPLY_IFLEASE) {
            ipdhcpc_iflease(handle_.ifindex, &handle_);  // without a callback the stack installs it
        }
    }

    net::SocketWait& wait_;
    SEM_ID wake_;
    int fd_ = -1;
    int linkIndex_ = 0;
    Milliseconds clock_;
    net::dhcp::Client client_{net::dhcp::ClientConfig{}};
    Ipdhcpc_handle handle_{};
    // True from a start until its stop is followed, also after the lease expired or the client
    // gave up.
    bool active_ = false;
    // Zero matches a Wanted that was never raised, so a new task stays idle until a start. A task
    // spawned after a deleted one finds a higher generation and takes up the lease still wanted.
    std::uint32_t seen_ = 0;
    std::uint8_t serverLink_[6] = {};
    bool haveServerLink_ = false;
};

// The task's waits, reachable by the requests while the task lives (a delete unwinds through here).
class PublishedWait {
public:
    PublishedWait(net::SocketWait* wait, SEM_ID wake) {
        PreemptionLock lock;
        shared().wait = wait;
        shared().wake = wake;
    }
    ~PublishedWait() {
        PreemptionLock lock;
        shared().wait = nullptr;
        shared().wake = nullptr;
    }
    PublishedWait(const PublishedWait&) = delete;
    PublishedWait& operator=(const PublishedWait&) = delete;
};

// Created empty, so the first semTake waits for a request or its time-out. The destructor also
// runs when the task unwinds.
class Semaphore {
public:
    Semaphore() : id_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {}
    ~Semaphore() { semDelete(id_); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    SEM_ID id() const { return id_; }

private:
    SEM_ID id_;
};

// The order of these locals matters: the destructors run backwards, so the wait and the semaphore
// are withdrawn from the requests before they are destroyed.
void taskBody(std::intptr_t) {
    net::SocketWait wait;
    Semaphore wake;
    PublishedWait published(&wait, wake.id());
    ClientTask task(wait, wake.id());
    task.run();
}

// The caller holds the preemption lock, which keeps both pointers valid during the calls. Both are
// signalled because the task waits on either, depending on whether it has a socket. Before the
// task has published them nothing is needed: it reads the wanted state when it starts.
void wakeTask() {
    if (shared().wait != nullptr) shared().wait->wake();
    if (shared().wake != nullptr) semGive(shared().wake);
}

}  // namespace

namespace ipnet_detail {

// Records the wish and returns without waiting for a lease. A missing or deleted task is spawned
// first. A start on another interface replaces the current one, which the task then ends with a
// DONE reply.
bool dhcpStart(const char* ifname, std::int32_t ifindex, const std::uint8_t mac[6]) {
    PreemptionLock lock;
    Shared& s = shared();
    if (s.task == ERROR || taskIsGone(s.task)) {
        s.quit = false;
        s.task = taskSpawn(task_table::kDhcpClient, taskBody, 0);
        if (s.task == ERROR) return false;
    }
    if (s.wanted.enabled && s.wanted.ifname == ifname) return true;  // already running there
    s.wanted.enabled = true;
    s.wanted.ifname = ifname;
    s.wanted.ifindex = ifindex;
    std::memcpy(s.wanted.mac, mac, sizeof s.wanted.mac);
    ++s.wanted.generation;
    wakeTask();
    return true;
}

// The name must be that of the running interface; a stop for another one leaves the client alone.
bool dhcpStop(const char* ifname) {
    PreemptionLock lock;
    Shared& s = shared();
    if (!s.wanted.enabled || s.wanted.ifname != ifname) return false;
    s.wanted.enabled = false;
    ++s.wanted.generation;
    wakeTask();
    return true;
}

bool dhcpRunning(const char* ifname) {
    PreemptionLock lock;
    return shared().wanted.enabled && shared().wanted.ifname == ifname;
}

}  // namespace ipnet_detail

// Either may be null. The task reads them anew for each report, so a change also applies to a
// client already running.
void ipdhcpc_set_callbacks(Ipdhcpc_reply_callback reply, Ipdhcpc_option_callback option) {
    PreemptionLock lock;
    shared().reply = reply;
    shared().option = option;
}

// Expects the handle as the task fills it: yiaddr in network order, mask and router in host order.
// Returns -1 for a null handle or an unknown index.
int ipdhcpc_iflease(std::int32_t ifindex, Ipdhcpc_handle* handle) {
    if (handle == nullptr) return -1;
    std::uint32_t address;
    std::memcpy(&address, handle->yiaddr, 4);
    return ipnet_detail::installLease(ifindex, ntohl(address), handle->mask, handle->router) ? 0 : -1;
}

void ipdhcpc_handle_free(std::int32_t, Ipdhcpc_handle*) {}  // the task owns its one handle

int ipcom_socketioctl(int, unsigned long request, void* argp) {
    if (request != IP_SIOCXGDHCPRUNNING || argp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto* req = static_cast<Ip_dhcp_running_req*>(argp);
    // One byte longer than the field and zeroed, so a name that fills the field without a
    // terminator still ends.
    char name[sizeof req->ifname + 1] = {};
    std::memcpy(name, req->ifname, sizeof req->ifname);
    req->running = ipnet_detail::dhcpRunning(name) ? 1 : 0;
    return 0;
}

int ipcom_ipd_reconfigure(const char*) { return 0; }

// Base 0 accepts decimal, hex and octal: "0x10" gives 16 and "010" gives 8. An unset or empty
// variable, trailing text as in "12ab", or a number outside int gives the default.
int ipcom_sysvar_get_as_int(const char* name, int default_value) {
    const std::string text = ipcom_sysvar_get(name);
    if (text.empty()) return default_value;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    return *end == '\0' && value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : default_value;
}

const char* ipcom_inet_ntop(int family, const void* src, char* dst, socklen_t size) {
    return inet_ntop(family, src, dst, size);
}

namespace net {

// Read when a client task is created, so it has to be set before the start that spawns it.
void dhcpSetHostInterface(const char* name) {
    PreemptionLock lock;
    shared().hostInterface = name != nullptr ? name : "";
}

// Only asks for the end and does not wait for it. The task sees quit at the top of its loop and
// leaves without following the cleared request, so no DONE reply is sent.
void dhcpShutdown() {
    PreemptionLock lock;
    Shared& s = shared();
    s.quit = true;
    s.wanted = Wanted{};
    wakeTask();
}

}  // namespace net
