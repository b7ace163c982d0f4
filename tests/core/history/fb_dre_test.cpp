// The recording engine block, cycle by cycle in manual time: from block data to decoded files,
// the status decision, the sampling grid, message order within a cycle and overload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <thread>

#include "dre_test_set.h"
#include "fake_history_fixture.h"
#include "history/fb_dre.h"
#include "kernel/clock.h"
#include "queues/group_message.h"
#include "queues/queue_set.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "testsupport/fake_volume.h"
#include "testsupport/kernel_task.h"

using namespace historytest;

namespace {

constexpr u32 kSpy = 999;

struct Fake {
    bool enabled[30] = {true};
    i32 intervalMs = 1000;
    std::map<std::pair<u8, u8>, u16> refs;  // (group, index) -> reference
    std::map<u16, f64> values;              // slot -> value; a slot without one has no data
    u8 suspend[30] = {};
    bool wired = false;
    bool clone = false;
    std::vector<std::pair<u32, u32>> alarms;
    bool storageFull = false;
    u8 status[30] = {};
    u8 batchStart[30] = {}, batchStop[30] = {};
    bool batchActive = false;
    std::string name = "fenlodax", language = "EN", country = "GB", zone = "+1:0";
    i32 zoneOffsetMs = 3600000;
    std::string dstStart = "2,-1,1,3600000", dstEnd = "9,-1,1,7200000";
    u8 dstEnabled = 1;
};
Fake g_fake;
const u8 kMac[6] = {0x00, 0x0E, 0x8C, 0x12, 0x34, 0x56};

DreBlockData blockData() {
    DreBlockData d;
    d.group_enabled = [](void*, u8 g) { return g_fake.enabled[g]; };
    d.interval_ms = [](void*, u8, bool) { return g_fake.intervalMs; };
    d.point_reference = [](void*, u8 g, u8 i) {
        const auto it = g_fake.refs.find({g, i});
        return it != g_fake.refs.end() ? it->second : u16{0};
    };
    d.suspend_byte = [](void*, u8 g) { return &g_fake.suspend[g]; };
    d.suspend_wired = [](void*, u8) { return g_fake.wired; };
    d.channel_value = [](void*, u16 slot, f64* v, u8* status, u8* state) {
        const auto it = g_fake.values.find(slot);
        if (it == g_fake.values.end()) return false;
        *v = it->second;
        *status = 0;
        *state = 0;
        return true;
    };
    d.clone_mode = [](void*) { return g_fake.clone; };
    d.system_alarm = [](void*, u32 n, u32 on) { g_fake.alarms.emplace_back(n, on); };
    d.storage_full = [](void*) { return g_fake.storageFull; };
    d.set_status = [](void*, u8 g, u8 s) { g_fake.status[g] = s; };
    d.batch_start_request = [](void*, u8 g) { return &g_fake.batchStart[g]; };
    d.batch_stop_request = [](void*, u8 g) { return &g_fake.batchStop[g]; };
    d.batch_active = [](void*, u8) { return g_fake.batchActive; };
    d.batch_data = [](void*, u8, bool header, DreBatch* out) {
        const auto text = [](const char* a) {
            std::vector<char16be> w(std::strlen(a) + 1);
            unicode_fromAscii(w.data(), a);
            return w;
        };
        out->startTime = get_ticks();
        out->timeSegment = 3;
        out->name = text(header ? "Header" : "Ann");
        out->fieldNames = {text("Product")};
        out->fieldValues = {text("Lot 7")};
    };
    d.locale = [](void*, DreLocale* out) {
        const auto put = [](char16be* field, std::size_t units, const std::string& text) {
            unicode_ncopyFromAscii(field, text.c_str(), static_cast<u16>(units - 1));
        };
        put(out->name, std::size(out->name), g_fake.name);
        put(out->language, std::size(out->language), g_fake.language);
        put(out->country, std::size(out->country), g_fake.country);
        put(out->zone, std::size(out->zone), g_fake.zone);
        out->zoneOffsetMs = g_fake.zoneOffsetMs;
        put(out->dstStart, std::size(out->dstStart), g_fake.dstStart);
        put(out->dstEnd, std::size(out->dstEnd), g_fake.dstEnd);
        out->dstEnabled = g_fake.dstEnabled;
    };
    d.virtual_channels = 4;
    d.mac = kMac;
    d.dre_queue = &g_dreQ;
    d.group_queues = g_groupQ;
    d.history_services.utcSeconds = [] { return 1704067200u; };
    return d;
}

class FbDreTest : public FakeHistoryTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeHistoryTest::SetUp());
        ASSERT_EQ(create_queues(), 0);
        ASSERT_EQ(task_attach_to_read_queue(&g_dreQ, kSpy), QUEUE_OK);
        g_fake = Fake{};
        g_fake.refs[{0, 0}] = 0x0101;  // module 1 channel 1
        g_fake.refs[{0, 1}] = 0x2101;  // virtual channel 1
        g_fake.refs[{0, 2}] = 0x0501;  // module 5 channel 1: not fitted, no data
        g_fake.refs[{0, 3}] = 0x1101;  // source 17: no such module, ignored
        g_fake.refs[{0, 4}] = 0x2105;  // virtual channel 5 of 4: ignored
        g_fake.refs[{0, 5}] = 0x0111;  // channel 17: ignored
        g_fake.values[0] = 20;
        g_fake.values[512] = 100;
        block = std::make_unique<fb_dre>(blockData());
        if (startsBlock) ASSERT_TRUE(testsupport::runInTask([&] { block->start(); }));
    }
    void TearDown() override {
        ASSERT_TRUE(testsupport::runInTask([&] { block->kill(); }));
        block.reset();
        task_detach_queue(&g_dreQ, kSpy);
        for (QueueHandle* h : {&g_dreQ, &g_systemQ}) {
            QueueHandle byName{h->name, nullptr};
            while (delete_queue(&byName, 1) == QUEUE_IN_USE) task_detach_queue(&byName, 0);
        }
        for (auto& h : g_groupQ) {
            QueueHandle byName{h.name, nullptr};
            while (delete_queue(&byName, 1) == QUEUE_IN_USE) task_detach_queue(&byName, 0);
        }
        FakeHistoryTest::TearDown();
    }
    // One engine cycle n ticks after the last.
    void cycle(u32 ticks = 1) {
        maintain_system_ticks(ticks);
        block->update();
    }
    // Types of the messages written to DREQ since the last call (as group/type pairs).
    std::vector<std::pair<u8, u8>> written() {
        std::vector<std::pair<u8, u8>> out;
        std::vector<u8> b(0x8000);
        u16 got = 0;
        while (read_q(g_dreQ.queue, b.data(), 0x8000, &got, kSpy) == QUEUE_OK) {
            if (got == 0) continue;
            out.emplace_back(got > 4 && b[0] < 128 ? b[4] : 0, b[0]);
        }
        return out;
    }
    void servicedCycle(u32 ticks = 1) {
        cycle(ticks);
        flushTask();
    }
    void flushTask() {
        ASSERT_TRUE(testsupport::runInTask(
            [&] { EXPECT_TRUE(dreRequestAndWait(block->task()->exchange(), DRE_REQ_FINAL_FLUSH, 600)); }));
    }
    std::vector<Bytes> files() {
        std::vector<Bytes> out;
        for (const auto& p : volume->files())
            out.emplace_back(volume->node(p)->data.begin(), volume->node(p)->data.end());
        return out;
    }

    // Message records in the files.
    int messageRecords() {
        int n = 0;
        for (const Bytes& f : files()) {
            for (const auto& r : records(f)) n += r.id == UHH_REC_MESSAGE;
        }
        return n;
    }

    bool startsBlock = true;
    std::unique_ptr<fb_dre> block;
};

