// Trend draws through the local history server beside the same items through uhhMsg in process:
// 100 one-second samples of a 16-point history, each sample one navigator item, from one time. The
// items come as reply bytes either way, so both decode them into the items a draw reads.
#include <benchmark/benchmark.h>

#include <memory>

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
        HistoryBuilder(volume, points).put({.sequence = 1, .samples = 400});
        uhhSetServerPort(0);
        uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
        uhhCreateSocketServer();
        while (uhhBoundPort() == 0) taskDelay(1);
        handle = open();
    }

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

void BM_DrawItemsInProcess(benchmark::State& state) {
    Server& s = server();
    std::vector<u8> req(32, 0), res(1 << 16, 0);
    std::vector<UhhDataItem> items(kSamples);
    req[3] = UHH_COM_NATIVE;
    req[8] = UHH_TARGET_NAV;
    store_be<u32>(&req[10], s.handle);
    for (auto _ : state) {
        req[9] = 35;
        uhhStoreI56(&req[14], kFrom);
        Server::send(&req, &res);
        req[9] = 44;
        for (auto& item : items) {
            Server::send(&req, &res);
            UhhFieldReader reply(&res[UHH_RES_HEADER], uhhLoadU24(res.data()));
            if (res[3] != 0 || !uhhDecodeItem(reply, kUhhProtocolVersion, &item)) state.SkipWithError("item failed");
        }
    }
}
BENCHMARK(BM_DrawItemsInProcess)->Unit(benchmark::kMillisecond);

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
