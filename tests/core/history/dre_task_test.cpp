// The recording task driven by synthetic engine messages: header sets by generation, groups
// that come and go, slicing, the history lock and the requests on "DREX".
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dre_task_fixture.h"
#include "dre_test_set.h"
#include "history/dre_task.h"
#include "kernel/clock.h"
#include "testsupport/fake_volume.h"
#include "testsupport/kernel_task.h"

using namespace historytest;

namespace {

std::vector<std::pair<u32, u32>> g_dreTaskAlarms;

class DreTaskTest : public DreTaskFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DreTaskFixture::SetUp());
        g_dreTaskAlarms.clear();
        a.reference = {{1, 0, 4}, {2, 0, 4}};
        b.group = 1;
        b.descriptor = "Dryer";
        b.reference = {{5, 0, 4}};
        makeTask(
            DreHistServices{[] { return 1704067200u; }, [](u32 n, u32 on) { g_dreTaskAlarms.emplace_back(n, on); }});
        ASSERT_TRUE(task->attach(&set, &queue, 4096, 30));
        EXPECT_FALSE(task->attach(&set, &queue, 4096, 30)) << "a second attach answers false";
        set.hist = a.hist();
        request(DRE_REQ_CREATE_MANAGER);
        ASSERT_NE(task->manager(), nullptr);
    }

    void request(u32 code, std::uintptr_t arg = 0) { task->request(ExchangeMessage{{code, arg, 0, 0}}); }
    void service() { request(DRE_REQ_FINAL_FLUSH); }
    // Files of a group, oldest first, as decoded record ids.
    std::vector<std::vector<u16>> groupFiles(u8 group) {
        std::vector<std::vector<u16>> out;
        DRE_GROUP_HIST_T* h = task->manager()->locateGroupHist(group);
        for (DRE_SLICE_T* s = h->first; s != nullptr; s = s->next) {
            const auto* n = volume->node(s->path.substr(std::string("/history/").size()));
            out.push_back(n != nullptr ? ids(Bytes(n->data.begin(), n->data.end())) : std::vector<u16>{});
        }
        return out;
    }

    DreTestSet a, b;
};

const std::vector<u16> kHead2{256, 258, 259, 260, 260, 274};
const std::vector<u16> kHead1{256, 258, 259, 260, 274};

std::vector<u16> plus(std::vector<u16> v, std::initializer_list<u16> more) {
    v.insert(v.end(), more);
    return v;
}

TEST_F(DreTaskTest, HeaderSetsByGeneration) {
    publish({&a});
    send(sampleMsg(set.generation, 0, a.start, {{1, 0, 4}, {2, 0, 4}}));
    send(sampleMsg(set.generation, 1, a.start, {{9, 0, 4}}));  // group 1 is not recorded: ignored
    service();
    EXPECT_EQ(groupFiles(0), (std::vector<std::vector<u16>>{plus(kHead2, {508})}));
    EXPECT_TRUE(groupFiles(1).empty());

    // The engine rebuilds the set (group 1 joins) while samples of the old generation wait: they
    // are dropped with one lost-data record; the unchanged group 0 continues its file.
    const u16 old = set.generation;
    publish({&a, &b});
    send(sampleMsg(old, 0, a.start + 8, {{1, 0, 4}, {2, 0, 4}}));
    send(sampleMsg(old, 0, a.start + 16, {{1, 0, 4}, {2, 0, 4}}));
    send(sampleMsg(set.generation, 0, a.start + 24, {{3, 0, 4}, {2, 0, 4}}));
    send(sampleMsg(set.generation, 1, b.start, {{5, 0, 4}}));
    service();
    const auto g0 = groupFiles(0);
    ASSERT_EQ(g0.size(), 1u);
    EXPECT_EQ(std::vector<u16>(g0[0].begin() + 6, g0[0].end()), (std::vector<u16>{508, 281, 272, 508}));
    EXPECT_EQ(groupFiles(1), (std::vector<std::vector<u16>>{plus(kHead1, {508})}));

    // Group 0 leaves the set: its file ends; a disabled group 1 ends its file too.
    b.status = 1;
    publish({&b});
    service();
    EXPECT_EQ(groupFiles(0)[0].back(), 257);
    EXPECT_EQ(groupFiles(1).back().back(), 257);
    EXPECT_EQ(task->manager()->locateGroupHist(0)->recording, 0);
    EXPECT_TRUE(std::find(g_dreTaskAlarms.begin(), g_dreTaskAlarms.end(), std::make_pair(13u, 0u)) !=
                g_dreTaskAlarms.end())
        << "a header set clears the archive file-lost alarms";
}

