// The local history server over real loopback connections: slots and their reuse, frames that
// arrive in pieces, malformed frames, a connection's navigators destroyed with it, a large reply in
// one piece, and the refresher's request before a manager exists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kernel/clock.h"
#include "uhh_nav_fixture.h"

using namespace history;
using namespace historytest;

namespace {

// Bounds every wait of the test on a peer; a fault shows as a failed read, never a hang.
constexpr int kReceiveSeconds = 10;

class Peer {
public:
    explicit Peer(u16 port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{kReceiveSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    bool sendBytes(const u8* p, std::size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
    // Exactly n bytes, or fewer when the server closed the connection.
    std::vector<u8> receive(std::size_t n) {
        std::vector<u8> out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // One request, its whole reply; an empty reply when the server closed the connection.
    UhhReply ask(const UhhRequest& r) {
        if (!sendBytes(r.bytes.data(), r.bytes.size())) return {};
        std::vector<u8> head = receive(UHH_RES_HEADER);
        if (head.size() < UHH_RES_HEADER) return {};
        const std::vector<u8> payload = receive(uhhLoadU24(head.data()));
        head.insert(head.end(), payload.begin(), payload.end());
        return {head};
    }
    // True while the server keeps the connection and has sent nothing.
    bool openToServer() {
        u8 b;
        return recv(fd_, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    // True when the server ends the connection (nothing more can be read).
    bool closedByServer() {
        u8 b;
        return recv(fd_, &b, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

template <class Done>
bool eventually(Done done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

class UhhServerTest : public UhhServingTest {
protected:
    static UhhRequest version() { return UhhRequest(UHH_TARGET_GLOBAL, 16); }
    static void advanceSeconds(int seconds) {
        ASSERT_TRUE(kernel::clockAdvance(static_cast<std::uint64_t>(seconds) * 1'000'000'000u));
    }
    // Asked through uhhMsg, under its lock, as the server's tasks change the navigators: a live
    // navigator answers an unknown command with a status, a destroyed one leaves the reply empty.
    static bool live(u32 h) { return nav(h, cmd(15)).status() != 0; }
    u32 remoteNav(Peer& p) { return static_cast<u32>(p.ask(UhhRequest(UHH_TARGET_MANAGER, 16)).r32(0)); }
};

TEST_F(UhhServerTest, RepeatedCreationKeepsTheOneServer) {
    ASSERT_TRUE(uhhCreateSocketServer());
    EXPECT_EQ(uhhBoundPort(), port);
    Peer p(port);
    EXPECT_EQ(p.ask(version()).r16(0), kUhhProtocolVersion);
}

TEST_F(UhhServerTest, AFifthConnectionIsClosedAndAFreedSlotIsReused) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>(port));
        ASSERT_EQ(peers.back()->ask(version()).r16(0), kUhhProtocolVersion) << i;
    }
    Peer fifth(port);
    ASSERT_TRUE(fifth.connected());
    EXPECT_TRUE(fifth.closedByServer());
    // Once the first connection's task has ended, a new connection takes its slot.
    const u32 h = remoteNav(*peers[0]);
    peers[0]->close();
    ASSERT_TRUE(eventually([h] { return !live(h); }));
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Peer again(port);
        served = again.ask(version()).bytes.size() == UHH_RES_HEADER;
    }
    EXPECT_TRUE(served);
    for (std::size_t i = 1; i < peers.size(); ++i) EXPECT_EQ(peers[i]->ask(version()).r16(0), kUhhProtocolVersion);
}

// A client that has sent no whole request for a minute, after its last reply or half-way through
// a frame, is closed; one that asks keeps its connection.
TEST_F(UhhServerTest, AConnectionAMinuteWithoutARequestIsClosed) {
    Peer asking(port), silent(port), halfway(port);
    ASSERT_EQ(asking.ask(version()).r16(0), kUhhProtocolVersion);
    ASSERT_EQ(silent.ask(version()).r16(0), kUhhProtocolVersion);
    ASSERT_TRUE(halfway.sendBytes(version().bytes.data(), 20));
    advanceSeconds(50);
    ASSERT_EQ(asking.ask(version()).r16(0), kUhhProtocolVersion);
    advanceSeconds(9);
    EXPECT_TRUE(silent.openToServer());
    EXPECT_TRUE(halfway.openToServer());
    advanceSeconds(2);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(halfway.closedByServer());
    EXPECT_EQ(asking.ask(version()).r16(0), kUhhProtocolVersion) << "asked 11 s ago";
}

// With every slot held, a newcomer gets the slot of the connection that has gone longest without a
// request, once that is five seconds: idle clients do not shut the web's requests out.
TEST_F(UhhServerTest, AFullServerGivesTheSlotIdleLongestToANewcomer) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < UhhSktServer::kSlots; ++i) {
        peers.push_back(std::make_unique<Peer>(port));
        ASSERT_EQ(peers.back()->ask(version()).r16(0), kUhhProtocolVersion) << i;
    }
    advanceSeconds(3);
    for (int i = 1; i < UhhSktServer::kSlots; ++i) ASSERT_EQ(peers[i]->ask(version()).r16(0), kUhhProtocolVersion);
    advanceSeconds(1);
    Peer early(port);
    EXPECT_TRUE(early.closedByServer()) << "none idle five seconds yet";
    advanceSeconds(2);
    Peer newcomer(port);
    const UhhReply served = newcomer.ask(version());
    ASSERT_EQ(served.bytes.size(), UHH_RES_HEADER) << "the newcomer was not served";
    EXPECT_EQ(served.r16(0), kUhhProtocolVersion);
    EXPECT_TRUE(peers[0]->closedByServer()) << "idle 6 s, the others 3 s";
    for (int i = 1; i < UhhSktServer::kSlots; ++i) EXPECT_EQ(peers[i]->ask(version()).r16(0), kUhhProtocolVersion);
    Peer late(port);
    EXPECT_TRUE(late.closedByServer()) << "all have just asked";
}

TEST_F(UhhServerTest, FramesInPiecesAreServedAndMalformedOnesEndOnlyTheirConnection) {
    Peer other(port);
    ASSERT_EQ(other.ask(version()).status(), 0);
    Peer p(port);
    const UhhRequest r = version();
    ASSERT_TRUE(p.sendBytes(r.bytes.data(), 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(p.sendBytes(r.bytes.data() + 20, 12));
    const std::vector<u8> head = p.receive(UHH_RES_HEADER);
    ASSERT_EQ(head.size(), UHH_RES_HEADER);
    EXPECT_EQ(load_be<u16>(&head[4]), kUhhProtocolVersion);

    // A directory of 256 characters is the longest payload; one byte more is malformed.
    const u32 h = remoteNav(p);
    UhhRequest dir(UHH_TARGET_NAV, 16, h);
    dir.payload(std::vector<u8>(512, 0x41));
    EXPECT_EQ(p.ask(dir).status(), 0);
    dir.payload(std::vector<u8>(513, 0x41));
    EXPECT_TRUE(p.ask(dir).bytes.empty());
    EXPECT_TRUE(eventually([h] { return !live(h); }));
    EXPECT_EQ(other.ask(version()).r16(0), kUhhProtocolVersion);
}

TEST_F(UhhServerTest, ClosingAConnectionDestroysExactlyItsNavigators) {
    Peer a(port), b(port);
    const u32 a1 = remoteNav(a), a2 = remoteNav(a), b1 = remoteNav(b);
    const u32 native = newNav();
    a.close();
    ASSERT_TRUE(eventually([&] { return !live(a1); }));
    EXPECT_FALSE(live(a2));
    EXPECT_TRUE(live(b1));
    EXPECT_TRUE(live(native));
    // b cannot reach the native navigator, nor destroy it.
    EXPECT_EQ(b.ask(UhhRequest(UHH_TARGET_NAV, 20, native)).r8(0), 0);
    EXPECT_EQ(b.ask(UhhRequest(UHH_TARGET_NAV, 20, b1)).r8(0), 47);
    EXPECT_EQ(b.ask(UhhRequest(UHH_TARGET_MANAGER, 17).p32(0, native)).status(), 4);
}

// The group opened forward with one-second items, at its earliest time, through `ask`.
void openGroup(const std::function<UhhReply(UhhRequest)>& ask) {
    ask(UhhRequest(UHH_TARGET_NAV, 16).payload(utf16Payload("/history")));
    ask(UhhRequest(UHH_TARGET_NAV, 18).p8(0, 0x1A).p8(1, 0x2B).p8(2, 0x3C));
    ask(UhhRequest(UHH_TARGET_NAV, 21).p8(0, 0xFF).p8(1, 0));
    EXPECT_EQ(ask(UhhRequest(UHH_TARGET_NAV, 23).p8(0, kGroup)).status(), 0);
    ask(UhhRequest(UHH_TARGET_NAV, 25).p8(0, 1));
    ask(UhhRequest(UHH_TARGET_NAV, 26).i56(0, 1000));
    EXPECT_EQ(ask(UhhRequest(UHH_TARGET_NAV, 33)).status(), 0);
}

// The reply a request got in process, cut to its length.
std::vector<u8> replyBytes(const UhhReply& r) {
    return std::vector<u8>(r.bytes.begin(), r.bytes.begin() + UHH_RES_HEADER + r.length());
}

TEST_F(UhhServerTest, ALargeReplyArrivesWholeAsInProcess) {
    builder->put({.sequence = 1, .samples = 400});
    Peer p(port);
    const u32 remote = remoteNav(p);
    const u32 local = openNav();
    auto setUp = [](const std::function<UhhReply(UhhRequest)>& ask) {
        openGroup(ask);
        return ask(UhhRequest(UHH_TARGET_NAV, 45).p16(0, 350));
    };
    const UhhReply viaSocket = setUp([&](UhhRequest r) {
        store_be<u32>(&r.bytes[UHH_REQ_HANDLE], remote);
        return p.ask(r);
    });
    const UhhReply inProcess = setUp([&](UhhRequest r) { return nav(local, r); });
    ASSERT_EQ(viaSocket.status(), 0);
    EXPECT_EQ(viaSocket.r16(0), 350);
    EXPECT_GT(viaSocket.length(), 10000u);
    EXPECT_EQ(viaSocket.bytes, replyBytes(inProcess));
}

// A client sends a draw's requests in one write: the replies come in their order, each as in
// process, the large ones among them and those after the large ones included.
TEST_F(UhhServerTest, RequestsSentTogetherAreAnsweredInOrderAsInProcess) {
    builder->put({.sequence = 1, .samples = 400});
    Peer p(port);
    const u32 remote = remoteNav(p);
    const u32 local = openNav();
    openGroup([&](UhhRequest r) {
        store_be<u32>(&r.bytes[UHH_REQ_HANDLE], remote);
        return p.ask(r);
    });
    openGroup([&](UhhRequest r) { return nav(local, r); });
    const std::vector<UhhRequest> draw = {
        UhhRequest(UHH_TARGET_NAV, 48).p32(0, 0xFFFFFFFF), UhhRequest(UHH_TARGET_NAV, 33),
        UhhRequest(UHH_TARGET_NAV, 45).p16(0, 300),        UhhRequest(UHH_TARGET_NAV, 32),
        UhhRequest(UHH_TARGET_NAV, 45).p16(0, 50),         UhhRequest(UHH_TARGET_NAV, 45).p16(0, 2),
    };
    for (int round = 0; round < 2; ++round) {  // the second with the buffers the first left
        std::vector<u8> together;
        for (UhhRequest r : draw) {
            store_be<u32>(&r.bytes[UHH_REQ_HANDLE], remote);
            together.insert(together.end(), r.bytes.begin(), r.bytes.end());
        }
        ASSERT_TRUE(p.sendBytes(together.data(), together.size()));
        for (const UhhRequest& r : draw) {
            std::vector<u8> got = p.receive(UHH_RES_HEADER);
            ASSERT_EQ(got.size(), UHH_RES_HEADER) << "command " << int{r.bytes[UHH_REQ_CMD]};
            const std::vector<u8> payload = p.receive(uhhLoadU24(got.data()));
            got.insert(got.end(), payload.begin(), payload.end());
            const UhhReply expected = nav(local, r);
            EXPECT_EQ(expected.status(), 0) << "command " << int{r.bytes[UHH_REQ_CMD]};
            EXPECT_EQ(got, replyBytes(expected)) << "command " << int{r.bytes[UHH_REQ_CMD]} << ", round " << round;
        }
    }
}

TEST_F(UhhServerTest, TheRefresherIsAnswered4UntilAManagerExists) {
    uhhReset();
    const UhhRequest refresh(UHH_TARGET_MANAGER, 20);
    EXPECT_EQ(uhhSend(refresh).status(), 4);
    ASSERT_TRUE(uhhCreateRefresher());
    ASSERT_TRUE(uhhCreateRefresher());
    EXPECT_EQ(uhhSend(UhhRequest(UHH_TARGET_GLOBAL, 17)).status(), 0);
    EXPECT_EQ(uhhSend(refresh).status(), 0);
}

}  // namespace
