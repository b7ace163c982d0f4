#pragma once
// The DHCP client's protocol (RFC 2131), with no socket and no clock of its own: received UDP
// payloads and the time go in, payloads to send and events come out. One lease on one interface:
// DISCOVER (broadcast flag set) until an OFFER, REQUEST until an ACK or a NAK, bound until T1,
// unicast REQUESTs while renewing until T2, broadcast REQUESTs while rebinding until the lease
// expires; a DISCOVER that goes unanswered through every retry gives up.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace net::dhcp {

inline constexpr std::uint16_t kServerPort = 67;
inline constexpr std::uint16_t kClientPort = 68;

// Message types (option 53).
enum MessageType : std::uint8_t {
    kDiscover = 1,
    kOffer = 2,
    kRequest = 3,
    kDecline = 4,
    kAck = 5,
    kNak = 6,
    kRelease = 7,
};

// One option in its wire form: code, length, value.
using Option = std::vector<std::uint8_t>;

// A BOOTP reply as far as the client reads it. Addresses are in network order as four bytes packed
// first octet most significant.
struct Reply {
    std::uint8_t type = 0;
    std::uint32_t xid = 0;
    std::uint32_t yiaddr = 0;
    std::uint32_t serverId = 0;      // option 54, 0 when absent or short
    std::uint32_t leaseSeconds = 0;  // option 51; kInfinite when absent or short
    std::uint32_t t1Seconds = 0;     // option 58, 0 when absent or short
    std::uint32_t t2Seconds = 0;     // option 59, 0 when absent or short
    std::uint8_t chaddr[6] = {};
    std::vector<Option> options;  // every option but pad and end, in message order
};

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Parses a UDP payload from a server: false for anything that is not a whole BOOTP reply with the
// magic cookie, a message type and options that stay inside the message.
bool parseReply(const std::uint8_t* data, std::size_t length, Reply* out);

enum class EventKind { Offer, Ack, Nak, Expired, GaveUp };

struct Event {
    EventKind kind;
    std::uint32_t yiaddr = 0;
    std::uint32_t serverId = 0;
    std::vector<Option> options;  // the ACK's options (Ack only)
};

struct Datagram {
    std::vector<std::uint8_t> payload;
    std::uint32_t source = 0;       // our address, 0 before a lease
    std::uint32_t destination = 0;  // 0xFFFFFFFF: broadcast
};

struct ClientConfig {
    std::uint8_t mac[6] = {};
    std::uint32_t xidSeed = 0;
    int discoverRetries = 4;  // DISCOVERs sent after the first before giving up
    int requestRetries = 4;   // REQUESTs sent after the first before starting over
};

class Client {
public:
    enum class State { Stopped, Selecting, Requesting, Bound, Renewing, Rebinding, GaveUp };

    explicit Client(const ClientConfig& config);

    // Starts discovering at now (milliseconds of any monotonic count).
    void start(std::uint64_t nowMs);
    void stop();
    // A payload that came to the client port.
    void receive(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs);
    // Runs every time-out due at now.
    void advance(std::uint64_t nowMs);
    // When advance has something to do next; UINT64_MAX when nothing is scheduled.
    std::uint64_t nextDeadline() const { return deadline_; }

    std::vector<Datagram> takeOutgoing();
    std::vector<Event> takeEvents();

    State state() const { return state_; }
    std::uint32_t leasedAddress() const { return leased_; }

private:
    void discover(std::uint64_t nowMs);
    void sendDiscover();
    void sendRequest();
    void retransmitAt(std::uint64_t nowMs, int attempt);
    void bind(const Reply& ack, std::uint64_t nowMs);
    void restart(std::uint64_t nowMs);
    std::vector<std::uint8_t> message(std::uint8_t type) const;
    bool mine(const Reply& r) const;

    ClientConfig config_;
    State state_ = State::Stopped;
    std::uint32_t xid_;
    std::uint32_t offered_ = 0;
    std::uint32_t server_ = 0;
    std::uint32_t leased_ = 0;
    int attempts_ = 0;
    std::uint64_t deadline_ = UINT64_MAX;
    std::uint64_t t1At_ = 0, t2At_ = 0, expiresAt_ = 0;
    std::vector<Datagram> out_;
    std::vector<Event> events_;
};

}  // namespace net::dhcp