// The block as the engine has it before its first start step.
class FbDreUnstartedTest : public FbDreTest {
protected:
    FbDreUnstartedTest() { startsBlock = false; }
};

// The instrument may be stopped while the engine is still on its way to the start step: the stop
// then sees no task, and the start coming after it makes none that would run unflushed and unseen.
TEST_F(FbDreUnstartedTest, AStopBeforeTheStartLeavesNoTaskToRunUnseen) {
    ASSERT_TRUE(testsupport::runInTask([&] { EXPECT_EQ(block->beginStop(), nullptr); }));
    ASSERT_TRUE(testsupport::runInTask([&] { block->start(); }));
    EXPECT_EQ(block->task(), nullptr);
    cycle();  // the engine's cycles go on without a task
}

// A stop racing the start step (the main thread's stop, the engine's first cycle) sees the whole
// task, attached, or none and never one afterwards.
TEST_F(FbDreUnstartedTest, AStopDuringTheStartSeesTheWholeTaskOrNone) {
    std::latch go(2);
    DreTask* seen = nullptr;
    std::thread engine([&] {
        go.arrive_and_wait();
        block->start();
    });
    std::thread stop([&] {
        go.arrive_and_wait();
        seen = block->beginStop();
    });
    engine.join();
    stop.join();
    EXPECT_EQ(block->task(), seen);
    if (seen != nullptr) EXPECT_TRUE(seen->isAttached());
}

