#pragma once
// Broadcast queues: named byte rings carrying messages (a big-endian u16 length, then the bytes,
// both wrapping at the end of the ring) from writers to any number of readers, each reader with
// its own read position. A writer never overwrites what an attached reader has not read: a
// message that does not fit is replaced by the caller's overflow message (or an empty one).
//
// Every data operation holds the exchange lock "QUEU"; creation, attaching and detaching also
// hold the recursive interface lock "FACE" keyed by the caller's id.
#include "base/types.h"

struct BroadcastQueue;

// Result codes of the queue operations.
enum : int {
    QUEUE_OK = 0,
    QUEUE_EMPTY = 40,      // nothing to read for this reader, or the id is not attached
    QUEUE_FULL = 41,       // neither the message nor an overflow message fits
    QUEUE_IN_USE = 42,     // delete_queue: still attached
    QUEUE_TRUNCATED = 43,  // read_q: the message was longer than the buffer; its tail was skipped
    QUEUE_OVERFLOW = 44,   // the overflow (or empty) message was written in place of the message
    QUEUE_NOT_FOUND = 46,  // no such queue
    QUEUE_NO_MEMORY = 47,
};

inline constexpr u32 kQueueMaxSize = 200000;
inline constexpr unsigned kQueueNameSignificant = 8;

// Names a queue and, once resolved, points to it. With a NULL name the queue pointer is used as is.
struct QueueHandle {
    const char* name;
    BroadcastQueue* queue;
};

// Creates a queue of size bytes (limited to kQueueMaxSize) named by the handle; does not resolve
// the handle. 0 or QUEUE_NO_MEMORY.
int create_queue(u32 size, QueueHandle* handle, u16 headroom, u32 creatorId);

// The queue the handle names (first of that name, newest first), or NULL.
BroadcastQueue* extract_queue_id(QueueHandle* handle);

// Attaches a reader, which starts with an empty queue; resolves the handle. 0, 46 or 47.
int task_attach_to_read_queue(QueueHandle* handle, u32 readerId);
// Counts a writer; resolves the handle. 0 or 46.
int task_attach_to_write_queue(QueueHandle* handle, u32 writerId);
// Drops one attachment and the first reader record of this id (none is fine). 0 or 46.
int task_detach_queue(QueueHandle* handle, u32 id);
// Unlinks and frees a queue nobody is attached to, clearing the handle's queue. 0, 42 or 46.
int delete_queue(QueueHandle* handle, u32 id);

// Writes one message of length bytes (data NULL with length > 0 writes nothing and answers 0).
// 0 written, QUEUE_OVERFLOW when the overflow message (overflow NULL with length 0: an empty
// message) went in its place, QUEUE_FULL when neither fits, QUEUE_NOT_FOUND for a NULL queue.
int write_q(BroadcastQueue* queue, const void* data, u16 length, const void* overflow, u16 overflowLength,
            u32 writerId);

// The queue's high-water mark: the most bytes (length prefixes included) its slowest reader has had
// waiting since the queue was made or the last restart, as writes left them; 0 with no reader. With
// restart the mark starts again from what waits now. 0 for a NULL queue.
u32 queue_peak_fill(BroadcastQueue* queue, bool restart);

// Reads the reader's next message whole: up to bufferSize bytes are copied, *got tells how many,
// and the read position moves past the whole message. 0, QUEUE_TRUNCATED (the rest of a longer
// message was skipped), QUEUE_EMPTY or QUEUE_NOT_FOUND.
int read_q(BroadcastQueue* queue, void* buffer, u16 bufferSize, u16* got, u32 readerId);
