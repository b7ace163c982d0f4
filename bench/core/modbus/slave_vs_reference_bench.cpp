// Our Modbus/TCP slave beside a libmodbus reference server on loopback, in one program run: the
// same libmodbus client code sends the same request mix to each. Each iteration is one round of the
// mix; counters give requests per second and p50/p99 latency per request. tools/bench.sh prints
// the time ratio ours / reference (goal: ours at least as fast).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "mbtcp/fb_modbus.h"
#include "param/rules.h"

namespace {

// The mix: a block of numeric parameters, a single value and the identity registers.
constexpr u16 kBlockStart = 22528;
constexpr u16 kBlockCount = 10;

class Reference {
public:
    Reference() : ctx_(modbus_new_tcp("127.0.0.1", 0)), map_(modbus_mapping_new(0, 0, 65536, 65536)) {
        listen_ = modbus_tcp_listen(ctx_, 1);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Reference() {
        stop_.store(true);
        shutdown(listen_, SHUT_RDWR);
        if (client_ >= 0) shutdown(client_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    u16 port() const { return port_; }

private:
    void serve() {
        while (!stop_.load()) {
            int s = listen_;
            if (modbus_tcp_accept(ctx_, &s) < 0) return;
            client_ = s;
            u8 query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(ctx_, query);
                if (n < 0) break;
                if (n > 0) modbus_reply(ctx_, query, n, map_);
            }
            close(s);
            client_ = -1;
        }
    }

    modbus_t* ctx_;
    modbus_mapping_t* map_;
    int listen_ = -1;
    std::atomic<int> client_{-1};
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Latencies {
    std::vector<double> us;
    double seconds = 0;
    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
    }
};

modbus_t* client(u16 port) {
    modbus_t* m = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(m, 255);
    if (modbus_connect(m) != 0) {
        modbus_free(m);
        return nullptr;
    }
    return m;
}

// One round of the mix; false when a request failed.
bool mix(modbus_t* m, Latencies& lat) {
    u16 regs[kBlockCount];
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = modbus_read_registers(m, kBlockStart, kBlockCount, regs) == kBlockCount;
    ok = ok && modbus_read_registers(m, 123, 1, regs) == 1;
    ok = ok && modbus_read_input_registers(m, 121, 2, regs) == 2;
    const auto t1 = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / 3;
    lat.us.push_back(us);
    lat.seconds += us * 3 / 1e6;
    return ok;
}

// Both servers live for the whole program run, each with one connected client.
struct Servers {
    std::unique_ptr<fb_modbus> ours;
    Reference reference;
    modbus_t* oursClient = nullptr;
    modbus_t* referenceClient = nullptr;

    Servers() {
        ours = std::make_unique<fb_modbus>(MbListenConfig{INADDR_LOOPBACK, 0});
        ours->start();
        while (ours->manager()->boundPort() == 0) taskDelay(1);
        oursClient = client(ours->manager()->boundPort());
        referenceClient = client(reference.port());
    }
};

Servers& servers() {
    // Started once and never torn down: the process ends with them.
    static Servers* s = [] {
        kernel::clockStart(kernel::ClockMode::Real);
        initialise_x();
        create_ParameterDBSem();
        return new Servers();
    }();
    return *s;
}

void run_mix(benchmark::State& state, modbus_t* m) {
    if (m == nullptr) {
        state.SkipWithError("cannot connect");
        return;
    }
    Latencies lat;
    for (auto _ : state) {
        if (!mix(m, lat)) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["req_s"] = static_cast<double>(lat.us.size() * 3) / lat.seconds;
    state.counters["p50_us"] = lat.percentile(0.50);
    state.counters["p99_us"] = lat.percentile(0.99);
}

void BM_LibmodbusReference(benchmark::State& state) { run_mix(state, servers().referenceClient); }

void BM_OurSlave(benchmark::State& state) {
    run_mix(state, servers().oursClient);
    state.SetLabel("vs:BM_LibmodbusReference max:1.0");
}

BENCHMARK(BM_LibmodbusReference)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurSlave)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