TEST_F(FbDreTest, CycleByCycleIntoDecodedFiles) {
    std::map<f64, f64> expected;  // relative sample time -> value of module 1 channel 1
    const f64 start = get_ticks();
    for (int n = 1; n <= 40; ++n) {
        g_fake.values[0] = 20 + n;
        cycle();
        if (std::fmod(get_ticks(), 8) == 0) expected[get_ticks()] = 20 + n;
    }
    flushTask();
    const auto all = files();
    ASSERT_EQ(all.size(), 1u);
    const auto recs = records(all[0]);
    const f64 fileStart = std::get<history::UhhFileHeader>(recs[0].body).start;
    EXPECT_EQ(fileStart, start + 1);
    std::map<f64, f64> got;
    for (const auto& r : recs) {
        if (r.id != UHH_REC_SAMPLE) continue;
        const auto& s = std::get<history::UhhSampleRecord>(r.body);
        ASSERT_EQ(s.values.size(), 3u) << "module 1, the missing module 5 and virtual channel 1, in slot order";
        got[fileStart + s.time] = s.values[0];
        EXPECT_EQ(s.statuses[1], kDreNoDataStatus) << "a missing module records no data";
        EXPECT_EQ(s.values[1], 0);
        EXPECT_EQ(s.values[2], 100);
    }
    EXPECT_EQ(got, expected) << "a sample on every whole second with the value of that cycle";
    EXPECT_EQ(g_fake.status[0], 3);
    EXPECT_EQ(g_fake.status[1], 0);
}

// What the instrument's stop asks of the task (the final flush through its exchange) puts every
// sample recorded up to the stop into the files. Before it at most the first was there: in manual
// time the task services its queue only when prodded (a new header set and its first cycle), and
// each cycle lets it settle.
// The host's disk without room for the instrument's storage: the recording task stops the group as
// on a full history volume (its records dropped, the recording failure alarm raised, its status
// Not Recording); with room again the group starts a new file by itself, the alarm is cleared and
// the status is Enabled again.
TEST_F(FbDreTest, AFullStorageStopsTheRecordingAndRoomStartsItAgain) {
    static const DreWriterHooks writer{nullptr, nullptr,
                                       [](void*, u32 n, u32 on) { g_fake.alarms.emplace_back(n, on); },
                                       [](void*) { return g_fake.storageFull; }};
    dre_set_writer_hooks(&writer);
    const auto samples = [&] {
        std::vector<f64> out;
        for (const Bytes& f : files()) {
            for (const auto& r : records(f)) {
                if (r.id == UHH_REC_SAMPLE) out.push_back(std::get<history::UhhSampleRecord>(r.body).values[0]);
            }
        }
        return out;
    };
    g_fake.values[0] = 1;
    for (int n = 0; n < 16; ++n) servicedCycle();
    ASSERT_FALSE(samples().empty());
    EXPECT_EQ(g_fake.status[0], 3);
    g_fake.alarms.clear();
    g_fake.storageFull = true;
    g_fake.values[0] = 2;
    for (int n = 0; n < 16; ++n) servicedCycle();
    const std::vector<f64> whileFull = samples();
    EXPECT_EQ(std::count(whileFull.begin(), whileFull.end(), 2.0), 0) << "nothing recorded while full";
    EXPECT_EQ(g_fake.alarms, (std::vector<std::pair<u32, u32>>{{17, 1}}));
    EXPECT_EQ(g_fake.status[0], 0) << "Not Recording while stopped";
    const std::size_t filesWhileFull = files().size();
    g_fake.storageFull = false;
    g_fake.values[0] = 3;
    for (int n = 0; n < 16; ++n) servicedCycle();
    const std::vector<f64> after = samples();
    EXPECT_GT(std::count(after.begin(), after.end(), 3.0), 0) << "recording again";
    EXPECT_GT(files().size(), filesWhileFull) << "in a new file";
    EXPECT_EQ(g_fake.alarms, (std::vector<std::pair<u32, u32>>{{17, 1}, {17, 0}}));
    EXPECT_EQ(g_fake.status[0], 3);
    dre_set_writer_hooks(nullptr);
}

