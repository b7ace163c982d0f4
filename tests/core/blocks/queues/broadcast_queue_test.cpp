#include <atomic>
#include <random>
#include <thread>

#include "queue_fixture.h"

namespace {

TEST_F(QueueTest, WithoutReadersEveryWriteIsAccepted) {
    QueueHandle& h = make("FREE", 100, 2);
    ASSERT_EQ(task_attach_to_write_queue(&h, 5), QUEUE_OK);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(write(h, bytes(60, static_cast<u8>(i))), QUEUE_OK);
    task_detach_queue(&h, 5);
}

TEST_F(QueueTest, FullQueueTurnsToEmptyMessagesThenRefuses) {
    QueueHandle& h = make("FULL", 100, 2);  // capacity 101: 100 bytes free for a fresh reader
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    std::vector<int> answers;
    for (int i = 0; i < 11; ++i) answers.push_back(write(h, bytes(20, static_cast<u8>(i))));
    // 4 x 22 bytes fit (12 left); then 2-byte empty messages take 10, 8 .. 2 down to 0.
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0, 44, 44, 44, 44, 44, 44, 41}));

    std::vector<u8> msg;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
        EXPECT_EQ(msg, bytes(20, static_cast<u8>(i)));
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
        EXPECT_TRUE(msg.empty());
    }
    EXPECT_EQ(read(h, 1, msg), QUEUE_EMPTY);
}

TEST_F(QueueTest, HeadroomDecidesTheLastFit) {
    QueueHandle& h = make("HEAD", 100, 2);
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    EXPECT_EQ(write(h, bytes(97, 1)), QUEUE_OVERFLOW);  // 99 bytes would leave 1 < headroom
    std::vector<u8> msg;
    ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(write(h, bytes(96, 1)), QUEUE_OK);  // leaves exactly the headroom
}

TEST_F(QueueTest, OverflowMessageReplacesWhatDoesNotFit) {
    QueueHandle& h = make("OVFL", 50, 0);
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    const auto big = bytes(60, 3);
    const auto note = bytes(5, 200);
    EXPECT_EQ(write_q(h.queue, big.data(), 60, note.data(), 5, 9), QUEUE_OVERFLOW);
    EXPECT_EQ(write_q(h.queue, big.data(), 60, nullptr, 5, 9), QUEUE_FULL);  // no overflow bytes given
    EXPECT_EQ(write_q(h.queue, nullptr, 8, nullptr, 0, 9), QUEUE_OK);        // no data: nothing written
    std::vector<u8> msg;
    ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
    EXPECT_EQ(msg, note);
    EXPECT_EQ(read(h, 1, msg), QUEUE_EMPTY);
}

TEST_F(QueueTest, LateReaderSeesOnlyLaterMessages) {
    QueueHandle& h = make("LATE", 200, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(write(h, bytes(10, static_cast<u8>(i))), QUEUE_OK);
    ASSERT_EQ(attachReader(h, 7), QUEUE_OK);
    std::vector<u8> msg;
    EXPECT_EQ(read(h, 7, msg), QUEUE_EMPTY);
    EXPECT_EQ(write(h, bytes(10, 3)), QUEUE_OK);
    ASSERT_EQ(read(h, 7, msg), QUEUE_OK);
    EXPECT_EQ(msg, bytes(10, 3));
    EXPECT_EQ(read(h, 8, msg), QUEUE_EMPTY);  // an id that never attached
}

TEST_F(QueueTest, ShortBufferTruncatesAndSaysSo) {
    QueueHandle& h = make("TRNC", 200, 2);
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    write(h, bytes(10, 1));
    write(h, bytes(3, 50));
    u8 buffer[4] = {};
    u16 got = 0;
    EXPECT_EQ(read_q(h.queue, buffer, sizeof buffer, &got, 1), QUEUE_TRUNCATED);
    EXPECT_EQ(got, 4);
    const auto whole = bytes(10, 1);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + 4), std::vector<u8>(whole.begin(), whole.begin() + 4));
    EXPECT_EQ(read_q(h.queue, buffer, sizeof buffer, &got, 1), QUEUE_OK);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + 3), bytes(3, 50));
}

