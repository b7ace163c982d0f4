// The history request protocol's core: field encodings, the global and manager targets, short
// response buffers, handles of destroyed or foreign navigators, and the reply held back for a
// small buffer.
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include "history/dre_task.h"
#include "testsupport/kernel_task.h"
#include "uhh_nav_fixture.h"

using namespace history;
using namespace historytest;

namespace {

// Drives the request protocol at its entry point and checks the raw replies: how numbers and
// strings are laid out, which requests are refused, and what a caller gets when its buffer is too
// small or its handle is not its own. Requests go through uhhSend, and the status byte is
// compared, 0 being success. The fixture creates the navigator manager before each protocol test,
// so a test that needs it absent calls uhhReset first. Navigator commands build on each other,
// since a read depends on the position and settings left by the commands before it.
struct I56Case {
    f64 value;
    std::vector<u8> bytes;
    f64 readBack;
};

// The seven bytes are a signed 32-bit high part, in units of 2^24, and a 24-bit remainder. For -(3
// * 2^24 + 7) the high part is -3 (FF FF FF FD) and the remainder is stored as the magnitude 7.
// This is not two's complement over 56 bits: on reading, the remainder takes the sign of the high
// part. NaN becomes the lowest high part with remainder 0 and reads back as -2^55.
TEST(UhhFields, I56EncodesAsGiven) {
    const I56Case cases[] = {
        {16777216.0 + 5, {0, 0, 0, 1, 0, 0, 5}, 16777216.0 + 5},
        {300, {0, 0, 0, 0, 0, 1, 0x2C}, 300},
        {0, {0, 0, 0, 0, 0, 0, 0}, 0},
        {299.9, {0, 0, 0, 0, 0, 1, 0x2B}, 299},  // truncated toward zero
        {NAN, {0x80, 0, 0, 0, 0, 0, 0}, -2147483648.0 * 16777216.0},
        {-16777216.0 * 3 - 7, {0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 7}, -16777216.0 * 3 - 7},
    };
    for (const auto& c : cases) {
        u8 out[7];
        uhhStoreI56(out, c.value);
        EXPECT_EQ(std::vector<u8>(out, out + 7), c.bytes) << c.value;
        EXPECT_EQ(uhhLoadI56(out), c.readBack) << c.value;
    }
}

TEST(UhhFields, ReaderStopsAtTheEndOfThePayload) {
    const u8 bytes[] = {0, 3, 0, 'a', 0, 'b'};  // a string of 3 characters with 2 present
    UhhFieldReader r(bytes, sizeof bytes);
    // Three characters of two bytes need 6 bytes and only 4 are left. The failure sticks: the
    // i32v() below gives 0 although four bytes follow the count.
    EXPECT_TRUE(r.string().empty());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.i32v(), 0);
    // A length of 2147483647 with one byte behind it, so the length must be held against what is
    // left before it is used.
    const u8 lying[] = {0x7F, 0xFF, 0xFF, 0xFF, 1};
    UhhFieldReader b(lying, sizeof lying);
    EXPECT_TRUE(b.bytes().empty());
    EXPECT_FALSE(b.ok());
}

using UhhMsgTest = UhhNavTest;

TEST_F(UhhMsgTest, GlobalAndManagerCommands) {
    struct Case {
        const char* name;
        UhhRequest request;
        u8 status;
    };
    // Global command 16 answers 0 without a payload and 3 with one, so it is the payload that gets
    // it refused.
    const Case cases[] = {
        {"no-op", UhhRequest(0, 1), 0},
        {"version", UhhRequest(0, 16), 0},
        {"a global payload", UhhRequest(0, 16).payload({1}), 3},
        {"an unknown global command", UhhRequest(0, 99), 3},
        {"target 5", UhhRequest(5, 1), 3},
        {"an unknown manager command", UhhRequest(1, 99), 3},
        {"destroy an unknown handle", UhhRequest(1, 17).p32(0, 12345), 4},
    };
    for (const auto& c : cases) EXPECT_EQ(uhhSend(c.request).status(), c.status) << c.name;
    const UhhReply version = uhhSend(UhhRequest(0, 16));
    EXPECT_EQ(version.r8(0), 1);
    EXPECT_EQ(version.r8(1), 7);
}

TEST_F(UhhMsgTest, ShortResponseBuffersGetOnlyTheirBytes) {
    const u32 h = openNav();
    const UhhRequest requests[] = {UhhRequest(5, 1), UhhRequest(0, 16), UhhRequest(1, 16), UhhRequest(2, 31, h)};
    for (const auto& r : requests) {
        // Ten bytes are less than the 16-byte response header but reach the length and the status,
        // so the length is zeroed and the status is 6. The size is judged before the request:
        // target 5 also gets 6 here, not its usual 3.
        const UhhReply ten = uhhSend(r, 10);
        EXPECT_EQ(ten.status(), 6);
        EXPECT_EQ(std::vector<u8>(ten.bytes.begin(), ten.bytes.begin() + 3), (std::vector<u8>{0, 0, 0}));
        // Three bytes do not reach the status, so nothing is written and uhhSend's 0xEE fill
        // stays.
        const UhhReply three = uhhSend(r, 3);
        EXPECT_EQ(three.bytes, std::vector<u8>(3, 0xEE));
    }
}