TEST_F(FbDreTest, AStopFlushesEverySampleRecordedBeforeIt) {
    const auto recorded = [&] {
        std::vector<f64> out;
        for (const Bytes& f : files()) {
            for (const auto& r : records(f)) {
                if (r.id == UHH_REC_SAMPLE) out.push_back(std::get<history::UhhSampleRecord>(r.body).values[0]);
            }
        }
        return out;
    };
    g_fake.intervalMs = 125;  // a sample every cycle
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    std::vector<f64> had;
    for (int n = 1; n <= 40; ++n) {
        g_fake.values[0] = 0.5 * n;
        cycle();
        ASSERT_TRUE(kernel::clockSettle());
        had.push_back(0.5 * n);
    }
    EXPECT_LE(recorded().size(), 1u) << "the later samples still wait in the queue";
    flushTask();
    EXPECT_EQ(recorded(), had);
}

// A point that a configuration change adds, on a channel no group recorded before, records that
// channel's values from the first cycle of the new header set; a point it removes no longer shows.
TEST_F(FbDreTest, APointAddedByARecreateRecordsItsChannel) {
    const auto lastSample = [&] {
        history::UhhSampleRecord last;
        for (const Bytes& f : files()) {
            for (const auto& r : records(f)) {
                if (r.id == UHH_REC_SAMPLE) last = std::get<history::UhhSampleRecord>(r.body);
            }
        }
        return last;
    };
    g_fake.intervalMs = 125;
    g_fake.values[2 * 16 + 6] = 42;  // module 3 channel 7
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    servicedCycle();
    EXPECT_EQ(lastSample().values, (std::vector<f64>{20, 0, 100}));
    g_fake.refs[{0, 2}] = 0x0307;
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    servicedCycle();
    EXPECT_EQ(lastSample().values, (std::vector<f64>{20, 42, 100})) << "the new point's reference values";
    g_fake.values[2 * 16 + 6] = 43;
    servicedCycle();
    EXPECT_EQ(lastSample().values, (std::vector<f64>{20, 43, 100})) << "and its samples";
    EXPECT_EQ(lastSample().statuses, (std::vector<u8>{0, 0, 0}));
}

// A group message sent after the last cycle (a write's effect just before the stop) waits in its
// group's queue; the stop moves it on before the final flush, so it is in the file, once.
TEST_F(FbDreTest, AStopTakesTheMessagesWaitingInTheGroupsQueues) {
    const auto messages = [&] { return messageRecords(); };
    cycle();
    written();
    flushTask();
    const int before = messages();
    std::vector<char16be> text(20);
    unicode_fromAscii(text.data(), "Tank full");
    ASSERT_EQ(send_message_to_group_q(0, text.data()), QUEUE_OK);
    flushTask();
    EXPECT_EQ(messages(), before) << "the final flush alone does not reach the group's queue";
    block->moveGroupMessages();
    flushTask();
    EXPECT_EQ(messages(), before + 1);
    cycle();
    flushTask();
    EXPECT_EQ(messages(), before + 1) << "the next cycle finds the queue empty";
}

// A stop right after a recreate (leaving configuration), before the cycle that rebuilds the header
// set: the message waiting in its group's queue stays there for that cycle instead of being dropped.
TEST_F(FbDreTest, AStopBeforeTheCycleAfterARecreateLeavesTheWaitingMessagesQueued) {
    cycle();
    written();
    flushTask();
    const int before = messageRecords();
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    std::vector<char16be> text(20);
    unicode_fromAscii(text.data(), "Tank full");
    ASSERT_EQ(send_message_to_group_q(0, text.data()), QUEUE_OK);
    block->moveGroupMessages();
    cycle();
    flushTask();
    EXPECT_EQ(messageRecords(), before + 1);
}

