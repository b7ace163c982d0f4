/*
 * Messages are sent to the recording groups, and the raw records are read back from each group's
 * queue. The fixture builds the whole start-up queue set for every test and attaches one reader
 * per group before anything is sent, because a reader sees only messages written after it
 * attached. The queue handles are globals that outlive a test, so tear-down has to delete the
 * queues and clear the handles.
 */
#include "queues/group_message.h"

#include <cstring>

#include "queue_fixture.h"
#include "queues/queue_set.h"

namespace {

constexpr u32 kReader = 42;

// Creates the start-up queue set and attaches one reader to every group queue.
class GroupMessageTest : public QueueTest {
protected:
    void SetUp() override {
        // The base set-up comes first: it starts the clock and creates the locks before any queue
        // is made.
        QueueTest::SetUp();
        ASSERT_EQ(create_queues(), QUEUE_OK);
        for (auto& h : g_groupQ) ASSERT_EQ(task_attach_to_read_queue(&h, kReader), QUEUE_OK);
    }
    void TearDown() override {
        for (QueueHandle* h : allHandles()) {
            // Deletion goes through a fresh handle that holds only the name, so it does not depend
            // on the pointer a test left in the global one. While the queue is still in use,
            // attachments are dropped and the deletion is tried again.
            QueueHandle byName{h->name, nullptr};
            while (delete_queue(&byName, 1) == QUEUE_IN_USE) task_detach_queue(&byName, 0);
            // Attaching leaves a handle that already has a queue unwritten, so a stale pointer
            // would survive into the next test.
            h->queue = nullptr;
        }
        QueueTest::TearDown();
    }
    static std::vector<QueueHandle*> allHandles() {
        std::vector<QueueHandle*> all{&g_dreQ, &g_systemQ};
        for (auto& h : g_groupQ) all.push_back(&h);
        return all;
    }
    // Returns n characters plus a terminator. Counting up from 0x0100 gives both bytes of a
    // character a meaning, so swapped byte order or a shifted text shows.
    static std::vector<char16be> text(std::size_t n) {
        std::vector<char16be> t;
        for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<u16>(0x0100 + i));
        t.push_back(0);
        return t;
    }
};

TEST_F(GroupMessageTest, StartUpQueuesAreNamedSizedAndResolved) {
    for (QueueHandle* h : allHandles()) {
        // Looking the name up afresh shows that the stored pointer is the queue registered under
        // that name.
        QueueHandle byName{h->name, nullptr};
        EXPECT_NE(h->queue, nullptr) << h->name;
        EXPECT_EQ(extract_queue_id(&byName), h->queue) << h->name;
    }
    EXPECT_STREQ(g_groupQ[0].name, "GRPQ00");
    EXPECT_STREQ(g_groupQ[29].name, "GRPQ29");
    // DREQ takes a message its 12000-byte siblings cannot.
    ASSERT_EQ(task_attach_to_read_queue(&g_dreQ, 1), QUEUE_OK);
    ASSERT_EQ(task_attach_to_read_queue(&g_systemQ, 1), QUEUE_OK);
    const std::vector<u8> big(13000, 0x5A);
    EXPECT_EQ(write_q(g_dreQ.queue, big.data(), 13000, nullptr, 0, 300), QUEUE_OK);
    EXPECT_EQ(write_q(g_systemQ.queue, big.data(), 13000, nullptr, 0, 200), QUEUE_OVERFLOW);
}

TEST_F(GroupMessageTest, RecordIsBigEndianWithTagsTimeAndText) {
    const auto t = text(3);
    ASSERT_EQ(sendMessageToGroups(128, t.data(), 4), QUEUE_OK);
    std::vector<u8> rec;
    ASSERT_EQ(read(g_groupQ[4], kReader, rec), QUEUE_OK);
    // The category 128 fills bytes 0 to 3, the group number 4 bytes 12 to 15, and the text starts
    // at byte 16. Three characters and the terminator make 16 + 2 * 4 = 24 bytes.
    const std::vector<u8> expected = {0, 0, 0, 128, 0,    1,    0,    0,    0,    0,    0, 0,
                                      0, 0, 0, 4,   0x01, 0x00, 0x01, 0x01, 0x01, 0x02, 0, 0};
    EXPECT_EQ(rec, expected);  // time is the epoch: the clock has not been set
    EXPECT_EQ(rec.size(), group_msg::length(3));
    EXPECT_EQ(read(g_groupQ[3], kReader, rec), QUEUE_EMPTY);
}

TEST_F(GroupMessageTest, AllGroupsValueWritesEveryGroupQueue) {
    const auto t = text(5);
    ASSERT_EQ(sendMessageToGroups(32, t.data(), kAllGroups), QUEUE_OK);
    std::vector<u8> first, rec;
    // Group 0's record serves as the reference; the others must match it byte for byte.
    ASSERT_EQ(read(g_groupQ[0], kReader, first), QUEUE_OK);
    for (unsigned g = 1; g < kRecordingGroupCount; ++g) {
        ASSERT_EQ(read(g_groupQ[g], kReader, rec), QUEUE_OK) << g;
        EXPECT_EQ(rec, first);
    }
}

TEST_F(GroupMessageTest, GroupNumbersBeyondTheGroupsAreRefused) {
    const auto t = text(2);
    // Groups end at 29, so 30 is the first number refused.
    for (u8 group : {u8{30}, u8{31}, u8{200}, u8{254}}) {
        EXPECT_EQ(sendMessageToGroups(8, t.data(), group), QUEUE_NOT_FOUND);
        EXPECT_EQ(send_message_to_group_q(group, t.data()), QUEUE_NOT_FOUND);
    }
    // The value for all groups is accepted by sendMessageToGroups only; this function takes a
    // single group.
    EXPECT_EQ(send_message_to_group_q(kAllGroups, t.data()), QUEUE_NOT_FOUND);
    std::vector<u8> rec;
    for (auto& h : g_groupQ) EXPECT_EQ(read(h, kReader, rec), QUEUE_EMPTY);
}

TEST_F(GroupMessageTest, TextMessagesUseCategoryEightAndLongTextsAreCut) {
    const auto t = text(300);
    ASSERT_EQ(send_message_to_group_q(29, t.data()), QUEUE_OK);
    std::vector<u8> rec;
    ASSERT_EQ(read(g_groupQ[29], kReader, rec), QUEUE_OK);
    ASSERT_EQ(rec.size(), sizeof(GroupMessageRecord));
    EXPECT_EQ(load_be<u32>(rec.data()), kGroupMessageText);
    // Character k lies at byte 16 + 2 * k. Of the 300 characters, 0 to 202 are kept and position
    // 203 holds the terminator.
    EXPECT_EQ(load_be<u16>(rec.data() + 16 + 2 * 202), 0x0100 + 202);
    EXPECT_EQ(load_be<u16>(rec.data() + 16 + 2 * 203), 0);
}

TEST_F(GroupMessageTest, GroupWithoutQueueDropsTheRecord) {
    BroadcastQueue* kept = g_groupQ[7].queue;
    g_groupQ[7].queue = nullptr;
    const auto t = text(1);
    EXPECT_EQ(send_message_to_group_q(7, t.data()), QUEUE_OK);
    // The pointer is put back before reading, so that the check looks at the real queue and finds
    // it empty.
    g_groupQ[7].queue = kept;
    std::vector<u8> rec;
    EXPECT_EQ(read(g_groupQ[7], kReader, rec), QUEUE_EMPTY);
}

}  // namespace
