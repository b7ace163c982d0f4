/*
 * Checks the kernel's message queues: order, limits, waiting, deletion and hand-offs between
 * tasks. The test's own thread fills and empties queues with calls that do not wait, while spawned
 * tasks make the calls that may block. Settling after a spawn brings a task to its wait, and
 * settling after a send or a delete lets the woken task finish before its results are read.
 * Time-outs are counted in ticks of the manual clock, so they expire only when a test advances it.
 * The hand-off test at the end reports through promises instead of settling.
 */
#include "kernel_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using KernelMessageQueue = kerneltest::ManualClock;
using kerneltest::spawn;

std::string receiveNow(MSG_Q_ID q) {
    char buffer[16];
    const int n = msgQReceive(q, buffer, sizeof buffer, NO_WAIT);
    return n == ERROR ? "<none>" : std::string(buffer, static_cast<std::size_t>(n));
}

// Sends the bytes without a terminator, so the length limit applies to the text alone and an empty
// text is a message of length 0.
STATUS sendNow(MSG_Q_ID q, const std::string& text, int priority = MSG_PRI_NORMAL) {
    return msgQSend(q, text.data(), static_cast<unsigned>(text.size()), NO_WAIT, priority);
}

TEST_F(KernelMessageQueue, QueueKeepsOrderUrgentFirstAndRefusesWhenFull) {
    MSG_Q_ID q = msgQCreate(3, 8, MSG_Q_FIFO);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(OK, sendNow(q, "one"));
    EXPECT_EQ(OK, sendNow(q, "two"));
    // An urgent message goes in front of those already queued, hence the order "now", "one", "two"
    // below.
    EXPECT_EQ(OK, sendNow(q, "now", MSG_PRI_URGENT));
    // All three slots are taken. Without a wait the send fails at once and leaves the queued
    // messages as they were.
    EXPECT_EQ(ERROR, sendNow(q, "four"));
    EXPECT_EQ(S_objLib_OBJ_UNAVAILABLE, errnoGet());
    EXPECT_EQ(3, msgQNumMsgs(q));
    EXPECT_EQ("now", receiveNow(q));
    EXPECT_EQ("one", receiveNow(q));
    EXPECT_EQ("two", receiveNow(q));
    EXPECT_EQ("<none>", receiveNow(q));
    EXPECT_EQ(S_objLib_OBJ_UNAVAILABLE, errnoGet());
    EXPECT_EQ(0, msgQNumMsgs(q));
}

TEST_F(KernelMessageQueue, MessageLengthsAreCheckedAndLongMessagesCut) {
    MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    // Nine bytes against a limit of eight: refused whole, not shortened. Cutting happens only on
    // the receiving side.
    EXPECT_EQ(ERROR, sendNow(q, "nine char"));
    EXPECT_EQ(S_msgQLib_INVALID_MSG_LENGTH, errnoGet());
    EXPECT_EQ(OK, sendNow(q, "eightch!"));
    char small[3];
    EXPECT_EQ(3, msgQReceive(q, small, sizeof small, NO_WAIT));
    EXPECT_EQ("eig", std::string(small, 3));
    // The empty message is the next one received, with length 0, so the five bytes cut from
    // "eightch!" were dropped and not kept for a later receive.
    EXPECT_EQ(OK, sendNow(q, ""));
    EXPECT_EQ(0, msgQReceive(q, small, sizeof small, NO_WAIT));
    EXPECT_EQ(nullptr, msgQCreate(0, 8, MSG_Q_FIFO));
    EXPECT_EQ(ERROR, msgQNumMsgs(nullptr));
}

struct QueueWaitCase {
    const char* name;
    bool sender;                // a sender on a full queue, else a receiver on an empty one
    kerneltest::WaitCase wait;  // the result is the bytes received, OK or ERROR
};

// The inner values are time-out, relief tick, result, errno and return tick. "receive forever,
// sent" is relieved at tick 7 by "fresh", so it returns 5 bytes at tick 7. A call that may not
// wait fails with a different errno from one whose time-out ran out.
const QueueWaitCase kWaitCases[] = {
    {"receive, no wait", false, {NO_WAIT, 0, ERROR, S_objLib_OBJ_UNAVAILABLE, 0}},
    {"receive times out", false, {4, 0, ERROR, S_objLib_OBJ_TIMEOUT, 4}},
    {"receive forever, sent", false, {WAIT_FOREVER, 7, 5, 0, 7}},
    {"send, no wait", true, {NO_WAIT, 0, ERROR, S_objLib_OBJ_UNAVAILABLE, 0}},
    {"send times out", true, {4, 0, ERROR, S_objLib_OBJ_TIMEOUT, 4}},
    {"send forever, received", true, {WAIT_FOREVER, 7, OK, 0, 7}},
};