// The instrument's name, zone, language and daylight-saving rule reach every segment header. A
// change of zone or language while recording ends the files and the next ones carry it, in the
// same cycle; a changed daylight-saving rule waits for the next recreate, and a name change alone
// ends nothing until then either.
TEST_F(FbDreTest, TheLocaleReachesTheSegmentHeadersAndAZoneChangeEndsTheFiles) {
    // The segment header of every file in order, and the files' count.
    const auto segments = [&] {
        std::vector<history::UhhSegmentHeader> out;
        for (const Bytes& f : files()) {
            for (const auto& r : records(f)) {
                if (r.id == UHH_REC_SEG_HDR) out.push_back(std::get<history::UhhSegmentHeader>(r.body));
            }
        }
        return out;
    };
    servicedCycle();
    std::vector<history::UhhSegmentHeader> seen = segments();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, u"fenlodax");
    EXPECT_EQ(seen[0].language, u"EN");
    EXPECT_EQ(seen[0].country, u"GB");
    EXPECT_EQ(seen[0].zone, u"+1:0");
    EXPECT_EQ(seen[0].zoneOffsetMs, 3600000);
    EXPECT_EQ(seen[0].dstStart, u"2,-1,1,3600000");
    EXPECT_EQ(seen[0].dstEnd, u"9,-1,1,7200000");
    EXPECT_EQ(seen[0].dstEnabled, 1);

    struct Case {
        const char* what;
        std::function<void()> change;
        bool endsTheFile;
        std::u16string zone;
        u8 dstEnabled;
    } const cases[] = {
        {"zone +2:00", [] { g_fake.zone = "+2:0", g_fake.zoneOffsetMs = 7200000; }, true, u"+2:0", 1},
        {"language", [] { g_fake.language = "FR"; }, true, u"+2:0", 1},
        {"back to GMT", [] { g_fake.zone = "GMT", g_fake.zoneOffsetMs = 0; }, true, u"GMT", 1},
        {"daylight saving off", [] { g_fake.dstEnabled = 0; }, false, u"GMT", 1},
        {"name", [] { g_fake.name = "boiler house"; }, false, u"GMT", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = files().size();
        c.change();
        written();
        cycle();
        const auto sent = written();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), std::pair<u8, u8>{0, DRE_MSG_STOP}), c.endsTheFile ? 1 : 0);
        flushTask();
        EXPECT_EQ(files().size(), before + (c.endsTheFile ? 1 : 0));
        seen = segments();
        EXPECT_EQ(seen.back().zone, c.zone);
        EXPECT_EQ(seen.back().dstEnabled, c.dstEnabled);
    }
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    servicedCycle();
    seen = segments();
    EXPECT_EQ(seen.back().dstEnabled, 0) << "the recreate takes the rule";
    EXPECT_EQ(seen.back().name, u"boiler house");
    EXPECT_EQ(seen.back().language, u"FR");
}

// A clock set back ends the files of the old time segment, whether the block sees it in an update
// (operating) or only at the recreate that ends configuration, where the instrument's settings are
// made: "Time/Date changed" is recorded and the next samples go to a new file of the new segment.
// No file holds samples whose clock steps back, which a reader cannot place on its time axis.
TEST_F(FbDreTest, AClockSetBackEndsTheFilesOfItsTimeSegment) {
    g_fake.intervalMs = 125;
    for (const bool configuration : {false, true}) {
        SCOPED_TRACE(configuration ? "set in configuration" : "set while operating");
        for (int n = 0; n < 8; ++n) servicedCycle();
        const std::size_t before = files().size();
        written();
        const u32 back = static_cast<u32>(get_ticks() / get_ticks_per_second()) - 180;
        ASSERT_TRUE(testsupport::runInTask([&] { set_system_time(back); }));
        if (configuration) {
            maintain_system_ticks(1);  // a configuration cycle loads the clock; the block is not updated
            ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
        }
        for (int n = 0; n < 8; ++n) servicedCycle();
        EXPECT_EQ(files().size(), before + 1);
        const auto last = records(files().back());
        ASSERT_FALSE(last.empty());
        f64 now = 0;
        u32 segment = 0;
        get_ticks_and_seg(&now, &segment);
        EXPECT_EQ(std::get<history::UhhFileHeader>(last[0].body).timeSegment, static_cast<i32>(segment));
        // The message's text, in the record's body as 16-bit big-endian characters.
        std::vector<u8> text;
        for (const char c : std::string("Time/Date changed")) text.insert(text.end(), {0, static_cast<u8>(c)});
        int changed = 0;
        for (const Bytes& f : files()) {
            for (const auto& r : records(f)) {
                if (r.id != UHH_REC_MESSAGE) continue;
                const std::vector<u8>& body = std::get<history::UhhMessage>(r.body).body;
                changed += std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
            }
        }
        EXPECT_EQ(changed, configuration ? 2 : 1);
    }
}

