// uhh_navigator_cpp: the connection to the local history server, the request exchange and the
// methods of the plain navigator commands.
#include "history/uhh_navigator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/be.h"
#include "history/uhh_skt_server.h"
#include "kernel/delete_safe.h"
#include "kernel/kernel.h"
#include "net/destination.h"
#include "net/socket_wait.h"
#include "uhh_socket_inbox.h"

namespace history {
namespace {

// Connects to the history server over TCP and turns each navigator command into a request and its
// reply. A request is built in request_ by header and the caller, queued by post and sent by
// flush; reply then leaves the status and result in response_ and the body behind payload_.
// Replies are matched to requests by order alone, so each posted request needs one reply call
// before the next exchange. Methods that save round trips post several requests and collect their
// replies afterwards. A failed send or receive closes the connection and clears errorCond_.
constexpr std::size_t kRequestBuffer = 544;
// Replies read ahead: requests sent together are answered together, a draw's in one read.
constexpr std::size_t kReplyInbox = 0x10000;
constexpr int kReceiveSeconds = 10;  // a server that stops answering fails the request
constexpr int kSendFailed = 1;
// Has the same value as kShortReply in the decoding code, so a reply cut short looks to the caller
// like a failed receive.
constexpr int kReceiveFailed = 5;

// A time sent as an unsigned whole number: negative and NaN times are refused, never converted.
bool unsignedTime(f64 t) { return !std::isnan(t) && t >= 0; }

}  // namespace

// response_ starts with room for the reply header and grows in reply when a body needs it. A
// failed setup is not thrown but shown by errorCond_ being 0.
uhh_navigator_cpp::uhh_navigator_cpp(const char* host)
    : request_(kRequestBuffer, 0),
      response_(UHH_RES_HEADER, 0),
      inbox_(std::make_unique<UhhSocketInbox>(kReplyInbox)),
      wait_(std::make_unique<net::SocketWait>()) {
    if (!wait_->usable() || !connectTo(host)) errorCond_ = 0;
}

uhh_navigator_cpp::~uhh_navigator_cpp() {
    DeleteSafeSection safe;
    // The server's navigator is destroyed while the socket is still open. This request goes to the
    // manager, so the handle travels as its parameter; header fills in the handle field only for
    // navigator requests.
    if (handle_ != 0 && socket_ >= 0) {
        header(UHH_TARGET_MANAGER, 17);
        store_be<u32>(&request_[UHH_REQ_PARAM], handle_);
        request();
    }
    disconnect();
}

bool uhh_navigator_cpp::connectTo(const char* host) {
    for (int attempt = 0; socket_ < 0; ++attempt) {
        if (attempt == kSocketAttempts) return false;
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) taskDelay(kRetryTicks);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port the server has bound wins; uhhServerPort() is used while uhhBoundPort() is 0.
    a.sin_port = htons(uhhBoundPort() != 0 ? uhhBoundPort() : uhhServerPort());
    // inet_pton takes a dotted numeric IPv4 address, so a host name fails here.
    if (host == nullptr || inet_pton(AF_INET, host, &a.sin_addr) != 1) return false;
    for (int attempt = 0; net::connectTo(socket_, a) != 0; ++attempt) {
        // The last failed attempt returns without another delay.
        if (attempt + 1 == kConnectAttempts) return false;
        taskDelay(kRetryTicks);
    }
    // The version comes first because the decoding of later replies depends on it. The navigator
    // is created near the end, and its handle must be stored before simple(1), since header copies
    // handle_ into that request.
    header(UHH_TARGET_GLOBAL, 16);
    int st = request();
    if (st != 0) {
        std::printf("UHH Failed to get target version: %d\n", st);
        return false;
    }
    version_ = load_be<u16>(&response_[UHH_RES_RESULT]);
    // A server newer than this client is refused, as its replies could hold fields the decoders do
    // not know. An older one is accepted, and the decoders leave out what it does not send.
    if (version_ > kUhhProtocolVersion) {
        std::printf("UHH Target version too high: %d vs %d\n", version_, kUhhProtocolVersion);
        return false;
    }
    header(UHH_TARGET_GLOBAL, 17);
    if (request() != 0) return false;
    header(UHH_TARGET_MANAGER, 1);
    if (request() != 0) return false;
    header(UHH_TARGET_MANAGER, 16);
    if (request() != 0) return false;
    handle_ = load_be<u32>(&response_[UHH_RES_RESULT]);
    return simple(1) == 0;
}

// A client whose connection is gone is unusable: its owner sees that in the error condition.
void uhh_navigator_cpp::disconnect() {
    if (socket_ >= 0) close(socket_);
    // With socket_ at -1, later flush and reply calls return kReceiveFailed without touching a
    // descriptor.
    socket_ = -1;
    errorCond_ = 0;
}

// Must be called first for each request, before its parameters are stored, because it zeroes the
// whole header. It also sets the body length to 0, so a command with a body sets requestLength_
// afterwards.
void uhh_navigator_cpp::header(u8 target, u8 command) {
    std::fill(request_.begin(), request_.begin() + UHH_REQ_HEADER, 0);
    request_[UHH_REQ_COM] = UHH_COM_SOCKET;
    request_[UHH_REQ_TARGET] = target;
    request_[UHH_REQ_CMD] = command;
    if (target == UHH_TARGET_NAV) store_be<u32>(&request_[UHH_REQ_HANDLE], handle_);
    requestLength_ = 0;
}

bool uhh_navigator_cpp::receive(u8* to, std::size_t n) {
    return inbox_->read(socket_, to, n, [this] {
        return wait_->wait(socket_, POLLIN, kReceiveSeconds * sysClkRateGet()) == net::SocketReady::Ready;
    });
}

// A nonzero result is either a local send or receive failure or the status the server answered.
// After a failed flush no reply is awaited.
int uhh_navigator_cpp::request() {
    post();
    const int st = flush();
    return st != 0 ? st : reply();
}

void uhh_navigator_cpp::post() {
    // The length field counts the body alone, not the header. The request is then copied to
    // outgoing_, so request_ can be refilled at once for the next one.
    uhhStoreU24(request_.data(), requestLength_);
    outgoing_.insert(outgoing_.end(), request_.begin(), request_.begin() + UHH_REQ_HEADER + requestLength_);
}

// One write for what was posted: requests sent one by one before their replies would wait for
// each other's acknowledgements.
int uhh_navigator_cpp::flush() {
    int st = socket_ < 0 ? kReceiveFailed : 0;
    // send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error return instead of a SIGPIPE that would
    // end the process.
    for (std::size_t sent = 0; st == 0 && sent < outgoing_.size();) {
        const ssize_t r = send(socket_, outgoing_.data() + sent, outgoing_.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) {
            disconnect();
            st = kSendFailed;
        }
        sent += static_cast<std::size_t>(std::max<ssize_t>(r, 0));
    }
    // Cleared after a failure too, so that stale requests never go out ahead of later ones.
    outgoing_.clear();  // the buffer is kept for the next requests
    if (st == 0) inbox_->sent();
    return st;
}

// The header and body stay usable only until the next reply call, so callers decode or copy them
// first. A server status leaves the connection open, while a failed read closes it.
int uhh_navigator_cpp::reply() {
    if (socket_ < 0) return kReceiveFailed;
    responseLength_ = 0;
    payload_ = response_.data() + UHH_RES_HEADER;
    bool ok = receive(response_.data(), UHH_RES_HEADER);
    const u32 length = ok ? uhhLoadU24(response_.data()) : 0;
    // A payload here whole is decoded where it arrived: a draw's items are not copied once more.
    if (ok && length > 0 && (payload_ = inbox_->takeInPlace(length)) == nullptr) {
        if (response_.size() < UHH_RES_HEADER + length) response_.resize(UHH_RES_HEADER + length);
        // Set after the resize, which may have moved the buffer.
        payload_ = response_.data() + UHH_RES_HEADER;
        ok = receive(response_.data() + UHH_RES_HEADER, length);
    }
    if (!ok) {
        std::printf("Read failure...\n");
        disconnect();
        return kReceiveFailed;
    }
    responseLength_ = length;
    return response_[UHH_RES_STATUS];
}

int uhh_navigator_cpp::simple(u8 command) {
    header(UHH_TARGET_NAV, command);
    return request();
}

int uhh_navigator_cpp::getTime(u8 command, f64* t) {
    const int st = simple(command);
    if (st == 0 && t != nullptr) *t = uhhLoadI56(&response_[UHH_RES_RESULT]);
    return st;
}

int uhh_navigator_cpp::setDirectory(const u16* text) {
    std::size_t n = 0;
    while (text != nullptr && text[n] != 0) {
        // Text of exactly kMaxDirectory units passes; one more is refused before anything is sent.
        if (++n > kMaxDirectory) return static_cast<int>(UhhStatus::NoMemory);
    }
    header(UHH_TARGET_NAV, 16);
    for (std::size_t i = 0; i < n; ++i) store_be<u16>(&request_[UHH_REQ_HEADER + 2 * i], text[i]);
    // The body holds two bytes per unit, so 5 units make 10 bytes. A null or empty text sends no
    // body.
    requestLength_ = static_cast<u32>(2 * n);
    return request();
}

// With a null out the result is the number available. Otherwise it is the number written, at most
// max, or -1 if the request fails or the body is too short.
int uhh_navigator_cpp::getInstrumentNumbers(int* out, int max) {
    if (simple(17) != 0) return -1;
    const u16 count = load_be<u16>(&response_[UHH_RES_RESULT]);
    if (out == nullptr) return count;
    UhhFieldReader r = payload();
    int n = 0;
    for (; n < count && n < max; ++n) out[n] = static_cast<int>(r.u24v());
    return r.ok() ? n : -1;
}

int uhh_navigator_cpp::setInstrumentNumber(int n) {
    header(UHH_TARGET_NAV, 18);
    uhhStoreU24(&request_[UHH_REQ_PARAM], static_cast<u32>(n));
    return request();
}

int uhh_navigator_cpp::getUhhSequenceNumbers(int* out, int max) {
    if (simple(19) != 0) return -1;
    const u8 count = response_[UHH_RES_RESULT];
    if (out == nullptr) return count;
    UhhFieldReader r = payload();
    for (int n = 0; n < count && n < max; ++n) out[n] = r.u8v();
    // Success is 0 here and not the number written, unlike the instrument and group lists. Only a
    // null out returns the count.
    return r.ok() ? 0 : -1;
}

int uhh_navigator_cpp::getUhhSequenceNumberSupported() { return simple(20) == 0 ? response_[UHH_RES_RESULT] : -1; }

int uhh_navigator_cpp::setUhhSequenceNumbers(int lowest, int highest) {
    header(UHH_TARGET_NAV, 21);
    // The highest number is sent first, the reverse of the parameter order.
    request_[UHH_REQ_PARAM] = static_cast<u8>(highest);
    request_[UHH_REQ_PARAM + 1] = static_cast<u8>(lowest);
    return request();
}

int uhh_navigator_cpp::getGroupNumbers(int* out, int max) {
    if (simple(22) != 0) return -1;
    const u8 count = response_[UHH_RES_RESULT];
    if (out == nullptr) return count;
    UhhFieldReader r = payload();
    int n = 0;
    for (; n < count && n < max; ++n) out[n] = r.u8v();
    return r.ok() ? n : -1;
}

int uhh_navigator_cpp::navOpen(int group, bool suspended, int maxPoints) {
    header(UHH_TARGET_NAV, 23);
    request_[UHH_REQ_PARAM] = static_cast<u8>(group);
    request_[UHH_REQ_PARAM + 1] = suspended ? 1 : 0;
    // The server is sent one more than the caller's limit: 10 goes out as 11.
    store_be<u16>(&request_[UHH_REQ_PARAM + 2], static_cast<u16>(maxPoints + 1));
    return request();
}

int uhh_navigator_cpp::navClose() { return simple(24); }

int uhh_navigator_cpp::setDirection(bool forward) {
    header(UHH_TARGET_NAV, 25);
    request_[UHH_REQ_PARAM] = forward ? 1 : 0;
    return request();
}

int uhh_navigator_cpp::setInterval(long ms) {
    header(UHH_TARGET_NAV, 26);
    uhhStoreI56(&request_[UHH_REQ_PARAM], static_cast<f64>(static_cast<i32>(ms)));
    return request();
}

int uhh_navigator_cpp::setMessageMode(int mode) {
    header(UHH_TARGET_NAV, 27);
    store_be<i32>(&request_[UHH_REQ_PARAM], mode);
    return request();
}

int uhh_navigator_cpp::setTraceMode(int mode) {
    header(UHH_TARGET_NAV, 28);
    store_be<i32>(&request_[UHH_REQ_PARAM], mode);
    return request();
}

int uhh_navigator_cpp::setPtime(f64 t, int* segments) {
    // A time that cannot be sent is refused before any request is queued, so no reply is left
    // outstanding.
    if (!unsignedTime(t)) return static_cast<int>(UhhStatus::ShortBuffer);
    header(UHH_TARGET_NAV, 35);
    uhhStoreI56(&request_[UHH_REQ_PARAM], std::trunc(t));
    const int st = request();
    if (st == 0 && segments != nullptr) *segments = load_be<i32>(&response_[UHH_RES_RESULT]);
    return st;
}

// A failed request gives 0.0, so the caller cannot tell it from a converted time of 0.
f64 uhh_navigator_cpp::timeFromPtime(f64 t) {
    header(UHH_TARGET_NAV, 36);
    uhhStoreI56(&request_[UHH_REQ_PARAM], t);
    return request() == 0 ? uhhLoadI56(&response_[UHH_RES_RESULT]) : 0.0;
}

int uhh_navigator_cpp::drawItems(int mask, const f64* interval, bool latest, f64 t, int* segments, int* position,
                                 UhhDataItem** items, int n, UhhTimeGuess* guess) {
    // A failure to send is reported through *position as well, with -1 as the item count, so the
    // caller finds the reason in one place.
    if (const int sent = postDraw(mask, interval, latest, t, n, guess); sent != 0) {
        *position = sent;
        return -1;
    }
    return collectDraw(segments, position, items, n, guess);
}

// Queues one request, or two when an interval is given, with the interval ahead of the position.
// Whoever collects the replies must read the same number.
void uhh_navigator_cpp::postPlacing(const f64* interval, bool latest, f64 t) {
    if (interval != nullptr) {
        header(UHH_TARGET_NAV, 26);
        uhhStoreI56(&request_[UHH_REQ_PARAM], static_cast<f64>(static_cast<i32>(*interval)));
        post();
    }
    header(UHH_TARGET_NAV, latest ? 34 : 35);
    if (!latest) uhhStoreI56(&request_[UHH_REQ_PARAM], std::trunc(t));
    post();
}

int uhh_navigator_cpp::postDraw(int mask, const f64* interval, bool latest, f64 t, int n, const UhhTimeGuess* guess) {
    if (!latest && !unsignedTime(t)) return static_cast<int>(UhhStatus::ShortBuffer);
    // Remembers which optional requests go out, because collectDraw must read exactly as many
    // replies: three at least, five with both an interval and a guess.
    posted_ = {interval != nullptr, latest, guess != nullptr};
    header(UHH_TARGET_NAV, 48);
    store_be<i32>(&request_[UHH_REQ_PARAM], mask);
    post();
    postPlacing(interval, latest, t);
    header(UHH_TARGET_NAV, 45);
    store_be<u16>(&request_[UHH_REQ_PARAM], static_cast<u16>(n));
    post();
    if (guess != nullptr) {
        header(UHH_TARGET_NAV, 36);
        uhhStoreI56(&request_[UHH_REQ_PARAM], guess->ptime);
        post();
    }
    return flush();
}

int uhh_navigator_cpp::collectDraw(int* segments, int* position, UhhDataItem** items, int n, UhhTimeGuess* guess) {
    // The replies in the order sent: the filter's and the interval's are not looked at.
    reply();
    if (posted_.interval) reply();
    *position = reply();
    // Only a placement by time is read as a segment count; after a request for the latest position
    // *segments stays as it was.
    if (*position == 0 && !posted_.latest && segments != nullptr) *segments = load_be<i32>(&response_[UHH_RES_RESULT]);
    const int st = reply();  // without a position the run was answered 16 and changed nothing
    // The items must be decoded before the guess's reply is read, which replaces the buffers they
    // are read from.
    const int got = *position == 0 && st == 0 ? decodeItems(items, n) : -1;
    // The reply is read whenever a guess was posted, even if the position or the items failed.
    if (posted_.guess && reply() == 0 && guess != nullptr) guess->time = uhhLoadI56(&response_[UHH_RES_RESULT]);
    return got;
}

int uhh_navigator_cpp::setMessageFilter(int mask) {
    header(UHH_TARGET_NAV, 48);
    store_be<i32>(&request_[UHH_REQ_PARAM], mask);
    return request();
}

int uhh_navigator_cpp::openForMessages(int group) {
    header(UHH_TARGET_NAV, 47);
    request_[UHH_REQ_PARAM] = static_cast<u8>(group);
    return request();
}

// Returns t unchanged when either time cannot be sent or the request fails. The two times lie side
// by side, seven bytes each.
f64 uhh_navigator_cpp::subtractClockPeriod(f64 t, f64 period) {
    if (!unsignedTime(t) || !unsignedTime(period)) return t;
    header(UHH_TARGET_NAV, 50);
    uhhStoreI56(&request_[UHH_REQ_PARAM], std::trunc(t));
    uhhStoreI56(&request_[UHH_REQ_PARAM + 7], std::trunc(period));
    return request() == 0 ? uhhLoadI56(&response_[UHH_RES_RESULT]) : t;
}

// A failed request gives 0, the same as a status of 0 from the server.
int uhh_navigator_cpp::getFinalRecStatus() { return simple(51) == 0 ? response_[UHH_RES_RESULT] : 0; }

}  // namespace history