TEST_F(KernelMessageQueue, SendAndReceiveWaitOnTheClock) {
    for (const QueueWaitCase& c : kWaitCases) {
        SCOPED_TRACE(c.name);
        // With a single slot, one message is enough to make a sender wait.
        MSG_Q_ID q = msgQCreate(1, 8, MSG_Q_FIFO);
        if (c.sender) {
            ASSERT_EQ(OK, sendNow(q, "old"));
        }
        expectWaitEnds(
            c.wait,
            [&] {
                char buffer[8];
                return c.sender ? msgQSend(q, "later", 5, c.wait.timeout, MSG_PRI_NORMAL)
                                : msgQReceive(q, buffer, sizeof buffer, c.wait.timeout);
            },
            [&] {
                if (c.sender) {
                    // Frees the slot for the waiting sender. The message taken must be the old
                    // one: a blocked send may not overtake what is queued.
                    EXPECT_EQ("old", receiveNow(q));
                } else {
                    ASSERT_EQ(OK, sendNow(q, "fresh"));
                }
            });
        // The relieved sender's message must really be in the queue, not merely reported as sent.
        if (c.sender && c.wait.expected == OK) {
            EXPECT_EQ("later", receiveNow(q));
        }
        msgQDelete(q);
    }
}

TEST_F(KernelMessageQueue, ReceiversAreServedInArrivalOrder) {
    // The queue is ordered by priority, but spawn gives all three receivers the same default
    // priority, so arrival decides.
    MSG_Q_ID q = msgQCreate(4, 8, MSG_Q_PRIORITY);
    // Sized before the tasks start: each writes only its own element and the vector never
    // reallocates under them.
    std::vector<std::string> got(3);
    for (int i = 0; i < 3; ++i) {
        spawn("receiver", [&, i] {
            char buffer[8];
            const int n = msgQReceive(q, buffer, sizeof buffer, WAIT_FOREVER);
            got[static_cast<std::size_t>(i)] = std::string(buffer, static_cast<std::size_t>(n));
        });
        // Each receiver reaches its wait before the next one is spawned, which fixes the order of
        // arrival.
        settle();
    }
    for (const char* text : {"a", "b", "c"}) ASSERT_EQ(OK, sendNow(q, text));
    settle();
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), got);
    EXPECT_EQ(0, msgQNumMsgs(q));
}

TEST_F(KernelMessageQueue, DeletingAQueueWakesSendersAndReceivers) {
    MSG_Q_ID empty = msgQCreate(1, 4, MSG_Q_FIFO);
    MSG_Q_ID full = msgQCreate(1, 4, MSG_Q_FIFO);
    ASSERT_EQ(OK, sendNow(full, "x"));
    std::atomic<int> deleted{0};
    spawn("receiver", [&] {
        char buffer[4];
        if (msgQReceive(empty, buffer, sizeof buffer, WAIT_FOREVER) == ERROR && errnoGet() == S_objLib_OBJ_DELETED)
            ++deleted;
    });
    spawn("sender", [&] {
        // The 50 ticks never pass, as this test does not advance the clock. Only the deletion can
        // end the wait, and errno confirms it.
        if (msgQSend(full, "y", 1, 50, MSG_PRI_NORMAL) == ERROR && errnoGet() == S_objLib_OBJ_DELETED) ++deleted;
    });
    settle();
    EXPECT_EQ(OK, msgQDelete(empty));
    EXPECT_EQ(OK, msgQDelete(full));
    settle();
    EXPECT_EQ(2, deleted.load());
    EXPECT_EQ(ERROR, msgQDelete(full));
}