// A batch start queued behind a header set that the engine rebuilt once the batch ran: the start
// is not lost with the samples of its generation, and the header that already carries the batch
// does not make it a second one (no empty stop before it).
TEST_F(DreTaskTest, BatchStartQueuedBehindARebuiltHeaderSet) {
    struct Case {
        const char* name;
        bool fileOpen;  // a header set two generations back has begun the file
        f64 startAfterFile;
        std::vector<u16> expected;
    };
    const std::vector<u16> withBatch{256, 258, 259, 260, 260, 284, 274};
    for (const Case& c : {Case{"first header set never applied", false, -4, plus(withBatch, {281, 282, 281, 283})},
                          Case{"file of an older header set open", true, 4, plus(kHead2, {281, 282, 281, 283})}}) {
        TearDown();
        SetUp();
        set.batch[0].reset();
        publish({&a});
        if (c.fileOpen) {
            service();
            publish({&a});
        }
        const f64 start = a.start + c.startAfterFile;
        const Bytes started = batchStartMsg(set.generation, 0, start, "Ann", false, {{"Product", "Lot 7"}});
        send(started);
        send(sampleMsg(set.generation, 0, start, {{1, 0, 4}, {2, 0, 4}}));
        set.batch[0] =
            std::make_unique<DRE_BATCH_HDR_T>(DRE_BATCH_HDR_T{0, 0, Bytes(started.begin() + 8, started.end())});
        publish({&a});
        send(batchStopMsg(set.generation, 0, start + 16, "Ann"));
        service();
        const auto files = groupFiles(0);
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0], c.expected) << c.name;
        DRE_GROUP_HIST_T* h = task->manager()->locateGroupHist(0);
        const auto* n = volume->node(h->last->path.substr(std::string("/history/").size()));
        ASSERT_NE(n, nullptr);
        f64 fileStart = 0;
        for (const auto& r : records(Bytes(n->data.begin(), n->data.end()))) {
            if (r.id == 256) fileStart = std::get<history::UhhFileHeader>(r.body).start;
            if (r.id != UHH_REC_BATCH_START) continue;
            const auto& b = std::get<history::UhhBatchStart>(r.body);
            EXPECT_EQ(b.name, u"Ann") << c.name;
            EXPECT_EQ(b.fields.values, (std::vector<std::u16string>{u"Lot 7"})) << c.name;
            EXPECT_GE(b.time, 0) << c.name << ": never before the file's start";
            EXPECT_EQ(fileStart + b.time, std::max(start, fileStart)) << c.name;
        }
    }
}

TEST_F(DreTaskTest, StopEndsEveryFileAndTheNextSetStartsNewOnes) {
    publish({&a, &b});
    service();
    send(plainMsg(DRE_MSG_STOP, set.generation, 0, a.start + 40, kDreStopLength));
    service();
    EXPECT_EQ(groupFiles(0).back().back(), 257);
    EXPECT_EQ(groupFiles(1).back().back(), 257);
    publish({&a, &b});
    service();
    EXPECT_EQ(groupFiles(0).size(), 2u);
    EXPECT_EQ(groupFiles(0).back(), kHead2);
}

// When a file is sliced before its next record.
TEST_F(DreTaskTest, Slicing) {
    struct Case {
        const char* name;
        u32 maxFileSize;  // 0: the size of the new file + 10
        bool twoGroups;
        bool request;
        int slices;
    };
    for (const Case& c : {Case{"maximum size", 0, false, false, 1}, Case{"small file", 400000, false, false, 0},
                          Case{"quarter of two groups' history", 400000, true, false, 0},
                          Case{"slice request", 400000, false, true, 1}}) {
        TearDown();
        SetUp();
        if (c.twoGroups) {
            publish({&a, &b});
        } else {
            publish({&a});
        }
        service();
        const u32 fresh = task->manager()->locateGroupHist(0)->last->size;
        task->setSizeGuides(kDreDefaultMemSizeGuide, c.maxFileSize != 0 ? c.maxFileSize : fresh + 10, 5000);
        if (c.request) {
            ExchangeMessage m{
                {DRE_REQ_SLICE_AT, reinterpret_cast<std::uintptr_t>(task->manager()->locateGroupHist(0)), 0, 0}};
            const f64 at = a.start + 8;
            std::memcpy(&m.word[2], &at, sizeof at);
            task->request(m);
        }
        for (int k = 0; k < 4; ++k) send(sampleMsg(set.generation, 0, a.start + 8 * k, {{1.0 * k, 0, 4}, {2, 0, 4}}));
        service();
        EXPECT_EQ(groupFiles(0).size(), 1u + c.slices) << c.name;
        if (c.slices > 0) EXPECT_EQ(groupFiles(0).front().back(), 257) << c.name;
    }
}

