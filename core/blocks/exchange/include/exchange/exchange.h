#pragma once
// Exchanges: named mailboxes through which tasks hand each other small fixed-size messages, found
// by a 4-character name so that a task can attach to one another task created. An exchange
// holding a single token serves as a lock.
//
// Every operation is atomic with respect to other tasks: the table changes (create, attach,
// delete) under the preemption lock; a send or receive is one kernel message-queue call on the
// queue the exchange holds at that moment, and takes no lock of its own. Receivers waiting on one
// exchange are served in arrival order (FIFO). Results are the codes below; a NULL exchange or
// buffer gives EXCH_ERROR.
#include <atomic>
#include <cstdint>

#include "base/types.h"
#include "kernel/kernel.h"

constexpr int kExchangeSlots = 63;
constexpr int kExchangeDepth = 4;  // messages an exchange holds

// Result codes.
constexpr int EXCH_OK = 0;
constexpr int EXCH_NOT_FOUND = 1;  // attach_x: no exchange of that name
constexpr int EXCH_ERROR = 2;      // not in use, NULL, or any other kernel error
constexpr int EXCH_NO_SLOT = 3;    // create_x: no free slot or no queue
constexpr int EXCH_FULL = 4;       // send_x: holds kExchangeDepth messages
constexpr int EXCH_DELETED = 5;    // request_x: deleted while waiting
constexpr int EXCH_EMPTY = 6;      // request_x: empty and no waiting asked for
constexpr int EXCH_TIMEOUT = 7;    // request_x: time-out

// What travels: four machine words, their meaning agreed by each pair of users (a word may hold a
// pointer).
struct ExchangeMessage {
    std::uintptr_t word[4];
};

// A caller's message buffer: the header stays with the caller, never sent and never written on
// receipt; only the message travels.
struct ExchangeBuffer {
    u8 header[8];
    ExchangeMessage message;
};

// One exchange control block.
struct xcb {
    u8 in_use;
    char name[4];                 // not terminated, compared byte by byte
    std::atomic<MSG_Q_ID> queue;  // null while the slot is free
    std::atomic<SEM_ID> notify;   // given after each message sent to it (exchange::notify_on_send)
};

// The exchange locks created by initialise_x: the broadcast queues' "QUEU" and the recursive
// interface lock "FACE".
extern xcb* g_queue_lock;
extern xcb* g_interface_lock;

// Marks every slot free and creates the two locks. Called once at start-up (and by each test after
// the kernel clock is started) before any exchange is used.
void initialise_x();

// Takes the lowest free slot. EXCH_OK or EXCH_NO_SLOT. Names need not be unique.
int create_x(const char name[4], xcb** result);
// Finds the exchange of that name in the lowest slot. EXCH_OK, or EXCH_NOT_FOUND with *result NULL.
int attach_x(const char name[4], xcb** result);
// Frees the slot and its queue; receivers waiting on it get EXCH_DELETED. Nothing for a free slot.
void delete_x(xcb* exchange);

// Sends buffer->message without waiting: EXCH_OK, EXCH_ERROR or EXCH_FULL.
int send_x(xcb* exchange, const ExchangeBuffer* buffer);
// Sends buffer->message, waiting up to `timeout` system-clock ticks (0: for ever) for room, so a
// sender to a full exchange is woken by the receive that makes room instead of polling: EXCH_OK,
// EXCH_FULL (still full at the time-out), EXCH_DELETED or EXCH_ERROR.
namespace exchange {
int send_waiting(xcb* exchange, const ExchangeBuffer* buffer, u32 timeout);
}  // namespace exchange
namespace exchange {
// Names a semaphore given after every message sent to the exchange (nullptr: none), so that a task
// serving it beside other work waits for all of it on one semaphore. Freeing the slot forgets it.
void notify_on_send(xcb* exchange, SEM_ID semaphore);
}  // namespace exchange
// Receives one message into buffer->message. With noWait set it does not wait; otherwise it waits
// `timeout` system-clock ticks, or for ever when timeout is 0. EXCH_OK, EXCH_ERROR, EXCH_DELETED, EXCH_EMPTY or
// EXCH_TIMEOUT.
int request_x(xcb* exchange, ExchangeBuffer* buffer, u8 noWait, u32 timeout);

// An exchange holding its token (a message of zeros), or NULL when it cannot be created.
xcb* create_lock(const char name[4]);
// Waits for ever for the token: EXCH_OK, or the failure of request_x.
inline int lock(xcb* exchangeLock) {
    ExchangeBuffer token;
    return request_x(exchangeLock, &token, 0, 0);
}
// Puts a token back: the result of send_x.
inline int unlock(xcb* exchangeLock) {
    static constexpr ExchangeBuffer kToken{};
    return send_x(exchangeLock, &kToken);
}
// 1 when the token was taken without waiting, else 0.
int lock_if_free(xcb* exchangeLock);

// The recursive interface lock "FACE". It is owned by the calling task, whatever id the caller
// names it by, so nesting works within one task and only the owning task can release it. Threads
// that are not kernel tasks all count as task 0.
int lock_interface(u32 taskId);
// EXCH_OK, or EXCH_ERROR (nothing released) when the calling task does not hold the lock.
int unlock_interface();
