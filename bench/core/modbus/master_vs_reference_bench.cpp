// The Modbus master's device tasks beside the libmodbus client, each reading libmodbus reference
// servers in one program run (each side has servers of its own: a server serves one client at a
// time). tools/bench.sh prints the time ratio ours / libmodbus.
//   One-shot: one device reads 10 registers per request, one-shot requests queued back to back.
//   Polling: 8 devices on 8 loopback addresses each sweep a high list of 10-register reads over and
//   over (the clock keeps the list due); beside them 8 libmodbus client threads read the same
//   registers over and over. Both sides run free and are timed alike: an iteration ends once every
//   poller has made a sweep's worth of requests more, seen by the same poll of their counts.
//   A device's run loop sleeps one system-clock tick after every sweep (to the next tick boundary,
//   8.3 ms on average at 60 Hz); the libmodbus threads have no such pause. A probe beside the
//   devices sleeps one tick over and over and shows how long that sleep really lasts (sleep_ms_*)
//   and how far past its tick boundary it ends (late_ms_*).
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "master/mc_device.h"
#include "reference_server.h"
#include "systime/system_ticks.h"

namespace {

constexpr u16 kRegister = 100;
constexpr u16 kCount = 10;
constexpr int kBatch = 64;        // one-shot requests per iteration
constexpr int kDevices = 8;       // polling devices, one loopback address each
constexpr int kSweep = 250;       // requests in a sweep of each device's high list
constexpr u16 kGroupStride = 40;  // reads of 10 registers this far apart are never merged together
constexpr int kOneShotAddress = kDevices;

std::string address(int i) { return "127.0.0." + std::to_string(3 + i); }

// One request of 10 registers on the one-shot list (a merged read of ten values sends the same).
class TenRegisters final : public mc_dataRead {
public:
    explicit TenRegisters(u16 reg) : mc_dataRead(MC_READ_HOLDING_REGISTERS, reg, kCount) {}
};

// Waits until count() reaches done + n, then moves done on by n; false when it did not within a
// bound (a slave that stopped answering). The count is looked at every 100 us and between two
// looks each() runs: the waiting thread sleeps, as a thread blocked on a barrier would, and takes
// no processor from the pollers it times.
template <typename Count, typename Each>
bool awaitCount(u32 n, u64& done, Count count, Each each) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const u64 now = count();
        if (now >= done + n) {
            done += n;
            return true;
        }
        if (std::chrono::steady_clock::now() > bound) return false;
        each();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A device task of the master with a connection pool of its own; it lives for the whole run.
struct Device {
    mc_socketPool pool;
    mc_deviceRunnable runnable;
    OSTask task;
    Device(int number, const std::string& host)
        : runnable(static_cast<i16>(number), &pool), task(name(number).c_str(), 103, 0, 4000, &runnable) {
        runnable.setAddressOrName(host.c_str());
        runnable.setEnable(true);
        task.start();
    }
    static std::string name(int number) {
        char n[8];
        std::snprintf(n, sizeof n, "MC%02d", number);
        return n;
    }
    // Waits until the device has exchanged n more requests than the earlier calls waited for.
    template <typename Each>
    bool await(u32 n, Each each) {
        return awaitCount(
            n, awaited, [this] { return exchanged += runnable.getTOTAL_RQ(); }, each);
    }
    // Waits until the device has stopped exchanging (its list is no longer due once the clock
    // stands) and forgets what it exchanged.
    void settle() {
        for (u64 last = ~u64{0}; last != exchanged;) {
            last = exchanged;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            exchanged += runnable.getTOTAL_RQ();
        }
        awaited = exchanged;
    }
    u64 exchanged = 0;
    u64 awaited = 0;
};

// Servers on 9 loopback addresses with one port per side, started once for the whole run: one per
// polling device, the last for the one-shot reads.
struct Rig {
    std::vector<std::unique_ptr<benchmodbus::ReferenceServer>> ours;
    std::vector<std::unique_ptr<benchmodbus::ReferenceServer>> reference;
    Rig() {
        kernel::clockStart(kernel::ClockMode::Real);
        for (auto* side : {&ours, &reference}) {
            for (int i = 0; i <= kOneShotAddress; ++i) {
                const u16 port = side->empty() ? 0 : (*side)[0]->port();
                side->push_back(std::make_unique<benchmodbus::ReferenceServer>(address(i).c_str(), port));
            }
        }
        mc_deviceRunnable::setSlavePort(ours[0]->port());
    }
    u16 referencePort() const { return reference[0]->port(); }
};

// Sleeps one system-clock tick over and over, as a device does between sweeps, and keeps how long
// each sleep took and how far past its tick boundary it ended (kernel clock, nanoseconds).
class TickSleepProbe {
public:
    TickSleepProbe()
        : thread_([this] {
              while (!stop_.load()) {
                  const u64 before = kernel::clockNowNs();
                  const u64 boundary = boundaryAfter(tickGet());
                  taskDelay(1);
                  const u64 after = kernel::clockNowNs();
                  slept_.push_back(after - before);
                  late_.push_back(after > boundary ? after - boundary : 0);
              }
          }) {}
    ~TickSleepProbe() { finish(); }
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Median, 90th percentile and largest, in milliseconds, into the benchmark's counters.
    void report(benchmark::State& state) {
        finish();
        for (auto [name, samples] : {std::pair{"sleep", &slept_}, std::pair{"late", &late_}}) {
            if (samples->empty()) continue;
            std::sort(samples->begin(), samples->end());
            const auto at = [&](std::size_t percent) {
                return static_cast<double>((*samples)[(samples->size() - 1) * percent / 100]) / 1e6;
            };
            state.counters[std::string(name) + "_ms_p50"] = at(50);
            state.counters[std::string(name) + "_ms_p90"] = at(90);
            state.counters[std::string(name) + "_ms_max"] = at(100);
        }
    }

private:
    // The first nanosecond of the tick after `tick` (the clock's rate stays at its start value).
    static u64 boundaryAfter(u32 tick) {
        const u64 rate = static_cast<u64>(sysClkRateGet());
        const u64 next = static_cast<u32>(tick - kernel::clockFirstTick()) + u64{1};
        return (next * 1000000000ULL + rate - 1) / rate;
    }