// Messages of the largest size fill their slots exactly, around the ring and at its head.
TEST_F(KernelMessageQueue, LargestMessagesKeepEveryByteAroundTheRing) {
    constexpr int kLength = 64;
    MSG_Q_ID q = msgQCreate(3, kLength, MSG_Q_FIFO);
    // The first and last bytes differ from the fill, so a message shifted or clipped at either
    // edge of its slot does not compare equal.
    auto message = [](char fill) {
        std::string m(kLength, fill);
        m.front() = '<';
        m.back() = '>';
        return m;
    };
    auto receive = [&] {
        // Eight bytes larger than a slot, so a receive that returned too many bytes would show up
        // in the comparison instead of being cut off by the buffer.
        std::vector<char> buffer(kLength + 8, '?');
        const int n = msgQReceive(q, buffer.data(), static_cast<unsigned>(buffer.size()), NO_WAIT);
        return n == ERROR ? std::string("<none>") : std::string(buffer.data(), static_cast<std::size_t>(n));
    };
    for (char round : {'a', 'b', 'c', 'd'}) {
        SCOPED_TRACE(round);
        ASSERT_EQ(OK, sendNow(q, message(round)));
        // A second fill for the round: 'a' pairs with 'k' and 'd' with 'n', so no two messages
        // queued together are alike.
        ASSERT_EQ(OK, sendNow(q, message(static_cast<char>(round + 10))));
        // Takes the last free slot but must come out first, ahead of the two messages sent before
        // it.
        ASSERT_EQ(OK, sendNow(q, message('!'), MSG_PRI_URGENT));
        EXPECT_EQ(ERROR, sendNow(q, message('x')));
        EXPECT_EQ(ERROR, sendNow(q, std::string(kLength + 1, 'x')));
        EXPECT_EQ(message('!'), receive());
        EXPECT_EQ(message(round), receive());
        EXPECT_EQ(message(static_cast<char>(round + 10)), receive());
        EXPECT_EQ("<none>", receive());
        ASSERT_EQ(OK, sendNow(q, message('z')));  // moves the ring on by one each round
        EXPECT_EQ(message('z'), receive());
    }
}

TEST_F(KernelMessageQueue, AnIdOutlivingItsQueueIsRefusedAfterItsSlotIsReused) {
    MSG_Q_ID old = msgQCreate(2, 8, MSG_Q_FIFO);
    ASSERT_EQ(OK, msgQDelete(old));
    MSG_Q_ID fresh = msgQCreate(2, 8, MSG_Q_FIFO);
    ASSERT_NE(nullptr, fresh);
    // The new queue may take over the old one's storage, but its id must differ, or a stale id
    // would reach a queue it was not made for.
    EXPECT_NE(old, fresh);
    EXPECT_EQ(ERROR, sendNow(old, "stale"));
    EXPECT_EQ(S_objLib_OBJ_ID_ERROR, errnoGet());
    EXPECT_EQ(ERROR, msgQNumMsgs(old));
    EXPECT_EQ(ERROR, msgQDelete(old));
    // The refused send and delete through the old id must leave the new queue untouched.
    EXPECT_EQ(0, msgQNumMsgs(fresh));
    EXPECT_EQ(OK, sendNow(fresh, "new"));
    EXPECT_EQ("new", receiveNow(fresh));
}

// A receiver that timed out leaves the queue marked as having waiters; the next calls must still
// see every message, and a later waiter must still be woken.
TEST_F(KernelMessageQueue, QueueStaysRightAfterAWaiterTimesOut) {
    MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    spawn("impatient", [&] {
        char buffer[8];
        msgQReceive(q, buffer, sizeof buffer, 3);
    });
    settle();
    // Expires the wait of 3 ticks with no message sent, so the receiver leaves empty-handed.
    advanceTicks(3);
    EXPECT_EQ(OK, sendNow(q, "a"));
    EXPECT_EQ(OK, sendNow(q, "b"));
    EXPECT_EQ(2, msgQNumMsgs(q));
    EXPECT_EQ("a", receiveNow(q));
    EXPECT_EQ("b", receiveNow(q));
    std::string got;
    spawn("patient", [&] {
        char buffer[8];
        const int n = msgQReceive(q, buffer, sizeof buffer, WAIT_FOREVER);
        if (n != ERROR) got.assign(buffer, static_cast<std::size_t>(n));
    });
    settle();
    // Nobody has taken this message from the test's thread, so it reaches `got` only if the
    // waiting task is woken.
    EXPECT_EQ(OK, sendNow(q, "c"));
    settle();
    EXPECT_EQ("c", got);
    EXPECT_EQ(0, msgQNumMsgs(q));
}

