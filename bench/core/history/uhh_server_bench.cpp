// Trend draws through the local history server beside the same items through uhhMsg in process:
// 100 one-second samples of a 16-point history, each sample one navigator item, from one time. The
// items come as reply bytes either way, so both decode them into the items a draw reads. Two more
// rows are what a socket between the web task and the server costs at the least: a draw's request
// and reply bytes exchanged between two plain threads, back to back and after each in-process draw.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <thread>

#include "base/be.h"
#include "exchange/exchange.h"
#include "history/uhh_nav_mgr.h"
#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "testsupport/uhh_history_builder.h"

using namespace history;
using namespace historytest;

namespace {

constexpr int kSamples = 100;
constexpr f64 kInterval = 1000;
constexpr f64 kFrom = (8.0 * 1704067200 + 8.0 * 50) * 125;  // 50 s into the history

struct Server {
    std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
    u32 handle = 0;

    Server() {
        kernel::clockStart(kernel::ClockMode::Real);
        initialise_x();
        ios::iosReset();
        ios::iosDevAdd("/history", volume);
        std::vector<UhhPointHeader> points(16);
        for (std::size_t i = 0; i < points.size(); ++i) points[i].number = static_cast<u16>(i);
        FileSpec spec;
        spec.sequence = 1;
        spec.samples = 400;
        HistoryBuilder(volume, points).put(spec);
        uhhSetServerPort(0);
        uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
        uhhCreateSocketServer();
        while (uhhBoundPort() == 0) taskDelay(1);
        handle = open();
    }
    // The navigators close while the I/O system they read through is still there.
    ~Server() { uhhReset(); }

    static void send(std::vector<u8>* req, std::vector<u8>* res) { uhhMsg(req->data(), res->data(), res->size()); }

    // A native navigator on the group, forward, one-second items.
    static u32 open() {
        std::vector<u8> req(64, 0), res(1 << 16, 0);
        req[3] = UHH_COM_NATIVE;
        req[9] = 17;
        send(&req, &res);
        req[8] = UHH_TARGET_MANAGER;
        req[9] = 16;
        send(&req, &res);
        const u32 h = load_be<u32>(&res[4]);
        req[8] = UHH_TARGET_NAV;
        store_be<u32>(&req[10], h);
        const std::u16string dir = u"/history";
        uhhStoreU24(req.data(), static_cast<u32>(2 * dir.size()));
        for (std::size_t i = 0; i < dir.size(); ++i) store_be<u16>(&req[32 + 2 * i], dir[i]);
        req[9] = 16;
        send(&req, &res);
        uhhStoreU24(req.data(), 0);
        auto command = [&](u8 c, std::initializer_list<u8> params) {
            req[9] = c;
            std::fill(req.begin() + 14, req.begin() + 32, 0);
            std::size_t i = 14;
            for (u8 p : params) req[i++] = p;
            send(&req, &res);
        };
        command(18,
                {static_cast<u8>(kInstrument >> 16), static_cast<u8>(kInstrument >> 8), static_cast<u8>(kInstrument)});
        command(21, {0xFF, 0});
        command(23, {kGroup, 0, 0, 0});
        command(25, {1});
        uhhStoreI56(&req[14], kInterval);
        req[9] = 26;
        send(&req, &res);
        return h;
    }
};

Server& server() {
    static Server s;
    return s;
}

// The draw's items through uhhMsg, each reply decoded as the client decodes it.
class InProcessDraw {
public:
    explicit InProcessDraw(u32 handle) : req_(32, 0), res_(1 << 16, 0), items_(kSamples) {
        req_[3] = UHH_COM_NATIVE;
        req_[8] = UHH_TARGET_NAV;
        store_be<u32>(&req_[10], handle);
    }