    std::atomic<bool> stop_{false};
    std::vector<u64> slept_;
    std::vector<u64> late_;
    std::thread thread_;
};

Rig& rig() {
    static Rig* r = new Rig();
    return *r;
}

void BM_LibmodbusOneShotReads(benchmark::State& state) {
    modbus_t* m = benchmodbus::connectClient(address(kOneShotAddress).c_str(), rig().referencePort(), 1);
    if (m == nullptr) {
        state.SkipWithError("cannot connect");
        return;
    }
    u16 regs[kCount];
    bool failed = false;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (modbus_read_registers(m, kRegister, kCount, regs) != kCount) failed = true;
        }
    }
    if (failed) state.SkipWithError("a request failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
    modbus_close(m);
    modbus_free(m);
}

void BM_MasterOneShotReads(benchmark::State& state) {
    rig();
    static Device* const device = [] {
        auto* d = new Device(kDevices, address(kOneShotAddress));
        d->runnable.setEnableMerge(false);
        return d;
    }();
    std::vector<mc_data*> queued;
    const auto queueBatch = [&] {
        for (int i = 0; i < kBatch; ++i) {
            queued.push_back(new TenRegisters(kRegister));
            device->runnable.add(queued.back(), MC_ACYCLIC);
        }
    };
    // One batch ahead, so that the device never runs dry (and sleeps a tick) between iterations.
    queueBatch();
    bool answered = true;
    for (auto _ : state) {
        queueBatch();
        answered = answered && device->await(kBatch, [] {});
    }
    answered = answered && device->await(kBatch, [] {});
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel("vs:BM_LibmodbusOneShotReads max:1.25");
    if (!answered || device->runnable.getStatus() != MC_SUCCESS) state.SkipWithError("a request failed");
    // Between two iterations of its loop the device holds no transaction.
    device->runnable.lock();
    for (mc_data* item : queued) mc_data::deleteTransaction(item);
    device->runnable.unlock();
}

