// Navigators through the protocol: open and resume, two navigators on one group, the refresher's
// rule, items by interval with and without min/max, item runs that reach the end, message modes,
// and time conversion.
#include <cmath>

#include "uhh_nav_fixture.h"

using namespace history;
using namespace historytest;

namespace {

// Runs navigators over files made by the builder and checks what they read against the builder's
// own sample values. A test opens a navigator, sets direction, interval and modes, moves to the
// earliest or latest data, and then reads single items or runs of them. decodeItems turns a reply
// into Item records for comparison. Positions are in milliseconds, and each read carries on from
// where the last one ended, so the order of the commands matters throughout.
struct Item {
    bool events = false;
    f64 start = 0, end = 0;
    i32 samples = 0;
    std::vector<std::vector<f64>> values;  // per point
    std::vector<std::vector<u8>> messages;
};

// Walks the payload field by field in its fixed order. Fields the tests do not use are still read,
// because skipping one would shift the rest. The caller passes the item count, which the payload
// itself does not carry.
std::vector<Item> decodeItems(const UhhReply& r, int count) {
    std::vector<Item> out;
    UhhFieldReader p = r.payload();
    for (int i = 0; i < count; ++i) {
        Item it;
        it.events = p.boolean();
        it.start = p.i56();
        it.end = p.i56();
        it.samples = p.i32v();
        p.u8v();
        // The events flag decides the shape of the item: when it is set, extra counters follow
        // here, after each point's header and after each value, and the message list closes the
        // item.
        if (it.events) {
            for (int c = 0; c < 5; ++c) p.i32v();
            for (int f = 0; f < 3; ++f) p.u8v();
        }
        const u16 points = p.u16v();
        for (u16 k = 0; k < points; ++k) {
            for (int b = 0; b < 3; ++b) p.u8v();
            // Values for this point: 1 with end values, 2 with min/max.
            const u8 v = p.u8v();
            if (it.events) {
                for (int c = 0; c < 3; ++c) p.i32v();
            }
            std::vector<f64> values;
            for (u8 j = 0; j < v; ++j) {
                values.push_back(p.d64());
                p.u8v();
                if (it.events) p.i32v();
            }
            it.values.push_back(values);
        }
        if (it.events) {
            const i32 n = p.i32v();
            for (i32 m = 0; m < n; ++m) it.messages.push_back(p.bytes());
        }
        out.push_back(it);
    }
    EXPECT_TRUE(p.ok());
    // Nothing may be left over, which catches a wrong count as well as a field read at the wrong
    // width.
    EXPECT_EQ(p.left(), 0u);
    return out;
}

TEST_F(UhhNavTest, ASuspendedOpenAnswers16UntilResumed) {
    builder->put({.sequence = 1});
    u8 opened = 0xFF;
    const u32 h = openNav(true, &opened);
    EXPECT_EQ(opened, 0);
    // While suspended, these commands all answer 16; after command 39 two of them, 34 and 40, are
    // tried again and succeed.
    for (u8 c : {31, 34, 44, 40}) EXPECT_EQ(nav(h, cmd(c)).status(), 16) << int(c);
    EXPECT_EQ(nav(h, cmd(39)).status(), 0);
    EXPECT_EQ(nav(h, cmd(34)).status(), 0);
    EXPECT_EQ(nav(h, cmd(40)).status(), 0);
    // A group with no files cannot resume.
    u8 none = 0;
    const u32 empty = openNav(false, &none, kGroup + 1);
    EXPECT_EQ(none, 16);
    EXPECT_EQ(nav(empty, cmd(34)).status(), 16);
}

TEST_F(UhhNavTest, TwoNavigatorsShareOneGroupHistoryAndBothRead) {
    builder->put({.sequence = 1, .samples = 30});
    const u32 a = openNav();
    const u32 b = openNav();
    EXPECT_EQ(uhhNavMgr()->historyCount(), 1u);
    for (u32 h : {a, b}) {
        nav(h, cmd(25).p8(0, 1));
        nav(h, cmd(26).i56(0, 1000));
    }
    ASSERT_EQ(nav(a, cmd(33)).status(), 0);
    ASSERT_EQ(nav(b, cmd(33)).status(), 0);
    EXPECT_FALSE(uhhNavMgr()->validateNav(a)->isActive());
    EXPECT_TRUE(uhhNavMgr()->validateNav(b)->isActive());
    // The earliest data is the first reference record, which shows the sample before the first.
    // Resuming b refreshes the shared history: a and b become passive, and both read on from
    // where they stood, one after the other.
    ASSERT_EQ(nav(b, cmd(37)).status(), 0);
    ASSERT_EQ(nav(b, cmd(33)).status(), 0);
    for (int k = 1; k <= 3; ++k) {
        for (u32 h : {a, b}) {
            const UhhReply r = nav(h, cmd(44));
            ASSERT_EQ(r.status(), 0);
            const Item it = decodeItems(r, 1)[0];
            // The start shows sample -1, so the first item (k = 1) has to show sample 0. Reading a
            // and b in turn shows that neither one's read moves the other's position.
            EXPECT_EQ(it.values[0][0], sampleValue(k - 1, 0)) << "navigator " << h << " item " << k;
        }
    }
}

TEST_F(UhhNavTest, TheRefresherWaitsUntilEveryNavigatorIsSuspended) {
    builder->put({.sequence = 1});
    const u32 h = openNav();
    const f64 before = nav(h, cmd(31)).rI56(0);
    // The start counts eighths of a second, so the added 80 is 10 seconds.
    builder->put({.sequence = 2, .start = 8.0 * 1704067200 + 80, .firstSample = 10});
    const UhhRequest refresh(UHH_TARGET_MANAGER, 20);
    EXPECT_EQ(uhhSend(refresh).status(), 0);
    nav(h, cmd(34));  // active now
    EXPECT_EQ(uhhSend(refresh).status(), 0);
    nav(h, cmd(38));
    EXPECT_EQ(nav(h, cmd(31)).status(), 16);
    // The suspended navigator answers 16 to command 31, so the latest time is taken from the
    // shared group history. It is in eighths of a second, and 125 turns it into milliseconds.
    // Equality with before proves that neither earlier refresh took in the second file.
    UhhGroupHist* gh = uhhNavMgr()->validateNav(h)->groupHist();
    EXPECT_EQ(gh->latest() * 125, before);
    EXPECT_EQ(uhhSend(refresh).status(), 0);
    EXPECT_GT(gh->latest() * 125, before + 9000);
}

// Point 0 over the 8 samples from `first`: the builder marks every sample k with k % 7 == 3 over
// range (status 2), which ends the maximum's rise and is left out of the minimum.
bool overRange(long k) { return k % 7 == 3; }
// Values rise with k, so the maximum is the last sample before the first marked one. From 0 the
// loop stops at 3 and gives sample 2. From 24, itself marked because 24 % 7 == 3, it gives sample
// 24 at once.
f64 reducedMax(long first) {
    f64 max = sampleValue(first, 0);
    for (long k = first + 1; k < first + 8 && !overRange(first) && !overRange(k); ++k) max = sampleValue(k, 0);
    return max;
}
// As values rise, the minimum is the first sample that is not marked: from 0 it is sample 0, from
// 24 it is sample 25.
f64 reducedMin(long first) {
    for (long k = first; k < first + 8; ++k) {
        if (!overRange(k)) return sampleValue(k, 0);
    }
    return sampleValue(first, 0);
}

TEST_F(UhhNavTest, SecondItemsOnEighthSecondSamples) {
    // Ten items of 8 samples use samples 0 to 79, so with 81 the run stays inside the data.
    constexpr int kSamples = 81;
    builder->put({.sequence = 1, .interval = 1, .samples = kSamples});
    struct Case {
        const char* name;
        i32 trace;
    };
    for (const Case c : {Case{"end values", 1}, Case{"min/max", 2}}) {
        const u32 h = openNav();
        nav(h, cmd(28).p32(0, static_cast<u32>(c.trace)));
        nav(h, cmd(25).p8(0, 1));
        nav(h, cmd(26).i56(0, 1000));
        ASSERT_EQ(nav(h, cmd(33)).status(), 0);
        const f64 start = nav(h, cmd(32)).rI56(0);
        const UhhReply r = nav(h, cmd(45).p16(0, 10));
        ASSERT_EQ(r.status(), 0) << c.name;
        ASSERT_EQ(r.r16(0), 10) << c.name;
        const auto items = decodeItems(r, 10);
        for (int k = 0; k < 10; ++k) {
            const Item& it = items[static_cast<std::size_t>(k)];
            EXPECT_EQ(it.start, start + 1000 * k) << c.name;
            EXPECT_EQ(it.end, start + 1000 * (k + 1)) << c.name;
            EXPECT_EQ(it.samples, 8) << c.name << " item " << k;
            // The earliest data shows sample -1: samples 8k .. 8k+7 fall in item k; point 0 rises
            // with every sample.
            if (c.trace == 1) {
                ASSERT_EQ(it.values[0].size(), 1u);
                EXPECT_EQ(it.values[0][0], sampleValue(8 * k + 7, 0)) << c.name << " item " << k;
            } else {
                ASSERT_EQ(it.values[0].size(), 2u);
                // The maximum comes first and the minimum second.
                EXPECT_EQ(it.values[0][0], reducedMax(8 * k)) << c.name << " item " << k;
                EXPECT_EQ(it.values[0][1], reducedMin(8 * k)) << c.name << " item " << k;
            }
        }
        nav(h, cmd(24));
    }
}

TEST_F(UhhNavTest, ARunThatReachesTheEndAnswersWhatItDelivered) {
    builder->put({.sequence = 1, .samples = 30});
    const u32 h = openNav();
    nav(h, cmd(25).p8(0, 1));
    nav(h, cmd(26).i56(0, 1000));
    ASSERT_EQ(nav(h, cmd(33)).status(), 0);
    const f64 start = nav(h, cmd(32)).rI56(0);
    // The earliest data shows sample -1; the last item crosses the end record after sample 29.
    ASSERT_EQ(nav(h, cmd(35).i56(0, start + 11000)).status(), 0);
    // Sample m stands at start + 1000 * (m + 1), so reading from start + 11000 begins with sample
    // 11. Sample 29 is reached at start + 30000, and one more item crosses the end at start +
    // 31000: 20 items of the 50 asked for.
    UhhReply r = nav(h, cmd(45).p16(0, 50));
    EXPECT_EQ(r.status(), 0);
    ASSERT_EQ(r.r16(0), 20);
    const auto items = decodeItems(r, 20);
    EXPECT_EQ(items.back().values[0][0], sampleValue(29, 0));
    EXPECT_EQ(nav(h, cmd(32)).rI56(0), start + 31000);
    r = nav(h, cmd(45).p16(0, 50));
    // A short run still answers 0 with its count. Status 18 comes only when the end leaves no item
    // to deliver, and then the payload is empty too.
    EXPECT_EQ(r.status(), 18);
    EXPECT_EQ(r.r16(0), 0);
    EXPECT_EQ(r.length(), 0u);
}

TEST_F(UhhNavTest, MessageModeOneKeepsTheNewestHundredInTimeOrder) {
    FileSpec spec{.sequence = 1, .samples = 160};
    // Message i sits at sample i and carries i in its byte 5; 150 still fits in one byte.
    for (int i = 1; i <= 150; ++i) spec.messages.emplace_back(i, 8);
    builder->put(spec);
    for (const bool forward : {true, false}) {
        const u32 h = openNav();
        nav(h, cmd(27).p32(0, 1));
        nav(h, cmd(25).p8(0, forward ? 1 : 0));
        // One interval of 155 seconds spans all 150 messages, so a single item has to drop 50 of
        // them.
        nav(h, cmd(26).i56(0, 155000));
        ASSERT_EQ(nav(h, cmd(forward ? 33 : 34)).status(), 0);
        const UhhReply r = nav(h, cmd(44));
        ASSERT_EQ(r.status(), 0) << forward;
        const Item it = decodeItems(r, 1)[0];
        ASSERT_EQ(it.messages.size(), 100u) << forward;
        // The newest hundred are 51 to 150, and they come oldest first even when the navigator
        // reads backward.
        for (std::size_t m = 0; m < 100; ++m) EXPECT_EQ(it.messages[m][5], 51 + m) << forward;
        nav(h, cmd(24));
    }
}

TEST_F(UhhNavTest, MessagesBackwardFromTheLatest) {
    builder->put({.sequence = 1, .samples = 20, .messages = {{3, 8}, {9, 2}, {15, 8}}});
    const u32 h = newNav();
    nav(h, cmd(16).payload(utf16Payload("/history")));
    nav(h, cmd(18).p8(0, 0x1A).p8(1, 0x2B).p8(2, 0x3C));
    nav(h, cmd(21).p8(0, 0xFF).p8(1, 0));
    // The group is opened with command 47 in place of the 23 that openNav sends, which is why the
    // selection is spelled out here.
    ASSERT_EQ(nav(h, cmd(47).p8(0, kGroup)).status(), 0);
    ASSERT_EQ(nav(h, cmd(34)).status(), 0);
    std::vector<u8> seen;
    // Each request steps to the next older message, and status 17 ends the loop once there is
    // none.
    for (;;) {
        const UhhReply r = nav(h, cmd(49).i56(0, 0));
        if (r.status() != 0) {
            EXPECT_EQ(r.status(), 17);
            break;
        }
        UhhFieldReader p = r.payload();
        // The two fields ahead of the message have to be read to reach its bytes.
        p.i56();
        p.i32v();
        seen.push_back(p.bytes()[5]);
    }
    EXPECT_EQ(seen, (std::vector<u8>{15, 9, 3}));
}

TEST_F(UhhNavTest, ClockTimeBeforeTheFirstClockChangeIsThePseudoTime) {
    builder->put({.sequence = 1, .samples = 10});
    const u32 h = openNav();
    const f64 earliest = nav(h, cmd(29)).rI56(0);
    for (f64 t : {earliest, earliest + 500, earliest + 1250}) {
        const UhhReply r = nav(h, cmd(36).i56(0, t));
        EXPECT_EQ(r.status(), 0);
        EXPECT_EQ(r.rI56(0), t);
    }
    // The second argument sits at offset 7 because an i56 takes seven bytes. The answer lies one
    // interval back: 5000 - 2000 = 3000 after the earliest time.
    EXPECT_EQ(nav(h, cmd(50).i56(0, earliest + 5000).i56(7, 2000)).rI56(0), earliest + 3000);
}

}  // namespace