TEST_F(QueueTest, LengthSplitAcrossTheEndOfTheRing) {
    QueueHandle& h = make("WRAP", 100, 0);  // capacity 101
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    std::vector<u8> msg;
    // Two messages of 50 bytes each bring the write position to 100, the ring's last byte.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(write(h, bytes(48, static_cast<u8>(i))), QUEUE_OK);
        ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
    }
    ASSERT_EQ(write(h, bytes(30, 77)), QUEUE_OK);  // length at bytes 100 and 0
    ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
    EXPECT_EQ(msg, bytes(30, 77));
}

TEST_F(QueueTest, RandomTrafficKeepsEveryMessageWholeAcrossWraps) {
    QueueHandle& h = make("RAND", 257, 2);
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    ASSERT_EQ(attachReader(h, 2), QUEUE_OK);
    std::mt19937 rng(12345);
    std::deque<std::vector<u8>> pending1, pending2;
    std::vector<u8> msg;
    for (int step = 0; step < 3000; ++step) {
        if (rng() % 3 != 0) {
            const auto m = bytes(rng() % 90, static_cast<u8>(step));
            const int rc = write(h, m);
            if (rc == QUEUE_OK) {
                pending1.push_back(m);
                pending2.push_back(m);
            } else if (rc == QUEUE_OVERFLOW) {
                pending1.emplace_back();
                pending2.emplace_back();
            }
        }
        if (rng() % 2 == 0 && !pending1.empty()) {
            ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
            ASSERT_EQ(msg, pending1.front());
            pending1.pop_front();
        }
        if (rng() % 4 == 0 && !pending2.empty()) {
            ASSERT_EQ(read(h, 2, msg), QUEUE_OK);
            ASSERT_EQ(msg, pending2.front());
            pending2.pop_front();
        }
    }
}