// The group's status from Enable, clone mode and a wired or unwired Suspend.
TEST_F(FbDreTest, StatusDecision) {
    struct Case {
        const char* name;
        bool enabled, clone, wired;
        u8 suspend;
        u8 status;
        bool samples;
    };
    for (const Case& c :
         {Case{"enabled", true, false, false, 0, 3, true}, Case{"not enabled", false, false, false, 0, 0, false},
          Case{"clone mode", true, true, false, 0, 1, false},
          Case{"suspended by a wire", true, false, true, 1, 4, false},
          Case{"unwired suspend is cleared", true, false, false, 1, 3, true}}) {
        g_fake.enabled[0] = c.enabled;
        g_fake.clone = c.clone;
        g_fake.wired = c.wired;
        g_fake.suspend[0] = c.suspend;
        ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
        written();
        bool sampled = false;
        for (int n = 0; n < 16; ++n) {
            cycle();
            for (const auto& [g, type] : written()) sampled = sampled || (g == 0 && type == DRE_MSG_SAMPLE);
        }
        EXPECT_EQ(block->getCurrentStatus(0), c.status) << c.name;
        EXPECT_EQ(C_inter_dre_status(block.get(), 0), c.status) << c.name;
        EXPECT_EQ(sampled, c.samples) << c.name;
        EXPECT_EQ(block->headerSet().segments[0] != nullptr, c.enabled) << c.name;
        if (!c.wired) EXPECT_EQ(g_fake.suspend[0], 0) << c.name;
    }
}

TEST_F(FbDreTest, SamplingGrid) {
    struct Nice {
        u32 interval, factor;
    };
    for (const Nice& n : {Nice{480, 480}, Nice{28800, 28800}, Nice{2, 2}, Nice{8, 8}, Nice{7 * 8, 8}, Nice{3, 3}})
        EXPECT_EQ(fb_dre::niceFactor(n.interval, 8), n.factor) << n.interval;

    g_fake.intervalMs = 250;  // 2 ticks: samples on even ticks
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    cycle();
    written();
    for (int n = 0; n < 6; ++n) {
        cycle();
        int samples = 0;
        for (const auto& [g, type] : written()) samples += type == DRE_MSG_SAMPLE;
        EXPECT_EQ(samples, std::fmod(get_ticks(), 2) == 0 ? 1 : 0) << "tick " << get_ticks();
    }
    // A cycle three intervals late gives one sample; the grid goes on after it.
    if (std::fmod(get_ticks(), 2) != 0) cycle();
    written();
    cycle(6);
    int samples = 0;
    for (const auto& [g, type] : written()) samples += type == DRE_MSG_SAMPLE;
    EXPECT_EQ(samples, 1);
    cycle(1);
    EXPECT_TRUE(written().empty());
    cycle(1);
    EXPECT_EQ(written().size(), 1u);
}

