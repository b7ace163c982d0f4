// Our Modbus/TCP slave beside a libmodbus reference server on loopback, in one program run: the
// same libmodbus client code sends the same request mix to each. Each iteration is one round of the
// mix; counters give requests per second and p50/p99 latency per request. tools/bench.sh prints
// the time ratio ours / reference (goal: ours at least as fast).
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "mbtcp/fb_modbus.h"
#include "param/rules.h"
#include "reference_server.h"

namespace {

// The mix: a block of numeric parameters, a single value and the identity registers.
constexpr u16 kBlockStart = 22528;
constexpr u16 kBlockCount = 10;

struct Latencies {
    std::vector<double> us;
    double seconds = 0;
    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
    }
};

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
    benchmodbus::ReferenceServer reference;
    modbus_t* oursClient = nullptr;
    modbus_t* referenceClient = nullptr;

    Servers() {
        ours = std::make_unique<fb_modbus>(MbListenConfig{INADDR_LOOPBACK, 0});
        ours->start();
        while (ours->manager()->boundPort() == 0) taskDelay(1);
        oursClient = benchmodbus::connectClient("127.0.0.1", ours->manager()->boundPort(), 255);
        referenceClient = benchmodbus::connectClient("127.0.0.1", reference.port(), 255);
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
