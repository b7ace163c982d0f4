#include "mbtcp/mb_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "board/ticks.h"
#include "kernel/clock.h"
#include "mbtcp/connection_manager.h"
#include "mbtcp/newcomers.h"
#include "nvol/nvol_task.h"
#include "nvol/own_writes.h"
#include "safe/safestring.h"
#include "slave/net_settings.h"

namespace {

constexpr int kAttachRetryTicks = 8;
// A frame begun must be whole within this: half a frame, then silence, does not hold the slot.
constexpr int kFrameSeconds = 5;

}  // namespace

MB_Connection::MB_Connection(u8 slot, int socket, const char* peer, u16 /*peerPort*/, bool waitsForNext,
                             MB_Driver* executor)
    : waitsForNext_(waitsForNext),
      executor_(executor),
      lastRequest_(tickGet()),
      slot_(slot),
      socket_(socket),
      wake_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {
    SafeStrncpy(peer_, sizeof peer_, peer, sizeof peer_);
}

MB_Connection::~MB_Connection() {
    const int s = socket_.exchange(-1);
    if (s >= 0) close(s);
    if (own_ != nullptr) delete_x(own_);
    if (wake_ != nullptr) semDelete(wake_);
}

void MB_Connection::requestStop() {
    stop();
    const int s = socket_.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);
    semGive(wake_);
    wait_.wake();
}

bool MB_Connection::resume(int socket, const char* peer) {
    if (!waiting_.load() || stopRequested()) return false;
    // The task touches none of this while it waits; the semaphore hands it over.
    const int old = socket_.exchange(socket);
    if (old >= 0) close(old);
    SafeStrncpy(peer_, sizeof peer_, peer, sizeof peer_);
    lastRequest_.store(tickGet());
    active_.store(true);
    waiting_.store(false);
    semGive(wake_);
    return true;
}

void MB_Connection::adoptSlot(u8 slot) {
    slot_.store(slot);
    frame_.connection = slot;
    judge_ = nullptr;
}

bool MB_Connection::trialServes() {
    const mbtcp::LoginStep step = mbtcp::login_step(frame_.request);
    if (step == mbtcp::LoginStep::Password) passwordGiven_ = true;
    return step != mbtcp::LoginStep::None ||
           judge_->judgeTrial(*this, true, 0) == MB_ConnectionManager::TrialVerdict::Admitted;
}

void MB_Connection::setConnectionInActive() {
    // The peer learns at once that the connection is over; the slot is reaped later.
    const int s = socket_.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);
    net_set_slave_peer(slot_, "0.0.0.0");
    net_set_slave_response_time(slot_, 0);
    // Last: once ended, the slot may go to the next connection before this task has finished.
    active_.store(false);
}

// A frame has begun: its rest must come within the frame time, counted from `begun`. Takes what
// has come, up to `room` bytes, until at least `need` bytes are in; *got counts them.
bool MB_Connection::readRest(u8* into, std::size_t need, std::size_t room, std::size_t* got, u32 begun) {
    while (*got < need) {
        const ssize_t r = recv(socket_.load(), into + *got, room - *got, MSG_DONTWAIT);
        if (r > 0) {
            *got += static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (stopRequested()) return false;
            const u32 allowed = static_cast<u32>(kFrameSeconds * sysClkRateGet());
            const u32 spent = tickGet() - begun;
            if (spent >= allowed) {
                std::printf("MB_Connection %u: frame not completed within %d s, connection closed\n", slot_.load(),
                            kFrameSeconds);
                return false;
            }
            wait_.readable(socket_.load(), static_cast<int>(allowed - spent));
        } else {
            return false;
        }
    }
    return true;
}

// The wait before a frame has no bound: one blocking read takes whatever has come, mostly the whole
// request, where a wait and a read each of header and body would be three calls. A stop shuts the
// socket down, which ends the read; a delete of the task does the same.
ssize_t MB_Connection::receiveWaiting(u8* into, std::size_t room) {
    kernel::BlockingRegion blocked(
        [](void* self) {
            const int s = static_cast<MB_Connection*>(self)->socket_.load();
            if (s >= 0) shutdown(s, SHUT_RDWR);
        },
        this);
    ssize_t r = 0;
    while ((r = recv(socket_.load(), into, room, 0)) < 0 && errno == EINTR && !stopRequested()) {
    }
    return r;
}

// The next request whole into the frame; its length is checked once its header is in. What came
// after it (the start of a request sent before this one was answered) is kept for the next call.
// *begun: the tick its first bytes were taken; *headerAt: the millisecond counter once its header was in.
bool MB_Connection::readRequest(u32* begun, u32* headerAt) {
    constexpr std::size_t kRoom = MB_HEADER + MB_LENGTH_MAX;
    std::size_t got = pendingCount_;
    if (got > 0) {
        std::memcpy(frame_.request, pending_, got);
        pendingCount_ = 0;
    } else {
        if (stopRequested()) return false;
        const ssize_t r = receiveWaiting(frame_.request, kRoom);
        if (r <= 0 || stopRequested()) return false;
        got = static_cast<std::size_t>(r);
    }
    *begun = tickGet();
    if (!readRest(frame_.request, MB_HEADER, kRoom, &got, *begun)) return false;
    *headerAt = MessageSchedulerGetMSCounter();
    const u16 length = load_be<u16>(frame_.request + 4);
    if (length < MB_LENGTH_MIN || length > MB_LENGTH_MAX) return false;
    const std::size_t whole = MB_HEADER + length;
    if (!readRest(frame_.request, whole, kRoom, &got, *begun)) return false;
    pendingCount_ = got - whole;
    std::memcpy(pending_, frame_.request + whole, pendingCount_);
    return true;
}

