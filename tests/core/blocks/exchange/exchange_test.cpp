// Exchanges: every result code, message contents and order, and the caller's header bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "task_runner.h"

namespace {

// Start value of the result variables. Reading it back means that the task's call has not returned
// yet.
constexpr int kPending = -1;

// Word 3 carries the complement of word 0, so a receiver can tell that more than the first word
// was transferred.
ExchangeBuffer message(std::uintptr_t first) {
    ExchangeBuffer b{};
    b.message.word[0] = first;
    b.message.word[3] = ~first;
    return b;
}

class ExchangeTest : public ExchangeFixture {
public:
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value;
    // after a failure the caller still gets whatever create_x left in x.
    xcb* make(const char* name) {
        xcb* x = nullptr;
        EXPECT_EQ(create_x(name, &x), EXCH_OK);
        return x;
    }
    // Leaves the messages 0 to kExchangeDepth - 1 queued in that order, which the tests below rely
    // on when they receive.
    void fill(xcb* x) {
        for (int i = 0; i < kExchangeDepth; ++i) {
            auto b = message(i);
            ASSERT_EQ(send_x(x, &b), EXCH_OK);
        }
    }
};

// Results that come back at once, without waiting.
struct ImmediateCase {
    const char* name;
    std::function<int(ExchangeTest&)> run;
    int expected;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ImmediateCase& c, std::ostream* os) { *os << c.name; }

class ExchangeImmediate : public ExchangeTest, public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(ExchangeImmediate, Answers) { EXPECT_EQ(GetParam().run(*this), GetParam().expected); }

// These calls run on the test's own thread with nobody advancing the manual clock, so one that
// waited would hang instead of failing. Note that lock_if_free answers 0 for null, its "not taken"
// result, and not EXCH_ERROR.
const ImmediateCase kImmediateCases[] = {
    {"send_to_a_full_exchange",
     [](ExchangeTest& t) {
         xcb* x = t.make("FULL");
         t.fill(x);
         auto b = message(99);
         return send_x(x, &b);
     },
     EXCH_FULL},
    {"request_without_waiting_on_empty",
     [](ExchangeTest& t) {
         xcb* x = t.make("EMPT");
         ExchangeBuffer b{};
         // The third argument, 1, forbids waiting and outweighs the 60 ticks given after it.
         return request_x(x, &b, 1, 60);
     },
     EXCH_EMPTY},
    {"send_to_a_deleted_exchange",
     [](ExchangeTest& t) {
         xcb* x = t.make("GONE");
         // The pointer still lies inside the table after this; it is the freed slot that has to be
         // refused.
         delete_x(x);
         auto b = message(1);
         return send_x(x, &b);
     },
     EXCH_ERROR},
    {"request_on_a_deleted_exchange",
     [](ExchangeTest& t) {
         xcb* x = t.make("GONE");
         delete_x(x);
         ExchangeBuffer b{};
         return request_x(x, &b, 1, 0);
     },
     EXCH_ERROR},
    {"send_to_null",
     [](ExchangeTest&) {
         auto b = message(1);
         return send_x(nullptr, &b);
     },
     EXCH_ERROR},
    {"request_on_null",
     [](ExchangeTest&) {
         ExchangeBuffer b{};
         return request_x(nullptr, &b, 1, 0);
     },
     EXCH_ERROR},
    {"send_null_buffer", [](ExchangeTest& t) { return send_x(t.make("NBUF"), nullptr); }, EXCH_ERROR},
    {"send_to_a_pointer_outside_the_table",
     [](ExchangeTest&) {
         // Has a name like a real entry, so the refusal has to come from its address.
         xcb fake{1, {'F', 'A', 'K', 'E'}, nullptr, nullptr};
         auto b = message(1);
         return send_x(&fake, &b);
     },
     EXCH_ERROR},
    {"lock_null", [](ExchangeTest&) { return lock(nullptr); }, EXCH_ERROR},
    {"unlock_null", [](ExchangeTest&) { return unlock(nullptr); }, EXCH_ERROR},
    {"lock_if_free_null", [](ExchangeTest&) { return lock_if_free(nullptr); }, 0},
    {"attach_unknown_name",
     [](ExchangeTest&) {
         // Starts as a non-null value to prove that a failed attach sets the pointer to null. If
         // it did not, -100 would be returned and the case would fail.
         xcb* x = reinterpret_cast<xcb*>(1);
         int r = attach_x("NONE", &x);
         return x == nullptr ? r : -100;
     },
     EXCH_NOT_FOUND},
    {"attach_is_case_and_byte_exact",
     [](ExchangeTest& t) {
         t.make("DREX");
         xcb* x = nullptr;
         return attach_x("drex", &x);
     },
     EXCH_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Statuses, ExchangeImmediate, ::testing::ValuesIn(kImmediateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, TableHoldsSixtyThreeAndReusesAFreedSlot) {
    std::vector<xcb*> made;
    xcb* x = nullptr;
    // The two locks of initialise_x hold two of the slots.
    while (create_x("SLOT", &x) == EXCH_OK) made.push_back(x);
    EXPECT_EQ(made.size(), static_cast<std::size_t>(kExchangeSlots - 2));
    // x held the last good handle before the failing call, so create_x clears it when no slot is
    // left.
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(create_x("MORE", &x), EXCH_NO_SLOT);

    delete_x(made[10]);
    delete_x(made[10]);  // a free slot: nothing
    ASSERT_EQ(create_x("REUS", &x), EXCH_OK);
    // The table was full, so the slot just freed is the only one the new exchange can get.
    EXPECT_EQ(x, made[10]);
    xcb* found = nullptr;
    ASSERT_EQ(attach_x("SLOT", &found), EXCH_OK);
    EXPECT_EQ(found, made[0]) << "duplicate names: the lowest slot is found";
    ASSERT_EQ(attach_x("REUS", &found), EXCH_OK);
    EXPECT_EQ(found, made[10]);
}

TEST_F(ExchangeTest, MessagesArriveInOrderAndTheHeaderStaysWithTheCaller) {
    xcb* x = make("ORDR");
    // Receiving through a handle looked up by name shows that it leads to the same queue the
    // messages were sent to.
    xcb* attached = nullptr;
    ASSERT_EQ(attach_x("ORDR", &attached), EXCH_OK);
    fill(x);
    for (std::uintptr_t i = 0; i < kExchangeDepth; ++i) {
        ExchangeBuffer b;
        // A known pattern, so that any header byte written by request_x would show.
        std::memset(&b, 0xA5, sizeof b);
        ASSERT_EQ(request_x(attached, &b, 1, 0), EXCH_OK);
        EXPECT_EQ(b.message.word[0], i);
        EXPECT_EQ(b.message.word[3], ~i);
        for (u8 h : b.header) EXPECT_EQ(h, 0xA5);
    }
    ExchangeBuffer b{};
    EXPECT_EQ(request_x(x, &b, 1, 0), EXCH_EMPTY);
}

TEST_F(ExchangeTest, WaitingRequestTimesOutAfterItsTicks) {
    xcb* x = make("TIME");
    std::atomic<int> result{kPending};
    runInTask([&] {
        ExchangeBuffer b{};
        result = request_x(x, &b, 0, 60);
    });
    // runInTask has settled, so the task is already waiting when the ticks begin to count. The
    // request is still open after 59 and ends on the 60th.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(59));
    EXPECT_EQ(result.load(), kPending);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(result.load(), EXCH_TIMEOUT);
}

TEST_F(ExchangeTest, WaitingForeverReceivesWhatIsSentLaterUntouchedHeader) {
    xcb* x = make("WAIT");
    std::atomic<int> result{kPending};
    ExchangeBuffer received;
    std::memset(&received, 0x5A, sizeof received);
    runInTask([&] { result = request_x(x, &received, 0, 0); });
    // A tick count of 0 means no limit, so even 600 ticks must not end the wait.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(600));
    EXPECT_EQ(result.load(), kPending);
    auto b = message(42);
    ASSERT_EQ(send_x(x, &b), EXCH_OK);
    // Lets the woken task run; before this its result need not have been stored.
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(result.load(), EXCH_OK);
    EXPECT_EQ(received.message.word[0], 42u);
    for (u8 h : received.header) EXPECT_EQ(h, 0x5A);
}

// A sender to a full exchange waits for room: the receive that makes it wakes the sender, whose
// message then follows the others; an exchange that stays full answers FULL at the time-out.
TEST_F(ExchangeTest, AWaitingSendGoesOutWhenRoomIsMade) {
    xcb* x = make("ROOM");
    fill(x);
    std::atomic<int> sent{kPending};
    std::atomic<int> timed_out{kPending};
    runInTask([&] {
        auto b = message(99);
        sent = exchange::send_waiting(x, &b, 0);
    });
    runInTask([&] {
        auto b = message(98);
        timed_out = exchange::send_waiting(x, &b, 30);
    });
    // Reaches exactly the second sender's limit of 30, while the first, with limit 0, goes on
    // waiting.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(30));
    EXPECT_EQ(sent.load(), kPending);
    EXPECT_EQ(timed_out.load(), EXCH_FULL);
    ExchangeBuffer b{};
    // Takes message 0 and so makes the room the first sender is waiting for.
    ASSERT_EQ(request_x(x, &b, 1, 0), EXCH_OK);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(sent.load(), EXCH_OK);
    // The exchange held 0 to 3, so 1, 2 and 3 come before the late 99. The sender that timed out
    // has left no 98 among them.
    for (std::uintptr_t expected : {1u, 2u, 3u, 99u}) {
        ASSERT_EQ(request_x(x, &b, 1, 0), EXCH_OK);
        EXPECT_EQ(b.message.word[0], expected);
    }
}

TEST_F(ExchangeTest, DeleteWhileWaitingAnswersDeleted) {
    xcb* x = make("DELW");
    std::atomic<int> result{kPending};
    runInTask([&] {
        ExchangeBuffer b{};
        result = request_x(x, &b, 0, 0);
    });
    EXPECT_EQ(result.load(), kPending);
    delete_x(x);
    ASSERT_TRUE(kernel::clockSettle());
    // A request caught waiting gets its own code, unlike one made after the deletion, which gets
    // EXCH_ERROR.
    EXPECT_EQ(result.load(), EXCH_DELETED);
    xcb* found = nullptr;
    EXPECT_EQ(attach_x("DELW", &found), EXCH_NOT_FOUND);
}

TEST_F(ExchangeTest, WaitersAreServedInArrivalOrder) {
    xcb* x = make("FIFO");
    std::atomic<std::uintptr_t> got[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // Each spawn settles before the next, so the tasks queue up in the order 0, 1, 2. The
        // index is captured by value because it changes while the tasks are still waiting.
        runInTask([&, i] {
            ExchangeBuffer b{};
            if (request_x(x, &b, 0, 0) == EXCH_OK) got[i] = b.message.word[0];
        });
    }
    for (std::uintptr_t v : {11u, 12u, 13u}) {
        auto b = message(v);
        ASSERT_EQ(send_x(x, &b), EXCH_OK);
        ASSERT_TRUE(kernel::clockSettle());
    }
    EXPECT_EQ(got[0].load(), 11u);
    EXPECT_EQ(got[1].load(), 12u);
    EXPECT_EQ(got[2].load(), 13u);
}

TEST_F(ExchangeTest, LockIfFreeNeverWaitsForAHeldLock) {
    xcb* l = create_lock("AMAC");
    ASSERT_NE(l, nullptr);
    std::atomic<int> inTask{kPending};
    // The task ends without releasing, and the lock stays taken.
    runInTask([&] { inTask = lock(l); });
    EXPECT_EQ(inTask.load(), EXCH_OK);
    EXPECT_EQ(lock_if_free(l), 0) << "held by the task";
    // Released by a thread that did not take it: these plain locks do not check an owner, whereas
    // unlock_interface does.
    ASSERT_EQ(unlock(l), EXCH_OK);
    EXPECT_EQ(lock_if_free(l), 1);
    EXPECT_EQ(lock_if_free(l), 0) << "not recursive";
    EXPECT_EQ(unlock(l), EXCH_OK);
}

TEST_F(ExchangeTest, LockWaitsForTheHolder) {
    xcb* l = create_lock("MBML");
    ASSERT_EQ(lock(l), EXCH_OK);
    std::atomic<int> result{kPending};
    runInTask([&] { result = lock(l); });
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(100));
    EXPECT_EQ(result.load(), kPending);
    // Hands the lock to the waiting task, whose call then returns EXCH_OK.
    ASSERT_EQ(unlock(l), EXCH_OK);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(result.load(), EXCH_OK);
}

// These two locks occupy the two slots subtracted in the table size test above.
TEST_F(ExchangeTest, StartUpLocksExistAndAreFree) {
    xcb* q = nullptr;
    ASSERT_EQ(attach_x("QUEU", &q), EXCH_OK);
    EXPECT_EQ(q, g_queue_lock);
    ASSERT_EQ(attach_x("FACE", &q), EXCH_OK);
    EXPECT_EQ(q, g_interface_lock);
    EXPECT_EQ(lock_if_free(g_queue_lock), 1);
    EXPECT_EQ(unlock(g_queue_lock), EXCH_OK);
}

}  // namespace