    bool run() {
        req_[9] = 35;
        uhhStoreI56(&req_[14], kFrom);
        Server::send(&req_, &res_);
        req_[9] = 44;
        bool ok = true;
        for (auto& item : items_) {
            Server::send(&req_, &res_);
            UhhFieldReader reply(&res_[UHH_RES_HEADER], uhhLoadU24(res_.data()));
            ok = ok && res_[3] == 0 && resGetItem(reply, kUhhProtocolVersion, &item);
        }
        return ok;
    }

private:
    std::vector<u8> req_, res_;
    std::vector<UhhDataItem> items_;
};

void BM_DrawItemsInProcess(benchmark::State& state) {
    InProcessDraw draw(server().handle);
    for (auto _ : state) {
        if (!draw.run()) state.SkipWithError("item failed");
    }
}
BENCHMARK(BM_DrawItemsInProcess)->Unit(benchmark::kMillisecond);

// The bytes of one draw on the wire: the client's four requests (filter, position, the run of
// items, the first sample's real time) and the replies the protocol core gives them.
struct DrawBytes {
    std::vector<u8> requests, replies;
    bool ok = true;  // every request answered 0
};

DrawBytes drawBytes(u32 handle) {
    DrawBytes bytes;
    std::vector<u8> res(1 << 20, 0);
    auto exchange = [&](u8 command, auto params) {
        std::vector<u8> req(UHH_REQ_HEADER, 0);
        req[UHH_REQ_COM] = UHH_COM_SOCKET;
        req[UHH_REQ_TARGET] = UHH_TARGET_NAV;
        req[UHH_REQ_CMD] = command;
        store_be<u32>(&req[UHH_REQ_HANDLE], handle);
        params(&req[UHH_REQ_PARAM]);
        bytes.requests.insert(bytes.requests.end(), req.begin(), req.end());
        req[UHH_REQ_COM] = UHH_COM_NATIVE;  // the navigator here is an in-process one
        uhhMsg(req.data(), res.data(), static_cast<u32>(res.size()));
        bytes.ok = bytes.ok && res[UHH_RES_STATUS] == 0;
        bytes.replies.insert(bytes.replies.end(), res.begin(), res.begin() + UHH_RES_HEADER + uhhLoadU24(res.data()));
    };
    exchange(48, [](u8* p) { store_be<i32>(p, -1); });
    exchange(35, [](u8* p) { uhhStoreI56(p, kFrom); });
    exchange(45, [](u8* p) { store_be<u16>(p, kSamples); });
    exchange(36, [](u8* p) { uhhStoreI56(p, std::trunc(kFrom / kInterval) * kInterval); });
    return bytes;
}

bool sendAll(int s, const u8* from, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t r = send(s, from + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool recvAll(int s, u8* to, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t r = recv(s, to + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Two plain threads over a loopback TCP connection, blocking send and recv, no kernel layer and no
// protocol: the partner answers each request's bytes with the reply's bytes.
class PlainExchange {
public:
    explicit PlainExchange(DrawBytes bytes)
        : bytes_(std::move(bytes)), in_(bytes_.replies.size()), out_(bytes_.requests.size()) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 && listen(listener, 1) == 0) {
            client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                server_ = accept(listener, nullptr, nullptr);
        }
        close(listener);
        const int one = 1;
        setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the history server's
        partner_ = std::thread([this] {
            while (recvAll(server_, out_.data(), out_.size()) &&
                   sendAll(server_, bytes_.replies.data(), bytes_.replies.size())) {
            }
        });
    }
    ~PlainExchange() {
        shutdown(client_, SHUT_RDWR);
        partner_.join();
        close(client_);
        close(server_);
    }
    PlainExchange(const PlainExchange&) = delete;
    PlainExchange& operator=(const PlainExchange&) = delete;

    bool roundTrip() {
        return sendAll(client_, bytes_.requests.data(), bytes_.requests.size()) &&
               recvAll(client_, in_.data(), in_.size());
    }

private:
    DrawBytes bytes_;
    std::vector<u8> in_, out_;
    int client_ = -1, server_ = -1;
    std::thread partner_;
};

// What the socket between the web task and the history server costs at the least: one round trip
// of a draw's bytes through the plain exchange. The in-process draw plus this is the floor of any
// design with that socket; the ratio printed beside the in-process draw is what it adds.
void BM_DrawPlainSocketRoundTrip(benchmark::State& state) {
    server();
    DrawBytes bytes = drawBytes(Server::open());  // a navigator of its own: the draws' are left as they are
    if (!bytes.ok) state.SkipWithError("no draw to take the bytes of");
    state.counters["reply_bytes"] = static_cast<double>(bytes.replies.size());
    PlainExchange exchange(std::move(bytes));
    for (auto _ : state) {
        if (!exchange.roundTrip()) state.SkipWithError("round trip failed");
    }
    state.SetLabel("vs:BM_DrawItemsInProcess");
}
BENCHMARK(BM_DrawPlainSocketRoundTrip)->Unit(benchmark::kMillisecond);

// The same round trip after each in-process draw, as a plain design would make it: between round
// trips the partner thread idles as long as the server's task does between draws, so each wake-up
// costs what it costs a draw, where the loop above keeps both threads warm.
void BM_DrawItemsInProcessThenPlainRoundTrip(benchmark::State& state) {
    InProcessDraw draw(server().handle);
    DrawBytes bytes = drawBytes(Server::open());
    if (!bytes.ok) state.SkipWithError("no draw to take the bytes of");
    PlainExchange exchange(std::move(bytes));
    for (auto _ : state) {
        if (!draw.run() || !exchange.roundTrip()) state.SkipWithError("draw failed");
    }
    state.SetLabel("vs:BM_DrawItemsInProcess");
}
BENCHMARK(BM_DrawItemsInProcessThenPlainRoundTrip)->Unit(benchmark::kMillisecond);

void BM_WebGetDrawDataThroughServer(benchmark::State& state) {
    server();
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    HeaderData* header = AllocHeaderData();
    DrawData* draw = AllocDrawData(0, 0);
    if (nav == nullptr || GetHeaderData(nav, kGroup, -1, header, 1, kInterval) != 0) state.SkipWithError("no client");
    for (auto _ : state) {
        if (WebGetDrawData(nav, kGroup, kSamples, -1, draw, 0, kInterval, false, -1, 0, kFrom) != 0 ||
            draw->samples != kSamples)
            state.SkipWithError("draw failed");
    }
    state.SetLabel("vs:BM_DrawItemsInProcess max:1.5");
    KillDrawData(draw);
    KillHeaderData(header);
    KillUhhNav(nav);
}
BENCHMARK(BM_WebGetDrawDataThroughServer)->Unit(benchmark::kMillisecond);

}  // namespace