TEST_F(QueueTest, SizeIsLimitedTo200000) {
    ::testing::internal::CaptureStdout();
    QueueHandle& h = make("HUGE", 300000, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QUEUE : Queue size has been limited\n");
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    const auto m = bytes(65535, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(write(h, m), QUEUE_OK);
    EXPECT_EQ(write(h, m), QUEUE_OVERFLOW);  // 3 x 65537 bytes leave 3389 of 200000
}

TEST_F(QueueTest, StalledReaderHoldsTheWriterUntilItDetaches) {
    QueueHandle& h = make("STAL", 40, 2);
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    ASSERT_EQ(attachReader(h, 2), QUEUE_OK);
    std::vector<u8> msg;
    int rc = QUEUE_OK;
    for (int i = 0; i < 30 && rc != QUEUE_FULL; ++i) {
        rc = write(h, bytes(8, 1));
        read(h, 1, msg);  // reader 1 keeps up, reader 2 never reads
    }
    EXPECT_EQ(rc, QUEUE_FULL);
    EXPECT_EQ(task_detach_queue(&h, 99), QUEUE_OK);  // never attached: changes nothing
    EXPECT_EQ(write(h, bytes(8, 1)), QUEUE_FULL);
    EXPECT_EQ(task_detach_queue(&h, 2), QUEUE_OK);
    EXPECT_EQ(write(h, bytes(8, 2)), QUEUE_OK);
}

TEST_F(QueueTest, UnknownQueuesAndDeletion) {
    QueueHandle missing{"NOPE", reinterpret_cast<BroadcastQueue*>(0x1)};
    EXPECT_EQ(task_attach_to_read_queue(&missing, 1), QUEUE_NOT_FOUND);
    EXPECT_EQ(missing.queue, nullptr);
    EXPECT_EQ(task_attach_to_write_queue(&missing, 1), QUEUE_NOT_FOUND);
    EXPECT_EQ(task_detach_queue(&missing, 1), QUEUE_NOT_FOUND);
    EXPECT_EQ(delete_queue(&missing, 1), QUEUE_NOT_FOUND);
    u16 got = 0;
    EXPECT_EQ(read_q(nullptr, nullptr, 0, &got, 1), QUEUE_NOT_FOUND);
    EXPECT_EQ(write_q(nullptr, nullptr, 0, nullptr, 0, 1), QUEUE_NOT_FOUND);

    QueueHandle h{"GONE", nullptr};
    ASSERT_EQ(create_queue(64, &h, 0, 1), QUEUE_OK);
    EXPECT_EQ(h.queue, nullptr);  // creation does not resolve
    ASSERT_EQ(task_attach_to_read_queue(&h, 3), QUEUE_OK);
    EXPECT_EQ(extract_queue_id(&h), h.queue);
    EXPECT_EQ(delete_queue(&h, 1), QUEUE_IN_USE);
    ASSERT_EQ(task_detach_queue(&h, 3), QUEUE_OK);
    EXPECT_EQ(delete_queue(&h, 1), QUEUE_OK);
    EXPECT_EQ(h.queue, nullptr);
    QueueHandle again{"GONE", nullptr};
    EXPECT_EQ(extract_queue_id(&again), nullptr);
}

// The high-water mark follows the slowest reader's backlog across wraps and an overflow, keeps its
// peak while readers catch up, and a restart starts it from what waits then.
TEST_F(QueueTest, PeakFillIsTheSlowestReadersLargestBacklog) {
    QueueHandle& h = make("PEAK", 100, 0);
    EXPECT_EQ(queue_peak_fill(h.queue, false), 0u);
    write(h, bytes(10, 1));
    EXPECT_EQ(queue_peak_fill(h.queue, false), 0u) << "no reader: nothing waits";
    ASSERT_EQ(attachReader(h, 1), QUEUE_OK);
    ASSERT_EQ(attachReader(h, 2), QUEUE_OK);
    std::vector<u8> msg;
    // Reader 1 keeps up, reader 2 falls three messages behind, round the end of the ring twice.
    const u32 most = 3 * 22;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(write(h, bytes(20, static_cast<u8>(i))), QUEUE_OK);
        ASSERT_EQ(read(h, 1, msg), QUEUE_OK);
        if (i >= 2) ASSERT_EQ(read(h, 2, msg), QUEUE_OK);
    }
    EXPECT_EQ(queue_peak_fill(h.queue, false), most);
    while (read(h, 2, msg) == QUEUE_OK) {
    }
    EXPECT_EQ(queue_peak_fill(h.queue, false), most) << "kept while the reader catches up";
    // Reader 1 leaves; reader 2 alone fills the ring to its end with an overflow message.
    task_detach_queue(&h, 1);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(write(h, bytes(20, 9)), QUEUE_OK);
    EXPECT_EQ(write(h, bytes(20, 9)), QUEUE_OVERFLOW);
    EXPECT_EQ(queue_peak_fill(h.queue, true), 4 * 22u + 2) << "the overflow message counts";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(read(h, 2, msg), QUEUE_OK);
    EXPECT_EQ(queue_peak_fill(h.queue, true), 4 * 22u + 2) << "a restart begins at what waited then";
    EXPECT_EQ(queue_peak_fill(h.queue, false), 22u + 2);
    EXPECT_EQ(queue_peak_fill(nullptr, true), 0u);
}

TEST_F(QueueTest, NamesCompareOnTheirFirstEightCharacters) {
    QueueHandle& h = make("LONGNAME", 64, 0);
    QueueHandle longer{"LONGNAMEXYZ", nullptr};
    QueueHandle shorter{"LONGNAM", nullptr};
    EXPECT_EQ(task_attach_to_write_queue(&longer, 4), QUEUE_OK);
    EXPECT_EQ(longer.queue, extract_queue_id(&h));
    EXPECT_EQ(extract_queue_id(&shorter), nullptr);
    task_detach_queue(&longer, 4);
}

// A handle resolved when its queue is made is read without the lock by the tasks that use it (a
// group's queue by the recorder, the web and the archiver), while others still attach to it: an
// attachment must leave a handle that already names its queue unwritten. The race shows under
// ThreadSanitizer (tools/tsan.sh).
TEST_F(QueueTest, AttachingLeavesAResolvedHandleUnwritten) {
    QueueHandle& h = make("RSLV", 100, 2);
    BroadcastQueue* const resolved = h.queue;
    std::atomic<bool> stop{false};
    std::atomic<int> changed{0};
    std::thread user([&] {
        while (!stop.load()) changed += h.queue != resolved ? 1 : 0;
    });
    for (u32 id = 2; id < 100; ++id) ASSERT_EQ(task_attach_to_write_queue(&h, id), QUEUE_OK);
    ASSERT_EQ(attachReader(h, 100), QUEUE_OK);
    stop = true;
    user.join();
    EXPECT_EQ(changed.load(), 0);
}

}  // namespace
