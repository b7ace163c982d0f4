#pragma once
// The recording task on the fake /history, fed on "DREQ" as the engine feeds it: the queue, the
// header lock, the header set and the task. A fixture makes and attaches its task in its own SetUp
// after this one's.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "dre_test_set.h"
#include "fake_history_fixture.h"
#include "history/dre_task.h"

namespace historytest {

class DreTaskFixture : public FakeHistoryTest {
protected:
    static constexpr u32 kWriter = 302;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeHistoryTest::SetUp());
        ASSERT_EQ(create_queue(0x20000, &queue, 0, 300), QUEUE_OK);
        ASSERT_EQ(task_attach_to_write_queue(&queue, kWriter), QUEUE_OK);
        headerLock = create_lock("DREH");
    }
    void TearDown() override {
        task.reset();
        task_detach_queue(&queue, kWriter);
        delete_queue(&queue, 300);
        delete_x(headerLock);
        FakeHistoryTest::TearDown();
    }

    // The task on /history with its services, not yet attached to the queue.
    void makeTask(DreHistServices services) {
        task = std::make_unique<DreTask>("/history", kDreDefaultMemSizeGuide, 400000, 5000, std::move(services));
    }
    void send(const Bytes& m) { ASSERT_EQ(dreWriteMessage(queue.queue, m, kWriter), QUEUE_OK); }
    // A new header set with the groups given, as the engine builds it.
    void publish(std::initializer_list<const DreTestSet*> groups) {
        for (auto& s : set.segments) s.reset();
        for (auto& p : set.points) p.reset();
        std::fill(set.groupPoints.begin(), set.groupPoints.end(), 0);
        for (const DreTestSet* g : groups) g->fill(set);
        ++set.generation;
        send(plainMsg(DRE_MSG_SYNC, set.generation, 0, 0, kDreSyncLength));
    }

    QueueHandle queue{"DREQ", nullptr};
    xcb* headerLock = nullptr;
    DRE_INST_HDR_T set;
    std::unique_ptr<DreTask> task;
};

}  // namespace historytest