void BM_LibmodbusPolling(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<u64> exchanged[kDevices] = {};
    // Connected before the clock runs, as the devices are.
    std::latch connected(kDevices + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kDevices; ++i) {
        clients.emplace_back([&, i] {
            modbus_t* m = benchmodbus::connectClient(address(i).c_str(), rig().referencePort(), 1);
            connected.arrive_and_wait();
            if (m == nullptr) {
                failed.store(true);
                return;
            }
            u16 regs[kCount];
            while (!stop.load()) {
                for (int r = 0; r < kSweep && !stop.load(); ++r) {
                    const u16 reg = static_cast<u16>(kRegister + r * kGroupStride);
                    if (modbus_read_registers(m, reg, kCount, regs) != kCount) failed.store(true);
                    exchanged[i].fetch_add(1);
                }
            }
            modbus_close(m);
            modbus_free(m);
        });
    }
    connected.arrive_and_wait();
    u64 awaited[kDevices] = {};
    bool answered = true;
    for (auto _ : state) {
        for (int i = 0; i < kDevices && answered; ++i) {
            answered = awaitCount(
                kSweep, awaited[i], [&] { return exchanged[i].load(); }, [] {});
        }
    }
    stop.store(true);
    for (std::thread& t : clients) t.join();
    if (failed.load() || !answered) state.SkipWithError("a request failed");
    state.SetItemsProcessed(state.iterations() * kDevices * kSweep);
}

void BM_MasterPolling(benchmark::State& state) {
    rig();
    // Each high list holds kSweep groups of ten one-register reads, which merge into one request.
    static const std::vector<Device*> devices = [] {
        std::vector<Device*> made;
        for (int i = 0; i < kDevices; ++i) {
            auto* d = new Device(i, address(i));
            for (int g = 0; g < kSweep; ++g) {
                for (u16 r = 0; r < kCount; ++r) {
                    const auto reg = static_cast<u16>(kRegister + g * kGroupStride + r);
                    d->runnable.add(
                        new mc_dataReadDouble(MC_READ_HOLDING_REGISTERS, reg, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0),
                        MC_HIGH);
                }
            }
            d->runnable.setUpdateRate(MC_HIGH, 1.0 / get_ticks_per_second());
            d->runnable.setOnline(true);
            made.push_back(d);
        }
        return made;
    }();
    // A list falls due once its next-due time lies before the clock, and a sweep that ends moves that
    // time past the clock: the clock moves on at every look, so each list is due again whenever
    // its device looks (after the one system-clock tick a device sleeps between sweeps).
    const auto advanceClock = [] { maintain_system_ticks(1); };
    // Requests of an earlier run (its last sweeps end after it) are not this run's.
    for (Device* d : devices) d->settle();
    bool answered = true;
    TickSleepProbe sleeps;
    for (auto _ : state) {
        for (Device* d : devices) answered = answered && d->await(kSweep, advanceClock);
    }
    sleeps.report(state);
    state.SetItemsProcessed(state.iterations() * kDevices * kSweep);
    state.SetLabel("vs:BM_LibmodbusPolling max:1.25");
    for (Device* d : devices) answered = answered && d->runnable.getStatus() == MC_SUCCESS;
    if (!answered) state.SkipWithError("a request failed");
}

BENCHMARK(BM_LibmodbusOneShotReads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MasterOneShotReads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibmodbusPolling)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasterPolling)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