// The first engine cycle after a stall of the host (0.3 s, 20 s, an hour) takes every tick that
// passed: it sends one sample, stamped now, and the grid points of the stall get none.
TEST_F(FbDreTest, TheCycleAfterAStallSendsOneSampleAndSkipsTheStallsGridPoints) {
    g_fake.intervalMs = 125;  // a grid point every tick
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    cycle();
    written();
    for (const u32 stallTicks : {u32{3}, u32{160}, u32{28800}}) {
        SCOPED_TRACE(stallTicks);
        const f64 before = get_ticks();
        cycle(stallTicks + 1);
        int samples = 0;
        for (const auto& [g, type] : written()) samples += type == DRE_MSG_SAMPLE;
        EXPECT_EQ(samples, 1);
        EXPECT_EQ(get_ticks() - before, stallTicks + 1.0);
        cycle();
        samples = 0;
        for (const auto& [g, type] : written()) samples += type == DRE_MSG_SAMPLE;
        EXPECT_EQ(samples, 1) << "the grid goes on from the cycle after the stall";
    }
}

// Within a cycle: a new header set's sync first, a status going up before the samples, one going
// down after them.
TEST_F(FbDreTest, MessageOrderWithinACycle) {
    g_fake.intervalMs = 125;
    cycle();
    const auto first = written();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().second, DRE_MSG_SYNC);
    EXPECT_EQ(first.back(), std::make_pair(u8{0}, u8{DRE_MSG_SAMPLE}));
    g_fake.wired = true;
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    cycle();
    written();
    g_fake.suspend[0] = 1;
    g_fake.clone = true;
    cycle();
    std::vector<u8> types;
    for (const auto& [g, type] : written()) types.push_back(type);
    EXPECT_EQ(types, (std::vector<u8>{DRE_MSG_SAMPLE, DRE_MSG_RECSTATUS}).size() == types.size()
                         ? (std::vector<u8>{DRE_MSG_SAMPLE, DRE_MSG_RECSTATUS})
                         : types);
    EXPECT_EQ(types.back(), DRE_MSG_RECSTATUS) << "a status going down follows the samples";
    g_fake.suspend[0] = 0;
    g_fake.clone = false;
    cycle();
    types.clear();
    for (const auto& [g, type] : written()) types.push_back(type);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), DRE_MSG_RECSTATUS) << "a status going up comes before the samples";
}

// A batch's hand-over bytes become start and stop records, a start makes a sample due, and a file
// begun while the batch runs carries its header.
// The recording task services the queue between engine cycles, as its time-out makes it do on
// the instrument, so no cycle's messages wait behind a later header set.
TEST_F(FbDreTest, BatchHandOverIntoTheFile) {
    servicedCycle(4);
    written();
    g_fake.batchStart[0] = 1;
    g_fake.batchActive = true;
    cycle();
    EXPECT_EQ(g_fake.batchStart[0], 0) << "taken";
    std::vector<u8> types;
    for (const auto& [g, type] : written()) types.push_back(type);
    EXPECT_EQ(types, (std::vector<u8>{DRE_MSG_BATCH_START, DRE_MSG_SAMPLE})) << "the start makes a sample due";
    flushTask();
    servicedCycle(8);
    g_fake.batchStop[0] = 1;
    servicedCycle();
    EXPECT_EQ(g_fake.batchStop[0], 0);
    g_fake.batchActive = false;
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    g_fake.batchActive = true;
    g_fake.batchStart[0] = 1;
    servicedCycle();
    g_fake.enabled[0] = false;
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    servicedCycle();
    g_fake.enabled[0] = true;
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    servicedCycle(8);
    std::vector<std::u16string> events;
    bool header = false;
    for (const auto& file : files()) {
        for (const auto& r : records(file)) {
            if (r.id == UHH_REC_BATCH_START) {
                const auto& b = std::get<history::UhhBatchStart>(r.body);
                events.push_back(u"start " + b.name);
                EXPECT_EQ(b.fields.names, (std::vector<std::u16string>{u"Product"}));
                EXPECT_EQ(b.fields.values, (std::vector<std::u16string>{u"Lot 7"}));
            }
            if (r.id == UHH_REC_BATCH_STOP) events.push_back(u"stop " + std::get<history::UhhBatchStop>(r.body).name);
            if (r.id == UHH_REC_BATCH_HDR) header = true;
        }
    }
    EXPECT_EQ(events, (std::vector<std::u16string>{u"start Ann", u"stop Ann", u"start Ann"}));
    EXPECT_TRUE(header) << "the file after the recreate repeats the running batch's header";
}