TEST_F(DreTaskTest, HistoryLockHoldsTheQueueAndDefersDetach) {
    publish({&a});
    service();
    xcb* reply = nullptr;
    ASSERT_EQ(create_x("ARCH", &reply), EXCH_OK);
    request(DRE_REQ_LOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
    ExchangeBuffer got{};
    ASSERT_EQ(request_x(reply, &got, 1, 0), EXCH_OK);
    EXPECT_EQ(got.message.word[0], DRE_REQ_LOCK_HISTORY);
    EXPECT_EQ(got.message.word[1], reinterpret_cast<std::uintptr_t>(task->manager()->getHistory()));

    send(sampleMsg(set.generation, 0, a.start, {{1, 0, 4}, {2, 0, 4}}));
    auto* done = new DreDone;
    request(DRE_REQ_FINAL_FLUSH, reinterpret_cast<std::uintptr_t>(done));
    EXPECT_EQ(done->done.load(), 0) << "a final flush is not answered before it is made";
    EXPECT_EQ(groupFiles(0), (std::vector<std::vector<u16>>{kHead2})) << "nothing serviced while locked";
    request(DRE_REQ_DETACH);
    EXPECT_TRUE(task->isAttached()) << "detach waits for the unlock";

    request(DRE_REQ_UNLOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
    ASSERT_EQ(request_x(reply, &got, 1, 0), EXCH_OK);
    EXPECT_EQ(got.message.word[1], 0u);
    EXPECT_EQ(done->done.load(), 1) << "answered at the unlock, once the sample is in the file";
    done->release();
    EXPECT_FALSE(task->isAttached());
    EXPECT_EQ(groupFiles(0), (std::vector<std::vector<u16>>{plus(kHead2, {508, 257})}))
        << "the unlock services the queue, then detaches";
    delete_x(reply);
}

// A stop's final flush that meets the archiver's lock: the sample waiting in the queue is in the
// file when the flush is answered, also for a requester that has stopped waiting; a task that ends
// first frees its hold on the done byte without answering.
TEST_F(DreTaskTest, AFinalFlushDuringTheHistoryLockIsMadeAtTheUnlock) {
    publish({&a});
    send(sampleMsg(set.generation, 0, a.start, {{1, 0, 4}, {2, 0, 4}}));
    service();
    xcb* reply = nullptr;
    ASSERT_EQ(create_x("ARCH", &reply), EXCH_OK);
    ExchangeBuffer got{};
    request(DRE_REQ_LOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
    ASSERT_EQ(request_x(reply, &got, 1, 0), EXCH_OK);
    send(sampleMsg(set.generation, 0, a.start + 8, {{3, 0, 4}, {2, 0, 4}}));
    auto* waited = new DreDone;
    auto* abandoned = new DreDone;
    request(DRE_REQ_FINAL_FLUSH, reinterpret_cast<std::uintptr_t>(waited));
    request(DRE_REQ_FINAL_FLUSH, reinterpret_cast<std::uintptr_t>(abandoned));
    abandoned->release();  // its requester timed out
    EXPECT_EQ(waited->done.load(), 0);
    request(DRE_REQ_UNLOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
    ASSERT_EQ(request_x(reply, &got, 1, 0), EXCH_OK);
    EXPECT_EQ(waited->done.load(), 1);
    waited->release();
    const auto files = groupFiles(0);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::count(files[0].begin(), files[0].end(), 508), 2) << "both samples";
    EXPECT_EQ(files[0].back(), 508);

    request(DRE_REQ_LOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
    ASSERT_EQ(request_x(reply, &got, 1, 0), EXCH_OK);
    auto* pending = new DreDone;
    request(DRE_REQ_FINAL_FLUSH, reinterpret_cast<std::uintptr_t>(pending));
    task.reset();
    EXPECT_EQ(pending->done.load(), 0) << "never answered";
    pending->release();
    delete_x(reply);
}

// An archiver that locks the history before the recording's first header set (a start-up under
// load) gets no list, so it plans nothing without the files this run begins; the lock after it
// lists them.
TEST_F(DreTaskTest, TheHistoryIsListedOnlyOnceTheFirstHeaderSetIsApplied) {
    xcb* reply = nullptr;
    ASSERT_EQ(create_x("ARCH", &reply), EXCH_OK);
    const auto lockAndUnlock = [&] {
        ExchangeBuffer got{};
        request(DRE_REQ_LOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
        EXPECT_EQ(request_x(reply, &got, 1, 0), EXCH_OK);
        ExchangeBuffer unlocked{};
        request(DRE_REQ_UNLOCK_HISTORY, reinterpret_cast<std::uintptr_t>(reply));
        EXPECT_EQ(request_x(reply, &unlocked, 1, 0), EXCH_OK);
        return got.message.word[1];
    };
    ASSERT_NE(task->manager(), nullptr);
    EXPECT_EQ(lockAndUnlock(), 0u) << "no header set yet";
    publish({&a});
    // The list is read only after the lock's service applied the header set.
    const std::uintptr_t listed = lockAndUnlock();
    EXPECT_EQ(listed, reinterpret_cast<std::uintptr_t>(task->manager()->getHistory()))
        << "the lock's own service applied it";
    EXPECT_EQ(task->manager()->locateGroupHist(0)->last->active, 1) << "with the new file listed";
    delete_x(reply);
}

// The task itself: it services the queue on its own time-out, and request 3 through "DREX"
// answers once everything is in the files.
TEST_F(DreTaskTest, TheTaskAnswersThroughItsExchange) {
    OSTask runner(task_table::kRecording, task.get());
    runner.start();
    publish({&a});
    send(sampleMsg(set.generation, 0, a.start, {{1, 0, 4}, {2, 0, 4}}));
    bool done = false;
    ASSERT_TRUE(testsupport::runInTask([&] {
        xcb* drex = nullptr;
        attach_x("DREX", &drex);
        done = dreRequestAndWait(drex, DRE_REQ_FINAL_FLUSH, 600);
    }));
    EXPECT_TRUE(done);
    EXPECT_EQ(groupFiles(0), (std::vector<std::vector<u16>>{plus(kHead2, {508})}));
    ASSERT_TRUE(testsupport::runInTask([&] {
        ExchangeBuffer r{};
        r.message.word[0] = DRE_REQ_KILL;
        xcb* drex = nullptr;
        attach_x("DREX", &drex);
        send_x(drex, &r);
        for (int k = 0; k < 600 && runner.completed() == 0; ++k) taskDelay(1);
    }));
    EXPECT_EQ(runner.completed(), 1);
    EXPECT_EQ(task->manager(), nullptr) << "kill forgets the history manager";
    EXPECT_FALSE(task->isAttached());
}

// The archiver holds a slice while it copies it; unmarking may clear the marks it took off the file.
TEST_F(DreTaskTest, ArchiveSliceMarks) {
    publish({&a});
    send(sampleMsg(set.generation, 0, a.start, {{1, 0, 4}, {2, 0, 4}}));
    service();
    DRE_SLICE_T* s = task->manager()->locateGroupHist(0)->last;
    ASSERT_NE(s, nullptr);
    s->attributes = kDreAttrUsb | kDreAttrFtp;
    const auto slice = reinterpret_cast<std::uintptr_t>(s);
    task->request(ExchangeMessage{{DRE_REQ_LOCK_SLICE, slice, 0, 0}});
    EXPECT_EQ(s->archiveLock, 1);
    task->request(ExchangeMessage{{DRE_REQ_UNLOCK_SLICE, slice, 0, 0}});
    EXPECT_EQ(s->archiveLock, 0);
    EXPECT_EQ(s->attributes, kDreAttrUsb | kDreAttrFtp) << "a plain unmark keeps the marks";
    task->request(ExchangeMessage{{DRE_REQ_LOCK_SLICE, slice, 0, 0}});
    task->request(ExchangeMessage{{DRE_REQ_UNLOCK_SLICE, slice, kDreAttrUsb, 0}});
    EXPECT_EQ(s->archiveLock, 0);
    EXPECT_EQ(s->attributes, kDreAttrFtp);
}

}  // namespace
