// The transaction base: frame header, the exchange over a socket and its trace.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/be.h"
#include "master/mc_data.h"
#include "master/mc_data_list.h"
#include "master/mc_reply.h"
#include "net/socket_wait.h"
#include "shell/console_out.h"

std::atomic<u16> mc_data::m_tid{0};

namespace {

// Stale input dropped before a request, at most this many reads of kDiscardChunk bytes.
constexpr int kDiscardReads = 16;
constexpr std::size_t kDiscardChunk = 64;
// Room past the reply frame, so a decoder reading two data bytes of a one-byte reply reads zeros.
constexpr std::size_t kReplySlack = 4;

class ItemLock {
public:
    explicit ItemLock(const mc_data& item) : item_(item) { item_.lock(); }
    ~ItemLock() { item_.unlock(); }
    ItemLock(const ItemLock&) = delete;
    ItemLock& operator=(const ItemLock&) = delete;

private:
    const mc_data& item_;
};

// The system-clock ticks of a time-out in milliseconds, at least one.
int timeoutTicks(u32 timeoutMs) {
    const u64 ticks = (u64{timeoutMs} * static_cast<u64>(sysClkRateGet()) + 999) / 1000;
    return ticks == 0 ? 1 : static_cast<int>(std::min<u64>(ticks, 0x7FFFFFFF));
}

// Ticks left of a time-out begun at start; 0 when it has passed.
int ticksLeft(u32 start, int ticks) {
    const u32 spent = tickGet() - start;
    return spent >= static_cast<u32>(ticks) ? 0 : ticks - static_cast<int>(spent);
}

// Sends all bytes before the time-out; false when the socket failed or the time-out passed.
bool sendAll(int fd, const u8* data, std::size_t length, u32 start, int ticks, net::SocketWait& wait) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int left = ticksLeft(start, ticks);
        if (left == 0 || wait.wait(fd, POLLOUT, left) != net::SocketReady::Ready) return false;
    }
    return true;
}

// Receives at least length bytes, at most room, before the time-out; how many arrived (fewer than
// length at the time-out, when the peer closed or the socket failed). A reply is not there the
// moment its request has left: with waitFirst the socket is waited on before the first read.
// timedOut tells whether the time-out ended it.
std::size_t receiveAll(int fd, u8* data, std::size_t length, std::size_t room, bool waitFirst, u32 start, int ticks,
                       net::SocketWait& wait, bool* timedOut) {
    std::size_t got = 0;
    *timedOut = false;
    bool waitNow = waitFirst;
    while (got < length) {
        if (waitNow) {
            const int left = ticksLeft(start, ticks);
            const net::SocketReady r = left == 0 ? net::SocketReady::TimedOut : wait.wait(fd, POLLIN, left);
            if (r == net::SocketReady::TimedOut) *timedOut = true;
            if (r != net::SocketReady::Ready) return got;
        }
        const ssize_t n = ::recv(fd, data + got, room - got, MSG_DONTWAIT);
        waitNow = n < 0 && errno != EINTR;
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return got;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return got;
    }
    return got;
}

void discardStaleInput(int fd) {
    u8 junk[kDiscardChunk];
    for (int i = 0; i < kDiscardReads; ++i) {
        if (::recv(fd, junk, sizeof junk, MSG_DONTWAIT) < 1) return;
    }
}

void printBytes(FILE* f, const char* label, const u8* bytes, std::size_t count) {
    std::fprintf(f, "%s", label);
    for (std::size_t i = 0; i < count; ++i) std::fprintf(f, "0x%X ", bytes[i]);
    std::fprintf(f, "\r\n");
}

}  // namespace

u16 master::registerCount(ENUM_MCDataTypes type) {
    switch (type) {
        case MC_REAL:
        case MC_DINT:
        case MC_UDINT:
        case MC_REAL_SWAP:
        case MC_DINT_SWAP:
        case MC_UDINT_SWAP: return 2;
        default: return 1;
    }
}

mc_data::mc_data(ENUM_MCFunctionCodes function, u16 txLength, u16 rxLength, ENUM_MCStatus initial)
    : function_(function),
      tx_(txLength, 0),
      rx_(rxLength + kReplySlack, 0),
      workStatus_(initial),
      status_(initial),
      lock_(semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE)),
      sending_(txLength, 0),
      receiving_(rxLength, 0) {
    store_be<u16>(tx_.data() + 4, static_cast<u16>(txLength - 6));
    tx_[7] = function;
}

mc_data::~mc_data() {
    if (mc_dataList* owner = list.load(); owner != nullptr) owner->removeFromList(this);
    if (lock_ != nullptr) semDelete(lock_);
}

