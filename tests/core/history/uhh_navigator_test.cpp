// The history client and the data cache's function interface: against the instrument's own server
// on loopback, and against a fake server whose replies test the client's version gate and checks.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "history/uhh_navigator.h"
#include "testsupport/loopback_listener.h"
#include "uhh_nav_fixture.h"

using namespace history;
using namespace historytest;

namespace {

constexpr f64 kEarliestMs = (8.0 * 1704067200 - 8) * 125;  // the builder's first reference record

// A server on loopback that answers each request header with the bytes a function gives.
class FakeServer {
public:
    using Answer = std::function<std::vector<u8>(const std::vector<u8>& request)>;
    // piece: the bytes of each send of a reply, 0 for the whole reply in one.
    explicit FakeServer(Answer answer, std::size_t piece = 0) : answer_(std::move(answer)), piece_(piece) {
        listen_ = testsupport::listenOnLoopback(&port, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        thread_.join();
    }
    u16 port = 0;

private:
    void serve() {
        const int c = accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        std::vector<u8> req(UHH_REQ_HEADER);
        while (recv(c, req.data(), req.size(), MSG_WAITALL) == static_cast<ssize_t>(req.size())) {
            const std::vector<u8> reply = answer_(req);
            if (reply.empty() || !sendInPieces(c, reply)) break;
            if (reply.size() < UHH_RES_HEADER + uhhLoadU24(reply.data())) break;  // cut short: the end
        }
        close(c);
    }
    bool sendInPieces(int c, const std::vector<u8>& reply) const {
        const std::size_t step = piece_ == 0 ? reply.size() : piece_;
        for (std::size_t at = 0; at < reply.size(); at += step) {
            const std::size_t n = std::min(step, reply.size() - at);
            if (send(c, reply.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
        }
        return true;
    }
    Answer answer_;
    std::size_t piece_;
    int listen_ = -1;
    std::thread thread_;
};

// Replies of a server of the given version: the set-up commands succeed, the handle is 5.
std::vector<u8> setUpReply(const std::vector<u8>& req, u16 version) {
    std::vector<u8> r(UHH_RES_HEADER, 0);
    if (req[UHH_REQ_TARGET] == 0 && req[UHH_REQ_CMD] == 16) store_be<u16>(&r[4], version);
    if (req[UHH_REQ_TARGET] == 1 && req[UHH_REQ_CMD] == 16) store_be<u32>(&r[4], 5);
    return r;
}

class UhhClientTest : public UhhServingTest {
protected:
    // Clients then reach the fake server (the instrument's own server stopped first).
    static void useFake(const FakeServer& fake) {
        uhhStopTasks();
        uhhSetServerPort(fake.port);
    }
};

TEST_F(UhhClientTest, HeaderAndTrendsFromTheLatestAndFromAGivenTimeBothWays) {
    builder->put({.sequence = 1, .samples = 200});
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    HeaderData* header = AllocHeaderData();
    ASSERT_EQ(GetHeaderData(nav, kGroup, -1, header, 0, 1000), 0);
    ASSERT_EQ(header->points, 3);
    EXPECT_EQ(header->entries[0].descriptor, std::u16string(u"Point"));
    KillHeaderData(header);

    DrawData* draw = AllocDrawData(0, 0);
    // Backward from the latest: each sample is the value at the later end of its second.
    ASSERT_EQ(WebGetDrawData(nav, kGroup, 100, -1, draw, 0, 1000, true, -1, 0, 0), 0);
    EXPECT_EQ(draw->samples, 100);
    EXPECT_EQ(draw->points, 3);
    const f64 latest = getLatestAvailablePseudoTime(nav);
    EXPECT_EQ(draw->ptimes[0], latest);
    // Sample k lies on second k + 1 of the history, whose latest time is the second after the
    // last sample (where the next was due): every interval but the first ends on a sample, which
    // is in force at that end.
    for (int s = 0; s < draw->samples; ++s) {
        EXPECT_EQ(draw->values[3 * s].value, sampleValue(std::min(199, 200 - s), 0)) << s;
        EXPECT_EQ(draw->ptimes[s], latest - 1000.0 * s) << s;
    }
    EXPECT_EQ(draw->rtimes[0], convertPseudoToRealTime(nav, latest));

    // Forward from 61.5 s after the earliest data: the first pseudo-time is on the whole second.
    KillUhhNav(nav);
    nav = GetNewUhhNav("127.0.0.1");
    header = AllocHeaderData();
    ASSERT_EQ(GetHeaderData(nav, kGroup, -1, header, 1, 1000), 0);
    KillHeaderData(header);
    ASSERT_EQ(WebGetDrawData(nav, kGroup, 100, -1, draw, 0, 1000, false, -1, 0, kEarliestMs + 61500), 0);
    EXPECT_EQ(draw->samples, 100);
    EXPECT_EQ(draw->ptimes[0], kEarliestMs + 61000);
    EXPECT_EQ(draw->ptimes[1], kEarliestMs + 63500);
    EXPECT_EQ(draw->values[3].value, sampleValue(62, 0));

    EXPECT_EQ(WebGetDrawData(nav, kGroup, 351, -1, draw, 0, 1000, true, -1, 0, 0), 6);
    header = AllocHeaderData();
    EXPECT_EQ(GetHeaderData(nav, kGroup, -1, header, 1, 3600001), 6);
    KillHeaderData(header);
    KillDrawData(draw);
    KillUhhNav(nav);
    // Killing the client destroyed its navigator on the server.
    for (int i = 0; i < 5000 && uhhNavMgr()->navigatorCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(uhhNavMgr()->navigatorCount(), 0u);
}

TEST_F(UhhClientTest, ALayoutChangeEndsTheDraw) {
    builder->put({.sequence = 1, .samples = 40});
    HistoryBuilder two(volume, {defaultPoints()[0], defaultPoints()[1]});
    two.put({.sequence = 3, .start = 8.0 * 1704067200 + 400, .firstSample = 50, .samples = 40});
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    HeaderData* header = AllocHeaderData();
    ASSERT_EQ(GetHeaderData(nav, kGroup, -1, header, 0, 1000), 0);
    EXPECT_EQ(header->points, 2);
    // Backward from the latest: the seconds of the two-point segment (its 40 samples, the end
    // record after them and the reference record before them), then the layout of three ends the
    // draw; every sample drawn is one of the two-point segment.
    DrawData* draw = AllocDrawData(0, 0);
    ASSERT_EQ(WebGetDrawData(nav, kGroup, 100, -1, draw, 0, 1000, true, -1, 0, 0), 0);
    EXPECT_GE(draw->samples, 40);
    EXPECT_LE(draw->samples, 42);
    for (int s = 0; s < draw->samples; ++s) EXPECT_GE(draw->values[2 * s].value, sampleValue(49, 0)) << s;
    KillDrawData(draw);
    KillHeaderData(header);
    KillUhhNav(nav);
}

TEST_F(UhhClientTest, TheBulkDrawCopiesTheSamplesMessages) {
    builder->put({.sequence = 1, .samples = 30, .messages = {{25, 8}, {27, 2}}});
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    EnableSampleMessages(nav);
    HeaderData* header = AllocHeaderData();
    ASSERT_EQ(GetHeaderData(nav, kGroup, -1, header, 0, 1000), 0);
    DrawData* draw = AllocDrawData(4, 4);
    ASSERT_EQ(GetDrawData(nav, kGroup, 10, -1, draw, 0, 1000, nullptr, true, -1, 0, 0), 0);
    ASSERT_EQ(draw->samples, 10);
    for (int s = 0; s < draw->samples; ++s)
        EXPECT_EQ(draw->values[3 * s].value, sampleValue(std::min(29, 30 - s), 0)) << s;
    // Backward from the latest the newer message comes first, stamped with its sample's time.
    ASSERT_EQ(draw->messageCount, 2);
    EXPECT_EQ(draw->messages[0].category, 0);
    EXPECT_EQ(draw->messages[0].body[5], 27);
    EXPECT_EQ(draw->messages[1].body[5], 25);
    for (int m = 0; m < 2; ++m) {
        EXPECT_NE(std::find(draw->ptimes.begin(), draw->ptimes.end(), draw->messages[m].time), draw->ptimes.end());
    }
    KillDrawData(draw);
    KillHeaderData(header);
    KillUhhNav(nav);
}

TEST_F(UhhClientTest, MessagesNewestFirst) {
    builder->put({.sequence = 1, .samples = 30, .messages = {{3, 8}, {9, 2}, {15, 8}, {20, 8}}});
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    MessageData* messages = AllocMessageData(3, 10);
    ASSERT_EQ(GetMessageData(nav, messages, kGroup, nullptr, true, 0), 0);
    ASSERT_EQ(messages->messageCount, 3);  // three slots
    EXPECT_EQ(messages->messages[0].body[5], 20);
    EXPECT_EQ(messages->messages[2].body[5], 9);
    EXPECT_EQ(messages->messages[1].category, 8);
    KillMessageData(messages);
    KillUhhNav(nav);
}

TEST_F(UhhClientTest, AServerAboveVersion263IsRefused) {
    FakeServer fake([](const std::vector<u8>& req) { return setUpReply(req, 264); });
    testing::internal::CaptureStdout();
    useFake(fake);
    EXPECT_EQ(GetNewUhhNav("127.0.0.1"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("UHH Target version too high: 264 vs 263"),
              std::string::npos);
}

TEST_F(UhhClientTest, ShortAndLyingRepliesAreFailedReceives) {
    struct Case {
        const char* name;
        std::vector<u8> reply;  // to command 44
    };
    std::vector<u8> lying(UHH_RES_HEADER + 24, 0);
    uhhStoreU24(lying.data(), 24);
    store_be<u16>(&lying[UHH_RES_HEADER + 20], 1000);  // 1000 points in a 24-byte payload
    std::vector<u8> cut(UHH_RES_HEADER + 4, 0);
    uhhStoreU24(cut.data(), 40);  // says 40 bytes, sends 4 and closes
    const Case cases[] = {{"a lying point count", lying}, {"a reply cut short", cut}};
    for (const auto& c : cases) {
        FakeServer fake([&](const std::vector<u8>& req) {
            if (req[UHH_REQ_TARGET] == 2 && req[UHH_REQ_CMD] == 44) return c.reply;
            return setUpReply(req, 263);
        });
        useFake(fake);
        uhh_navigator_cpp client("127.0.0.1");
        ASSERT_EQ(client.getErrorCond(), 1) << c.name;
        UhhDataItem item;
        EXPECT_EQ(client.getNextItem(&item), 5) << c.name;
    }
}

// An item reply whole or in small pieces, of a few points and of more than the client reads ahead
// at once: each decodes to the same item, and the request after it is answered in step.
TEST_F(UhhClientTest, ItemRepliesInPiecesAndLargerThanTheReadAheadDecodeWhole) {
    struct Case {
        u16 points;
        std::size_t piece;  // bytes per send; 0: the reply in one send
    };
    const Case cases[] = {{16, 0}, {16, 7}, {6000, 0}, {6000, 4093}};
    for (const auto& c : cases) {
        std::vector<u8> reply(UHH_RES_HEADER, 0);
        UhhFieldWriter w(&reply);
        w.boolean(false);
        w.i56(1000);
        w.i56(2000);
        w.i32v(1);
        w.u8v(0);
        w.u16v(c.points);
        for (u16 p = 0; p < c.points; ++p) {
            for (u8 b : {0, 0, 0, 1}) w.u8v(b);
            w.d64(p + 0.5);
            w.u8v(static_cast<u8>(p));
        }
        uhhStoreU24(reply.data(), static_cast<u32>(reply.size() - UHH_RES_HEADER));
        FakeServer fake(
            [&](const std::vector<u8>& req) {
                if (req[UHH_REQ_TARGET] == 2 && req[UHH_REQ_CMD] == 44) return reply;
                std::vector<u8> r = setUpReply(req, 263);
                if (req[UHH_REQ_TARGET] == 2 && req[UHH_REQ_CMD] == 51) r[UHH_RES_RESULT] = 7;
                return r;
            },
            c.piece);
        useFake(fake);
        uhh_navigator_cpp client("127.0.0.1");
        ASSERT_EQ(client.getErrorCond(), 1) << c.points;
        UhhDataItem item;
        ASSERT_EQ(client.getNextItem(&item), 0) << c.points << " in " << c.piece;
        ASSERT_EQ(item.pointCount, c.points);
        for (u16 p = 0; p < c.points; p += 997) {
            EXPECT_EQ(item.points[p].values[0].value, p + 0.5) << p;
            EXPECT_EQ(item.points[p].values[0].status, static_cast<u8>(p)) << p;
        }
        EXPECT_EQ(client.getFinalRecStatus(), 7) << c.points << " in " << c.piece;
    }
}

TEST_F(UhhClientTest, NegativeAndNaNTimesAreRefused) {
    builder->put({.sequence = 1});
    uhh_navigator_cpp client("127.0.0.1");
    ASSERT_EQ(client.getErrorCond(), 1);
    UhhMessageItem m;
    for (f64 t : {-1.0, static_cast<f64>(NAN)}) {
        EXPECT_EQ(client.setPtime(t, nullptr), 6);
        EXPECT_EQ(client.getNextMessage(&m, t), 6);
        EXPECT_TRUE(std::isnan(t) || client.subtractClockPeriod(t, 1000) == t);
    }
}

// Replies as servers of versions 257 to 262 write them: an item with its flag set (the mode and
// the mode and gap counters from 260) and the segment details (chart settings and the first chart
// scale from 261, the second from 262). Each decodes whole, with what its version lacks at zero.
TEST(UhhClientDecode, RepliesOfEveryOlderVersionDecode) {
    for (u16 version = 257; version <= 262; ++version) {
        const bool modes = version >= 260;
        std::vector<u8> item;
        UhhFieldWriter w(&item);
        w.boolean(true);
        w.i56(1000);
        w.i56(2000);
        w.i32v(8);
        if (modes) w.u8v(3);
        for (i32 counter : {1, 2, 3}) w.i32v(counter);
        if (modes) {
            w.i32v(4);
            w.i32v(5);
        }
        for (bool flag : {true, false, true}) w.boolean(flag);
        w.u16v(1);
        for (u8 bit : {1, 0, 1}) w.u8v(bit);
        w.u8v(1);
        for (i32 c : {6, 7, 8}) w.i32v(c);
        w.d64(42.5);
        w.u8v(9);
        w.i32v(10);
        w.i32v(1);
        w.bytes({0xAB});
        UhhFieldReader r(item.data(), item.size());
        UhhDataItem decoded;
        ASSERT_TRUE(resGetItem(r, version, &decoded)) << version;
        EXPECT_EQ(r.left(), 0u) << version;
        EXPECT_EQ(decoded.recordingMode, modes ? 3u : 0u) << version;
        EXPECT_EQ(decoded.timeSegmentJumps, 3) << version;
        EXPECT_EQ(decoded.modeChanges, modes ? 4 : 0) << version;
        EXPECT_EQ(decoded.gaps, modes ? 5 : 0) << version;
        ASSERT_EQ(decoded.pointCount, 1) << version;
        EXPECT_EQ(decoded.points[0].values[0].value, 42.5) << version;
        EXPECT_EQ(decoded.points[0].values[0].statusChanges, 10) << version;
        ASSERT_EQ(decoded.messages.size(), 1u) << version;

        std::vector<u8> seg;
        UhhFieldWriter s(&seg);
        s.string(u"V2.43");
        s.u8v(0);
        for (const char16_t* text : {u"name", u"desc", u"third"}) s.string(text);
        s.u8v(0);
        for (const char16_t* text : {u"EN", u"GB", u"GMT"}) s.string(text);
        s.i32v(3600000);
        for (const char16_t* text : {u"", u""}) s.string(text);
        s.u8v(1);
        const int scales = version >= 262 ? 2 : version >= 261 ? 1 : 0;
        if (scales > 0) {
            for (u8 v : {2, 5, 4, 1}) s.u8v(v);
        }
        for (int c = 0; c < scales; ++c) {
            s.d64(c * 10.0);
            s.d64(c * 10.0 + 100);
            s.f32v(1);
            s.f32v(99);
        }
        UhhFieldReader sr(seg.data(), seg.size());
        UhhSegmentHeader header;
        ASSERT_TRUE(uhhDecodeSegOther(sr, version, &header)) << version;
        EXPECT_EQ(sr.left(), 0u) << version;
        EXPECT_EQ(header.zoneOffsetMs, 3600000) << version;
        EXPECT_EQ(header.dstEnabled, 1) << version;
        EXPECT_EQ(header.majorDivisions, scales > 0 ? 5 : 0) << version;
        EXPECT_EQ(header.chart[1].spanHigh, scales > 1 ? 110.0 : 0.0) << version;
    }
}

}  // namespace