TEST_F(UhhMsgTest, AGlobalPayloadCreatesNothing) {
    // SetUp has already made a manager, and the nullptr check below needs it gone.
    uhhReset();
    EXPECT_EQ(uhhSend(UhhRequest(0, 17).payload({0})).status(), 3);
    EXPECT_EQ(uhhNavMgr(), nullptr);
    EXPECT_EQ(uhhSend(UhhRequest(1, 16)).status(), 4);
    EXPECT_EQ(uhhSend(UhhRequest(0, 17)).status(), 0);
    EXPECT_NE(uhhNavMgr(), nullptr);
}

// The kernel starts again between these cases, as it does here: the lock of the earlier start is
// gone with it, and a request must still wait for the one in progress. That one is a navigator's
// open, held in the recording task's flush until the test, standing in for that task, answers.
TEST_F(UhhMsgTest, ARequestWaitsForTheOneInProgressAfterTheKernelStartsAgain) {
    uhhReset();
    kernel::clockShutdown();
    kernel::clockStart(kernel::ClockMode::Manual);
    initialise_x();
    ASSERT_EQ(uhhSend(UhhRequest(UHH_TARGET_GLOBAL, 17)).status(), 0);
    xcb* drex = nullptr;
    ASSERT_EQ(create_x("DREX", &drex), EXCH_OK);
    // Each request on a task of its own, flagged once answered.
    const auto spawn = [](std::function<void()> request, const char* name) {
        // The flag is shared between the task and the test, so it lasts until the later of the two
        // is done with it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        EXPECT_NE(testsupport::spawnTask(
                      [request, done] {
                          request();
                          done->store(true);
                      },
                      name),
                  ERROR);
        return done;
    };
    const auto opened = spawn([] { openNav(); }, "tOpen");
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_FALSE(opened->load());
    // This global query needs no navigator and no flush, so only the request in progress can hold
    // it back.
    const auto answered = spawn([] { uhhSend(UhhRequest(UHH_TARGET_GLOBAL, 16)); }, "tAsk");
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_FALSE(answered->load());
    ExchangeBuffer flush{};
    ASSERT_EQ(request_x(drex, &flush, 1, 0), EXCH_OK);
    ASSERT_EQ(flush.message.word[0], DRE_REQ_FINAL_FLUSH);
    auto* done = reinterpret_cast<DreDone*>(flush.message.word[1]);
    // The flag is stored before release(), and the pointer is not used after that call.
    done->done.store(1);
    done->release();
    // The clock is manual, so time has to be stepped here. The limit of 600 ticks lets a request
    // that never returns fail the two checks below instead of hanging the test.
    for (int t = 0; t < 600 && !(opened->load() && answered->load()); ++t) ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_TRUE(opened->load());
    EXPECT_TRUE(answered->load());
}

TEST_F(UhhMsgTest, DestroyedAndForeignHandlesGetAClearedResponse) {
    builder->put({.sequence = 1});
    const u32 gone = openNav();
    ASSERT_EQ(uhhSend(UhhRequest(1, 17).p32(0, gone)).status(), 0);
    // A new navigator never takes the handle of a destroyed one.
    const u32 next = newNav();
    EXPECT_NE(next, gone);
    const std::vector<u8> cleared(16, 0);
    // All 16 header bytes are zero, the status among them, so the status alone does not tell a
    // dead handle from success. A manager request to destroy an unknown handle does answer 4.
    UhhReply r = nav(gone, cmd(31));
    EXPECT_EQ(std::vector<u8>(r.bytes.begin(), r.bytes.begin() + 16), cleared);

    // Socket connection 7's navigator is out of reach of connection 8 and of its manager requests.
    UhhRequest create(1, 16);
    create.owner(UHH_COM_SOCKET, 7);
    const u32 mine = static_cast<u32>(uhhSend(create).r32(0));
    UhhRequest aimed(2, 20, mine);
    aimed.owner(UHH_COM_SOCKET, 8);
    r = uhhSend(aimed);
    EXPECT_EQ(std::vector<u8>(r.bytes.begin(), r.bytes.begin() + 16), cleared);
    aimed.owner(UHH_COM_SOCKET, 7);
    EXPECT_EQ(uhhSend(aimed).r8(0), 47);
    EXPECT_EQ(uhhSend(UhhRequest(1, 17).owner(UHH_COM_SOCKET, 8).p32(0, mine)).status(), 4);
    // Command 19 removes the navigators of the connection named in its parameter. Asked by
    // connection 8 for connection 7 it must leave them alone; asked by connection 7 itself it
    // removes mine, while next, which has another owner, stays.
    uhhSend(UhhRequest(1, 19).owner(UHH_COM_SOCKET, 8).p32(0, 7));
    EXPECT_NE(uhhNavMgr()->validateNav(mine), nullptr);
    uhhSend(UhhRequest(1, 19).owner(UHH_COM_SOCKET, 7).p32(0, 7));
    EXPECT_EQ(uhhNavMgr()->validateNav(mine), nullptr);
    EXPECT_NE(uhhNavMgr()->validateNav(next), nullptr);
}