// A peer that stops reading fills the socket: the task then waits where a stop still reaches it.
bool MB_Connection::writeAll(const u8* from, std::size_t n) {
    std::size_t put = 0;
    while (put < n) {
        const ssize_t r = send(socket_.load(), from + put, n - put, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            put += static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (stopRequested()) return false;
            wait_.writable(socket_.load());
        } else {
            return false;
        }
    }
    return true;
}

bool MB_Connection::serveOne() {
    u32 begun = 0;
    u32 started = 0;
    if (!readRequest(&begun, &started)) return false;
    serving_.store(true);
    const bool goesOn = answer(begun, started);
    serving_.store(false);
    return goesOn;
}

bool MB_Connection::answer(u32 begun, u32 started) {
    frame_.length = load_be<u16>(frame_.request + 4);
    lastRequest_.store(begun);
    if (judge_ != nullptr && !trialServes()) return false;
    const MbRoute route = mbtcp::route_for(frame_.request[6], slot_);
    if (route == ROUTE_NONE) return true;
    xcb* to = route == ROUTE_DRIVER ? driver_ : gateway_;
    std::size_t reply_len = 0;
    MbCommit commit;
    if (route == ROUTE_DRIVER && executor_ != nullptr && executor_->tryExecute(frame_, &commit, &changes_)) {
        reply_len = frame_.length;
    } else if (to == nullptr) {
        // No serial gateway runs: the request is answered as a gateway without a path would be.
        reply_len = mbslave::exception_reply(frame_.request, MB_DEVICE_FAILURE, frame_.reply);
    } else {
        ExchangeBuffer msg{};
        msg.message.word[0] = 0;
        msg.message.word[1] = reinterpret_cast<std::uintptr_t>(own_);
        msg.message.word[2] = reinterpret_cast<std::uintptr_t>(&frame_);
        msg.message.word[3] = reinterpret_cast<std::uintptr_t>(&changes_);
        // A full exchange is waited on, not polled: the executor's next take makes room and wakes
        // this task. The wait is cut into seconds so that a stop request still ends it.
        ExchangeBuffer answer{};
        {
            // The executor is signalled once this task waits for the answer, not before.
            kernel::WakeOnBlocking handOff;
            int sent_x = send_x(to, &msg);
            while (sent_x == EXCH_FULL && !stopRequested()) {
                sent_x = exchange::send_waiting(to, &msg, static_cast<u32>(sysClkRateGet()));
            }
            if (sent_x != EXCH_OK) return false;
            // The executor holds the frame until its reply-ready message: the wait is not cut short.
            if (request_x(own_, &answer, 0, 0) != EXCH_OK) return false;
        }
        if (answer.message.word[0] != 1) {
            std::printf("MB_Connection: default case\r\n");
            return true;
        }
        reply_len = frame_.length;
        commit = MbCommit{answer.message.word[1] != 0, static_cast<u32>(answer.message.word[2])};
    }
    // Writes that changed stored data answer once the store has run a whole cycle after them;
    // this connection waits for it, the executor serves the others meanwhile. Writes whose commit
    // did not come are undone before they are answered as refused.
    if (commit.due && !nvol::committed_or_undone(commit.ticket, nvol::kCommitWaitSeconds * sysClkRateGet(), changes_)) {
        if (executor_ != nullptr) executor_->changesUndone();
        if ((frame_.reply[7] & 0x80) == 0)
            reply_len = mbslave::exception_reply(frame_.request, MB_DEVICE_FAILURE, frame_.reply);
    }
    if (judge_ != nullptr) {
        const u8 exception = (frame_.reply[7] & 0x80) != 0 ? frame_.reply[8] : 0;
        switch (judge_->judgeTrial(*this, false, exception)) {
            case MB_ConnectionManager::TrialVerdict::Refused: return false;
            case MB_ConnectionManager::TrialVerdict::Failed: writeAll(frame_.reply, reply_len); return false;
            default: break;
        }
    }
    if (!writeAll(frame_.reply, reply_len)) return false;
    // In 1/1024 s counts, as the slave diagnostics show it; the counter wraps, so the difference is unsigned.
    const u32 elapsed = MessageSchedulerGetMSCounter() - started;
    if (elapsed != 0) net_set_slave_response_time(slot_, static_cast<i32>(elapsed));
    return true;
}

void MB_Connection::runTask() {
    TaskEndSignal::Guard guard(ended_);
    net_set_slave_response_time(slot_, 0);
    char name[8];
    std::snprintf(name, sizeof name, "C%02dX", slot_.load());
    if (create_x(name, &own_) != EXCH_OK) own_ = nullptr;
    // Pauses wait on the stop event, so a stop request ends them at once.
    while (!stopRequested() && attach_x("DRVX", &driver_) != EXCH_OK) semTake(wake_, kAttachRetryTicks);
    if (attach_x("SCX0", &gateway_) != EXCH_OK) gateway_ = nullptr;
    frame_.connection = slot_;
    frame_.peer = peer_;
    for (;;) {
        while (own_ != nullptr && wait_.ready() && !stopRequested() && serveOne()) {
        }
        setConnectionInActive();
        pendingCount_ = 0;  // nothing of the ended connection reaches the next
        if (!waitsForNext_ || own_ == nullptr) break;
        waiting_.store(true);
        while (!stopRequested() && waiting_.load()) semTake(wake_, WAIT_FOREVER);
        if (stopRequested()) return;
    }
    while (!stopRequested()) semTake(wake_, WAIT_FOREVER);  // idle until the manager reaps the slot
}