// A sender and a receiver task through a two-slot queue, each running while the other works: the
// queue is in turn full, empty and in between, so the calls switch between waiting and not.
TEST_F(KernelMessageQueue, ProducerAndConsumerTasksPassEveryMessageInOrder) {
    constexpr int kMessages = 3000;
    MSG_Q_ID q = msgQCreate(2, sizeof(int), MSG_Q_FIFO);
    std::atomic<int> sent{0};
    std::vector<int> received;
    spawn("producer", [&] {
        for (int i = 0; i < kMessages; ++i) {
            // A failed call ends the task early. Its partner then blocks for good, which still
            // lets the settle return, and the counts below show the shortfall.
            if (msgQSend(q, reinterpret_cast<const char*>(&i), sizeof i, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) return;
            ++sent;
        }
    });
    spawn("consumer", [&] {
        for (int i = 0; i < kMessages; ++i) {
            int value = -1;
            if (msgQReceive(q, reinterpret_cast<char*>(&value), sizeof value, WAIT_FOREVER) != sizeof value) return;
            received.push_back(value);
        }
    });
    // The whole exchange runs within this one settle, without the clock moving.
    settle();
    EXPECT_EQ(kMessages, sent.load());
    // Asserted before the loop, which indexes `received` up to kMessages.
    ASSERT_EQ(static_cast<std::size_t>(kMessages), received.size());
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(i, received[static_cast<std::size_t>(i)]);
    EXPECT_EQ(0, msgQNumMsgs(q));
}

}  // namespace

// A request handed off inside a WakeOnBlocking scope reaches its receiver whether the sender then
// waits in the kernel for the answer (the usual hand-off) or leaves the scope without waiting there.
TEST_F(KernelMessageQueue, AHandOffSignalledOnBlockingReachesItsReceiver) {
    constexpr int kRounds = 200;
    MSG_Q_ID requests = msgQCreate(1, sizeof(int), MSG_Q_FIFO);
    MSG_Q_ID replies = msgQCreate(1, sizeof(int), MSG_Q_FIFO);
    std::promise<int> lastSeen;
    spawn("echo", [&] {
        int value = 0;
        // One pass more than kRounds: the extra one takes the client's last request, which gets no
        // reply through the queue but goes out through `lastSeen`.
        for (int i = 0; i <= kRounds; ++i) {
            ASSERT_EQ(static_cast<int>(sizeof value),
                      msgQReceive(requests, reinterpret_cast<char*>(&value), sizeof value, WAIT_FOREVER));
            value += 1000;
            if (i < kRounds)
                msgQSend(replies, reinterpret_cast<char*>(&value), sizeof value, WAIT_FOREVER, MSG_PRI_NORMAL);
        }
        lastSeen.set_value(value);
    });
    std::atomic<int> answered{0};
    std::promise<bool> clientDone;
    spawn("client", [&] {
        for (int i = 0; i < kRounds; ++i) {
            int value = i;
            // Lives until the end of the round, so the receive below is the wait that has to pass
            // the signal on to the echo task. If it did not, both tasks would wait for each other.
            kernel::WakeOnBlocking handOff;
            msgQSend(requests, reinterpret_cast<char*>(&value), sizeof value, WAIT_FOREVER, MSG_PRI_NORMAL);
            if (msgQReceive(replies, reinterpret_cast<char*>(&value), sizeof value, WAIT_FOREVER) == sizeof value &&
                value == i + 1000) {
                ++answered;
            }
        }
        auto seen = lastSeen.get_future();
        {
            // This scope closes before the client waits for anything, so its end has to deliver
            // the signal.
            kernel::WakeOnBlocking handOff;
            int last = 7;
            msgQSend(requests, reinterpret_cast<char*>(&last), sizeof last, WAIT_FOREVER, MSG_PRI_NORMAL);
        }
        // Waited for outside the kernel: only the end of the scope can have signalled the echo task.
        bool signalled = false;
        {
            kernel::BlockingRegion outside;
            // The echo task adds 1000 to the 7 sent, hence 1007. The 30 s limit is shorter than
            // the test's own 60 s, so a lost signal is reported as false rather than as a client
            // that never finished.
            signalled = seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready && seen.get() == 1007;
        }
        clientDone.set_value(signalled);
    });
    auto done = clientDone.get_future();
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(done.get()) << "the end of the scope did not signal the receiver";
    EXPECT_EQ(kRounds, answered.load());
}