TEST_F(UhhMsgTest, AHeldBackReplyRepeatsWholeAndAnotherCommandDiscardsIt) {
    builder->put({.sequence = 1, .samples = 40});
    const u32 h = openNav();
    nav(h, cmd(25).p8(0, 1));
    nav(h, cmd(26).i56(0, 1000));
    ASSERT_EQ(nav(h, cmd(33)).status(), 0);
    const f64 start = nav(h, cmd(32)).rI56(0);
    const UhhReply whole = nav(h, cmd(45).p16(0, 20));
    ASSERT_EQ(whole.status(), 0);
    ASSERT_GT(whole.length(), 100u);

    // The first run moved the position. Without going back to start, the second run would hold
    // other items and could not be compared with whole.
    ASSERT_EQ(nav(h, cmd(35).i56(0, start)).status(), 0);
    // A 16-byte buffer holds just the header. The reply is kept back with status 7, and the three
    // bytes from offset 4 give the full size to ask with, header plus payload.
    const UhhReply held = nav(h, cmd(45).p16(0, 20), 16);
    EXPECT_EQ(held.status(), 7);
    const u32 size = uhhLoadU24(&held.bytes[4]);
    EXPECT_EQ(size, 16 + whole.length());
    const UhhReply repeated = nav(h, cmd(kUhhRepeat), size);
    // The repeat's buffer is exactly size bytes, while whole lies in a 1 MiB buffer with fill
    // behind the reply, hence the cut.
    EXPECT_EQ(repeated.bytes, std::vector<u8>(whole.bytes.begin(), whole.bytes.begin() + size));

    ASSERT_EQ(nav(h, cmd(35).i56(0, start)).status(), 0);
    EXPECT_EQ(nav(h, cmd(45).p16(0, 20), 16).status(), 7);
    EXPECT_EQ(nav(h, cmd(20)).r8(0), 47);
    const UhhReply none = nav(h, cmd(kUhhRepeat), size);
    EXPECT_EQ(none.status(), 3);
}

TEST_F(UhhMsgTest, SelectionListsAndDirectories) {
    builder->put({.sequence = 1});
    builder->put({.sequence = 2});
    const u32 h = openNav();
    UhhReply r = nav(h, cmd(17));
    ASSERT_EQ(r.r16(0), 1);
    UhhFieldReader p = r.payload();
    EXPECT_EQ(p.u24v(), kInstrument);
    r = nav(h, cmd(22));
    ASSERT_EQ(r.r8(0), 1);
    EXPECT_EQ(r.bytes[16], kGroup);
    // A character above 0x7E is never cut to 8 bits: the directory becomes ".".
    struct DirCase {
        std::vector<u8> payload;
        u16 instruments;
    };
    // In the last row the first character is 0x012F, whose low byte is '/'. Cut to 8 bits, the
    // text would read /history and find 1 instrument instead of 0.
    const DirCase dirs[] = {
        {utf16Payload("/history"), 1},
        {{}, 0},
        {{0x01, '/', 0, 'h', 0, 'i', 0, 's', 0, 't', 0, 'o', 0, 'r', 0, 'y'}, 0},
    };
    for (const auto& d : dirs) {
        EXPECT_EQ(nav(h, cmd(16).payload(d.payload)).status(), 0);
        EXPECT_EQ(nav(h, cmd(17)).r16(0), d.instruments);
    }
}

TEST_F(UhhMsgTest, PointIndexOutOfRangeAndSummaryOnAClosedNavigator) {
    builder->put({.sequence = 1});
    const u32 h = openNav();
    ASSERT_EQ(nav(h, cmd(34)).status(), 0);
    EXPECT_EQ(nav(h, cmd(42).p16(0, 2)).status(), 0);
    EXPECT_EQ(nav(h, cmd(42).p16(0, 3)).status(), 3);
    EXPECT_EQ(nav(h, cmd(43).p16(0, 3)).status(), 3);
    const UhhReply summary = nav(h, cmd(46));
    ASSERT_EQ(summary.status(), 0);
    // The summary has one byte a character, unlike the two-byte characters of a directory payload.
    const std::string text(summary.bytes.begin() + 16, summary.bytes.begin() + 16 + summary.length());
    EXPECT_NE(text.find("HISTORY SUMMARY"), std::string::npos);
    EXPECT_NE(text.find("Total slices: 1\n"), std::string::npos);
    nav(h, cmd(24));
    EXPECT_EQ(nav(h, cmd(46)).status(), 16);
}

}  // namespace