void mc_data::deleteTransaction(mc_data* item) {
    if (item == nullptr) return;
    if (mc_dataList* owner = item->list.load(); owner != nullptr) owner->removeFromList(item);
    while (item->getDeleteSafe()) taskDelay(1);
    delete item;
}

void mc_data::setTarget(const char* host, u8 unit) {
    host_ = host != nullptr ? host : "";
    unitId_ = unit;
}

void mc_data::storeStatus(ENUM_MCStatus status) {
    ItemLock hold(*this);
    storeStatusHeld(status);
}

void mc_data::setStatus(ENUM_MCStatus status) { storeStatus(status); }
bool mc_data::removeFromList(mc_data*) { return false; }
mc_data* mc_data::merge(u16, u16, const u16*) { return this; }
mc_data* mc_data::demerge() { return this; }
void mc_data::printTo(FILE*) {}

void mc_data::traceRequest(FILE* trace, const char* host, u8 unit) const {
    std::fprintf(trace, "\r\nHost = %s:%d\r\nFunction = 0x%X\r\n", host, unit, function_);
    printBytes(trace, "TX Data  = ", sending_.data(), sending_.size());
    std::fflush(trace);
}

void mc_data::traceReply(FILE* trace, const char* host, u8 unit, const u8* received, std::size_t count,
                         ENUM_MCStatus outcome) {
    std::fprintf(trace, "Host = %s:%d\r\n", host, unit);
    printBytes(trace, "RX Data  = ", received, count);
    if (outcome == MC_SUCCESS) printTo(trace);
    std::fprintf(trace, "Status  = %d\r\n\r\n", outcome);
    std::fflush(trace);
}

ENUM_MCStatus mc_data::transact(int fd, u8 unit, u32 timeoutMs, FILE* trace, int filter, const char* host,
                                net::SocketWait& wait) {
    const bool tracing = trace != nullptr && (filter == -1 || filter == function_);
    {
        ItemLock hold(*this);
        if (!getEnable()) return MC_DISABLED;
        if (workStatus_.load() == MC_MASTER_REJECT) {
            setStatus(MC_MASTER_REJECT);
            return MC_MASTER_REJECT;
        }
        store_be<u16>(tx_.data(), m_tid.fetch_add(1));
        tx_[6] = unit;
        std::copy(tx_.begin(), tx_.end(), sending_.begin());
        if (tracing) traceRequest(trace, host, unit);
    }

    discardStaleInput(fd);
    const u32 start = tickGet();
    const int ticks = timeoutTicks(timeoutMs);
    ENUM_MCStatus outcome = MC_TIMEOUT;
    std::size_t received = 0;
    const bool written = sendAll(fd, sending_.data(), sending_.size(), start, ticks, wait);
    if (!written) {
        shell::consolePrintf("mc_data::transact - write Failed\r\n");
    } else {
        bool timedOut = false;
        // The header's read takes what has come of the body with it: most replies arrive whole.
        received = receiveAll(fd, receiving_.data(), mc_reply::kHeaderBytes, receiving_.size(), true, start, ticks,
                              wait, &timedOut);
        if (received == 0 && timedOut) {
            shell::consolePrintf("mc_data::transact - Socket timeout %lumS = %d\r\n",
                                 static_cast<unsigned long>(timeoutMs), 0);
        } else if (received < mc_reply::kHeaderBytes) {
            shell::consolePrintf("mc_data::transact - read header Failed\r\n");
            shell::consolePrintf("PDR9180: MC_DATA_OFFSET_HEADER_SIZE(%d), m_lastNumberOfRxBytes(%d)\r\n",
                                 static_cast<int>(mc_reply::kHeaderBytes), static_cast<int>(received));
        } else {
            const int body = mc_reply::bodyLength(receiving_.data(), receiving_.size());
            // Bytes past the frame the header announces are stale, as the next request's discard would find them.
            const std::size_t frame = mc_reply::kHeaderBytes + static_cast<std::size_t>(std::max(body, 0));
            received = std::min(received, frame);
            if (body > 0 && received < frame) {
                const std::size_t missing = frame - received;
                received += receiveAll(fd, receiving_.data() + received, missing, missing, false, start, ticks, wait,
                                       &timedOut);
            }
            if (body < 0 || received < frame) {
                shell::consolePrintf("mc_data::transact - read Failed %d\r\n", body);
            } else {
                outcome = mc_reply::check(sending_.data(), sending_.size(), receiving_.data(), received);
            }
        }
    }

    ItemLock hold(*this);
    lastRxCount_ = static_cast<u16>(received);
    workStatus_.store(outcome);
    if (outcome == MC_SUCCESS) std::copy(receiving_.begin(), receiving_.begin() + received, rx_.begin());
    if (tracing && written) traceReply(trace, host, unit, receiving_.data(), received, outcome);
    return written ? outcome : MC_WRITE_FAIL;
}
