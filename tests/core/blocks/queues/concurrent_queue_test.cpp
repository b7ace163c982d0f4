/*
 * One writer task and three reader tasks share a queue while the test advances the manual clock
 * tick by tick. The tasks find the queue and their counters through one global pointer, which must
 * be set before they are spawned and stay valid until the readers have finished. Message contents
 * follow from the sequence number, so a reader can check each one without a copy from the writer.
 */
#include <atomic>

#include "base/be.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "queue_fixture.h"

namespace {

constexpr int kMessages = 3000;
constexpr u32 kReaders = 3;

// Each message names its sequence number and fills its body from it, so a reader can tell a
// whole message from a torn one.
std::vector<u8> messageFor(int seq) {
    // Lengths run from 4 bytes (seq 0) to 100 (seq 96) and then repeat, so they always fit the
    // reader's 200-byte buffer.
    std::vector<u8> m(4 + seq % 97);
    store_be<u32>(m.data(), static_cast<u32>(seq));
    for (std::size_t i = 4; i < m.size(); ++i) m[i] = static_cast<u8>(seq * 31 + i);
    return m;
}

struct Shared {
    BroadcastQueue* queue;
    std::atomic<int> written{0};  // messages written (0 or 44), in order
    std::atomic<bool> writerDone{false};
    std::atomic<int> torn{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> readersDone{0};
    std::atomic<int> received[kReaders] = {};
};

Shared* shared = nullptr;

void writerTask(std::intptr_t) {
    for (int seq = 0; seq < kMessages; ++seq) {
        const auto m = messageFor(seq);
        // Only a full queue is retried. An overflow has already queued an empty message, so it
        // counts as written, just as readers count it as seen.
        while (write_q(shared->queue, m.data(), static_cast<u16>(m.size()), nullptr, 0, 1) == QUEUE_FULL) {
            taskDelay(1);
        }
        ++shared->written;
    }
    shared->writerDone = true;
}

void readerTask(std::intptr_t index) {
    const u32 id = static_cast<u32>(index) + 10;
    u8 buffer[200];
    u16 got = 0;
    int lastSeq = -1;
    int seen = 0;
    for (;;) {
        const int rc = read_q(shared->queue, buffer, sizeof buffer, &got, id);
        if (rc == QUEUE_EMPTY) {
            // An empty queue alone does not mean the end. writerDone is tested first because
            // written is final only once it is set.
            if (shared->writerDone && seen == shared->written) break;
            taskDelay(1);
            continue;
        }
        ++seen;
        if (got == 0) continue;  // an empty message stands for one the writer could not fit
        const int seq = static_cast<int>(load_be<u32>(buffer));
        if (std::vector<u8>(buffer, buffer + got) != messageFor(seq)) ++shared->torn;
        // Gaps are allowed, since a message may have been replaced by an empty one; a repeat or a
        // step back is not.
        if (seq <= lastSeq) ++shared->outOfOrder;
        lastSeq = seq;
        ++shared->received[index];
    }
    ++shared->readersDone;
}

TEST_F(QueueTest, WriterAndReaderTasksSeeEveryMessageWholeAndInOrder) {
    QueueHandle& h = make("CONC", 2000, 2);
    Shared state;
    state.queue = h.queue;
    shared = &state;
    // Readers attach before the writer starts. A late one would miss messages, its count would
    // never reach written, and its loop would not end.
    for (u32 r = 0; r < kReaders; ++r) ASSERT_EQ(attachReader(h, r + 10), QUEUE_OK);
    for (u32 r = 0; r < kReaders; ++r) {
        ASSERT_NE(taskSpawn("qreader", 100, 0, 8192, readerTask, static_cast<std::intptr_t>(r)), ERROR);
    }
    ASSERT_NE(taskSpawn("qwriter", 100, 0, 8192, writerTask, 0), ERROR);
    // Delayed tasks wake only when ticks are supplied here; the step limit keeps a stuck task from
    // looping the test forever.
    for (int step = 0; step < 100000 && state.readersDone < static_cast<int>(kReaders); ++step) {
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    }
    EXPECT_EQ(state.readersDone, static_cast<int>(kReaders));
    EXPECT_EQ(state.written, kMessages);
    EXPECT_EQ(state.torn, 0);
    EXPECT_EQ(state.outOfOrder, 0);
    for (u32 r = 0; r < kReaders; ++r) EXPECT_GT(state.received[r], 0);
    shared = nullptr;
}

}  // namespace
