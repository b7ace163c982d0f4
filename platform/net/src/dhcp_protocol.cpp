/*
 * A DHCP client as a state machine that neither sends nor reads a clock: the caller passes in the
 * time and received messages, then collects datagrams and events with takeOutgoing and takeEvents.
 * It goes from Selecting through Requesting to Bound, and later through Renewing and Rebinding as
 * the lease ages. A refusal or an expired lease starts again with a new transaction. One deadline
 * drives all of it through advance, and UINT64_MAX means that no timer runs.
 */
#include "net/dhcp_protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/be.h"

namespace net::dhcp {
namespace {

constexpr std::size_t kFixedBytes = 236;  // op .. file
constexpr std::size_t kCookieOffset = kFixedBytes;
constexpr std::size_t kOptionsOffset = kFixedBytes + 4;
constexpr std::size_t kMinimumMessage = 300;  // what BOOTP relays and old servers expect
constexpr std::uint32_t kMagicCookie = 0x63825363u;
constexpr std::uint16_t kBroadcastFlag = 0x8000;
constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr std::uint8_t kBootRequest = 1;
constexpr std::uint8_t kBootReply = 2;

enum OptionCode : std::uint8_t {
    kPad = 0,
    kRequestedAddress = 50,
    kLeaseTime = 51,
    kMessageType = 53,
    kServerIdentifier = 54,
    kParameterList = 55,
    kRenewalTime = 58,
    kRebindingTime = 59,
    kEnd = 255,
};

// What the network settings read of a lease: mask, router, DNS, host name, domain, broadcast, NTP,
// lease, server, T1, T2.
constexpr std::uint8_t kRequested[] = {1, 3, 6, 12, 15, 28, 42, 51, 54, 58, 59};

constexpr std::uint64_t kSecond = 1000;
constexpr std::uint64_t kFirstRetransmit = 4 * kSecond;
constexpr std::uint64_t kLongestRetransmit = 64 * kSecond;
constexpr std::uint64_t kShortestRenewWait = 60 * kSecond;

// An option keeps its code and length bytes in front, so a four-byte value starts at 2 and needs a
// size of 6. A short one gives 0, which bind() treats as not sent for the server, T1 and T2.
std::uint32_t word(const Option& o) { return o.size() >= 6 ? load_be<std::uint32_t>(o.data() + 2) : 0; }
bool hasWord(const Option& o) { return o.size() >= 6; }

void putOption(std::vector<std::uint8_t>& m, std::uint8_t code, const std::uint8_t* value, std::uint8_t length) {
    m.push_back(code);
    m.push_back(length);
    m.insert(m.end(), value, value + length);
}

void putWordOption(std::vector<std::uint8_t>& m, std::uint8_t code, std::uint32_t value) {
    std::uint8_t bytes[4];
    store_be<std::uint32_t>(bytes, value);
    putOption(m, code, bytes, 4);
}

// Widened before multiplying, since 32 bits would overflow above 4294967 seconds.
std::uint64_t seconds(std::uint32_t s) { return std::uint64_t{s} * kSecond; }

}  // namespace

// Reads a BOOTP reply for Ethernet with six-byte addresses. *out is written only on success, so a
// refused message leaves it as it was.
bool parseReply(const std::uint8_t* data, std::size_t length, Reply* out) {
    if (data == nullptr || length < kOptionsOffset || data[0] != kBootReply || data[1] != 1 || data[2] != 6) {
        return false;
    }
    if (load_be<std::uint32_t>(data + kCookieOffset) != kMagicCookie) return false;
    Reply r;
    r.xid = load_be<std::uint32_t>(data + 4);
    r.yiaddr = load_be<std::uint32_t>(data + 16);
    std::memcpy(r.chaddr, data + 28, sizeof r.chaddr);
    // A reply without a usable lease time counts as a lease that never ends.
    r.leaseSeconds = kInfinite;
    std::size_t at = kOptionsOffset;
    for (;;) {
        if (at >= length) break;  // a message may end without the end option
        const std::uint8_t code = data[at];
        if (code == kEnd) break;
        if (code == kPad) {
            ++at;
            continue;
        }
        // The first test makes the length byte readable for the second. One option that runs past
        // the end refuses the whole message.
        if (at + 2 > length || at + 2 + data[at + 1] > length) return false;
        Option o(data + at, data + at + 2 + data[at + 1]);
        // Taken before the option is moved away below, which would leave its size unreliable.
        at += o.size();
        switch (code) {
            case kMessageType:
                if (o.size() >= 3) r.type = o[2];
                break;
            case kServerIdentifier: r.serverId = word(o); break;
            case kLeaseTime:
                if (hasWord(o)) r.leaseSeconds = word(o);
                break;
            case kRenewalTime: r.t1Seconds = word(o); break;
            case kRebindingTime: r.t2Seconds = word(o); break;
            default: break;
        }
        // Every option is kept in its order, repeated or unknown ones too.
        r.options.push_back(std::move(o));
    }
    // Without a message type this is plain BOOTP and not DHCP.
    if (r.type == 0) return false;
    *out = std::move(r);
    return true;
}

Client::Client(const ClientConfig& config) : config_(config), xid_(config.xidSeed) {}

void Client::start(std::uint64_t nowMs) { discover(nowMs); }

void Client::stop() {
    state_ = State::Stopped;
    deadline_ = UINT64_MAX;
    leased_ = 0;
}

void Client::discover(std::uint64_t nowMs) {
    state_ = State::Selecting;
    // Late replies to the earlier exchange then fail mine(). The id stays the same through
    // requests and renewals.
    xid_ = xid_ * 1103515245u + 12345u;  // a new transaction each time
    offered_ = 0;
    server_ = 0;
    leased_ = 0;
    attempts_ = 0;
    sendDiscover();
    retransmitAt(nowMs, attempts_);
}

void Client::restart(std::uint64_t nowMs) { discover(nowMs); }

void Client::retransmitAt(std::uint64_t nowMs, int attempt) {
    // Attempts 0 to 4 wait 4, 8, 16, 32 and 64 seconds, and later ones stay at 64; capping the
    // shift keeps it in range for any count.
    deadline_ = nowMs + std::min(kFirstRetransmit << std::min(attempt, 4), kLongestRetransmit);
}

// Builds what both message types share, from the current state, so state_ has to be set before the
// call. The caller adds its options and the end mark.
std::vector<std::uint8_t> Client::message(std::uint8_t type) const {
    std::vector<std::uint8_t> m(kOptionsOffset, 0);
    m[0] = kBootRequest;
    m[1] = 1;  // Ethernet
    m[2] = 6;
    store_be<std::uint32_t>(m.data() + 4, xid_);
    const bool haveAddress = state_ == State::Renewing || state_ == State::Rebinding;
    // Without an address the client cannot take unicast, so it asks for a broadcast answer.
    if (!haveAddress) store_be<std::uint16_t>(m.data() + 10, kBroadcastFlag);
    store_be<std::uint32_t>(m.data() + 12, haveAddress ? leased_ : 0);  // ciaddr
    std::memcpy(m.data() + 28, config_.mac, sizeof config_.mac);
    store_be<std::uint32_t>(m.data() + kCookieOffset, kMagicCookie);
    putOption(m, kMessageType, &type, 1);
    return m;
}

void Client::sendDiscover() {
    std::vector<std::uint8_t> m = message(kDiscover);
    putOption(m, kParameterList, kRequested, sizeof kRequested);
    m.push_back(kEnd);
    // The zeros after the end option are padding that a parser never reaches.
    if (m.size() < kMinimumMessage) m.resize(kMinimumMessage, 0);
    out_.push_back({std::move(m), 0, kBroadcast});
}

void Client::sendRequest() {
    std::vector<std::uint8_t> m = message(kRequest);
    // Only the first request names the offer and its server; a renewal identifies the lease by
    // ciaddr.
    if (state_ == State::Requesting) {
        putWordOption(m, kRequestedAddress, offered_);
        putWordOption(m, kServerIdentifier, server_);
    }
    putOption(m, kParameterList, kRequested, sizeof kRequested);
    m.push_back(kEnd);
    if (m.size() < kMinimumMessage) m.resize(kMinimumMessage, 0);
    // Renewing asks the server that gave the lease; Rebinding broadcasts, so that any server may
    // extend it.
    const bool unicast = state_ == State::Renewing;
    const std::uint32_t source = state_ == State::Renewing || state_ == State::Rebinding ? leased_ : 0;
    out_.push_back({std::move(m), source, unicast ? server_ : kBroadcast});
}

bool Client::mine(const Reply& r) const {
    return r.xid == xid_ && std::memcmp(r.chaddr, config_.mac, sizeof config_.mac) == 0;
}

void Client::bind(const Reply& ack, std::uint64_t nowMs) {
    leased_ = ack.yiaddr;
    // An ACK without a server identifier keeps the known server, which the unicast renewal needs.
    if (ack.serverId != 0) server_ = ack.serverId;
    state_ = State::Bound;
    events_.push_back({EventKind::Ack, ack.yiaddr, server_, ack.options});
    if (ack.leaseSeconds == kInfinite) {
        deadline_ = UINT64_MAX;
        return;
    }
    const std::uint64_t lease = seconds(ack.leaseSeconds);
    // The server's T1 and T2 hold when they are in order; otherwise the RFC's 1/2 and 7/8.
    std::uint64_t t1 = ack.t1Seconds != 0 ? seconds(ack.t1Seconds) : lease / 2;
    // With a lease of 3600 seconds and no times from the server, T1 is 1800 and T2 is 3150.
    std::uint64_t t2 = ack.t2Seconds != 0 ? seconds(ack.t2Seconds) : lease * 7 / 8;
    // A T2 of 7200 on a lease of 3600 would come after the expiry, so it falls back to 3150.
    if (t2 > lease) t2 = lease * 7 / 8;
    // 4/7 of 7/8 is 1/2, so a T2 of 3150 gives a T1 of 1800 again.
    if (t1 > t2) t1 = t2 * 4 / 7;
    t1At_ = nowMs + t1;
    t2At_ = nowMs + t2;
    expiresAt_ = nowMs + lease;
    // Only T1 is armed; advance() moves on to T2 and the expiry from there.
    deadline_ = t1At_;
}

void Client::receive(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs) {
    Reply r;
    if (!parseReply(data, length, &r) || !mine(r)) return;
    switch (state_) {
        case State::Selecting:
            // An offer without an address or a server cannot be requested. The first usable one
            // wins, as later offers find the state changed.
            if (r.type != kOffer || r.yiaddr == 0 || r.serverId == 0) return;
            events_.push_back({EventKind::Offer, r.yiaddr, r.serverId, {}});
            offered_ = r.yiaddr;
            server_ = r.serverId;
            // Set before sendRequest, which chooses its options and addresses by the state.
            state_ = State::Requesting;
            attempts_ = 0;
            sendRequest();
            retransmitAt(nowMs, attempts_);
            return;
        case State::Requesting:
        case State::Renewing:
        case State::Rebinding:
            // An ACK without an address is ignored and the running deadline stays, so the request
            // is repeated.
            if (r.type == kAck && r.yiaddr != 0) {
                bind(r, nowMs);
            } else if (r.type == kNak) {
                events_.push_back({EventKind::Nak, 0, r.serverId, {}});
                restart(nowMs);
            }
            return;
        default: return;
    }
}

void Client::advance(std::uint64_t nowMs) {
    // A late call can pass several stages at once, for example from Bound to Rebinding when T2 is
    // already over. New deadlines count from nowMs, so missed retransmissions are not made up and
    // the loop ends.
    while (deadline_ != UINT64_MAX && nowMs >= deadline_) {
        switch (state_) {
            case State::Selecting:
                // attempts_ counts repeats only, so 3 retries mean 4 discovers in all.
                if (attempts_ >= config_.discoverRetries) {
                    state_ = State::GaveUp;
                    deadline_ = UINT64_MAX;
                    events_.push_back({EventKind::GaveUp, 0, 0, {}});
                    return;
                }
                ++attempts_;
                sendDiscover();
                retransmitAt(nowMs, attempts_);
                break;
            case State::Requesting:
                if (attempts_ >= config_.requestRetries) {
                    // An offer that is never confirmed is dropped and the search begins again,
                    // instead of giving up.
                    restart(nowMs);
                    break;
                }
                ++attempts_;
                sendRequest();
                retransmitAt(nowMs, attempts_);
                break;
            case State::Bound: state_ = State::Renewing; [[fallthrough]];
            case State::Renewing:
                if (nowMs >= t2At_) {
                    state_ = State::Rebinding;
                    // This continues the while loop; the deadline is still past, so Rebinding is
                    // handled in the same call.
                    continue;
                }
                sendRequest();
                // Waits half the time left, at least 60 seconds, but never beyond T2: with 1350
                // seconds left it waits 675, with 40 left it waits 40.
                deadline_ = std::min(t2At_, nowMs + std::max(kShortestRenewWait, (t2At_ - nowMs) / 2));
                break;
            case State::Rebinding:
                if (nowMs >= expiresAt_) {
                    // Recorded before the restart, which clears the address and the server.
                    events_.push_back({EventKind::Expired, leased_, server_, {}});
                    restart(nowMs);
                    break;
                }
                sendRequest();
                deadline_ = std::min(expiresAt_, nowMs + std::max(kShortestRenewWait, (expiresAt_ - nowMs) / 2));
                break;
            default: deadline_ = UINT64_MAX; return;
        }
    }
}

// Hands the queue over and leaves an empty one, so each datagram is delivered once.
std::vector<Datagram> Client::takeOutgoing() { return std::exchange(out_, {}); }
std::vector<Event> Client::takeEvents() { return std::exchange(events_, {}); }

}  // namespace net::dhcp