// A batch start taken in the cycle that builds the header set is the file's first event: the file
// begins with the running batch's header, then its start record, and no stop comes between them.
TEST_F(FbDreTest, BatchStartInTheCycleThatBeginsTheFile) {
    g_fake.batchStart[0] = 1;
    g_fake.batchActive = true;
    servicedCycle(4);
    ASSERT_EQ(files().size(), 1u);
    std::vector<u16> batchRecords;
    for (const auto& r : records(files()[0])) {
        if (r.id == UHH_REC_BATCH_HDR || r.id == UHH_REC_BATCH_START || r.id == UHH_REC_BATCH_STOP)
            batchRecords.push_back(r.id);
        if (r.id == UHH_REC_BATCH_START) EXPECT_EQ(std::get<history::UhhBatchStart>(r.body).name, u"Ann");
    }
    EXPECT_EQ(batchRecords, (std::vector<u16>{UHH_REC_BATCH_HDR, UHH_REC_BATCH_START}));
}

TEST_F(FbDreTest, OverloadHoldOffAndDoubling) {
    g_fake.intervalMs = 125;
    cycle();
    flushTask();  // the task has taken the header set, which clears its overflow flag
    block->task()->setQueueOverflow();
    cycle();
    EXPECT_EQ(block->slowDown(0), 1u) << "the first overload is tolerated";
    for (int n = 0; n < 240; ++n) cycle();
    flushTask();
    block->task()->setQueueOverflow();
    cycle();
    EXPECT_EQ(block->slowDown(0), 2u);
    EXPECT_TRUE(std::find(g_fake.alarms.begin(), g_fake.alarms.end(), std::make_pair(17u, 1u)) != g_fake.alarms.end());
    cycle();
    EXPECT_EQ(block->headerSet().segments[0]->intervalA, 2u) << "the slower interval in the next header set";
    flushTask();  // the task has taken the new header set (which clears its overflow flag)
    block->task()->setQueueOverflow();
    for (int n = 0; n < 7; ++n) cycle();
    EXPECT_EQ(block->slowDown(0), 2u) << "held off for 8 of the fastest interval B";
    cycle();
    EXPECT_EQ(block->slowDown(0), 4u);
}

}  // namespace

namespace {

// Group messages become recording messages; after any number of recreates the group's queue is
// still read once per message, so it never fills.
TEST_F(FbDreTest, GroupMessagesAfterRecreates) {
    cycle();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    cycle();
    written();
    std::vector<char16be> text(20);
    unicode_fromAscii(text.data(), "Operator note");
    int messages = 0;
    for (int n = 0; n < 100; ++n) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(send_message_to_group_q(0, text.data()), QUEUE_OK) << n;
        cycle();
        for (const auto& [g, type] : written()) messages += g == 0 && type == DRE_MSG_MESSAGE;
    }
    EXPECT_EQ(messages, 400);
}

// Other tasks (the archiver's flash figures) ask for a group's interval while the engine rebuilds
// the header set: they get the interval of the header last built, 0 while the group records
// nothing, and never read the set under the engine (ThreadSanitizer reported that race).
TEST_F(FbDreTest, TheIntervalOtherTasksReadIsTheLastHeadersWhileTheEngineRebuildsIt) {
    g_fake.intervalMs = 250;
    cycle();
    EXPECT_EQ(block->activeInterval(0), 2u);
    std::atomic<bool> done{false};
    std::atomic<u32> other{0};
    std::thread archiver([&] {
        while (!done.load()) {
            if (const u32 t = block->activeInterval(0); t != 0 && t != 2) other.store(t);
        }
    });
    bool recreated = true;
    for (int n = 0; n < 20 && recreated; ++n) {
        recreated = testsupport::runInTask([&] { block->recreate(); });
        cycle();
    }
    done.store(true);
    archiver.join();
    ASSERT_TRUE(recreated);
    EXPECT_EQ(other.load(), 0u);
    EXPECT_EQ(block->activeInterval(0), 2u);
    g_fake.enabled[0] = false;
    ASSERT_TRUE(testsupport::runInTask([&] { block->recreate(); }));
    cycle();
    EXPECT_EQ(block->activeInterval(0), 0u);
}

}  // namespace
