// Critical error, pauses and wall-clock seconds on the kernel layer, and the allocation hooks.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "hffs/hffs_services.h"
#include "kernel/kernel.h"
#include "systime/system_ticks.h"

namespace {

// Until the installer gives the board's restart, a critical error only makes the drive unusable.
void noCriticalCallback() {}

std::atomic<bool> g_unusable{false};
std::atomic<HffsCriticalCallback> g_critical{noCriticalCallback};
std::atomic<HffsTimeFunction> g_time{nullptr};

// Monitoring keeps the size in front of each block; the header keeps the block aligned for any type.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<bool> g_monitoring{false};
// g_inUse counts the bytes asked for and g_bookInUse the headers in front of them; both move only
// while monitoring is on.
std::atomic<u32> g_inUse{0}, g_peakInUse{0}, g_bookInUse{0}, g_peakBook{0}, g_allocCalls{0}, g_freeCalls{0};

// A failed exchange reloads old, so the loop ends as soon as another task has stored a peak at
// least as high.
void raisePeak(std::atomic<u32>& peak, u32 value) {
    u32 old = peak.load();
    while (value > old && !peak.compare_exchange_weak(old, value)) {
    }
}

}  // namespace

void hffs_SetWatchdogFunctions(HffsCriticalCallback callback) {
    // A null callback keeps the current one, so g_critical can be called without a test.
    if (callback != nullptr) g_critical.store(callback);
}

void hffsSetUnusable() {
    // The exchange lets only the first caller log and wait, until clearUnusable resets the flag.
    if (g_unusable.exchange(true)) return;
    hffs_LogErrorMsg(hffsLogSetUnusable, nullptr, nullptr);
    // The delay is in ticks, not milliseconds, so its length depends on the clock rate.
    taskDelay(60);
}

// Returns if the callback does, as the default one does; callers must be ready to go on.
void hffs_CriticalError() {
    hffsSetUnusable();
    g_critical.load()();
}

int hffsCheckDriveUnusable() { return g_unusable.load() ? 1 : 0; }
void hffs::clearUnusable() { g_unusable.store(false); }

void pauseTime(u32 ms) {
    // Rounds down, with a minimum of 2 ticks: at 60 ticks a second, 50 ms gives 3, while 20 ms
    // gives 1 and is raised to 2. The product of ms and rate must fit in 32 bits.
    const u32 ticks = ms * static_cast<u32>(sysClkRateGet()) / 1000U;
    taskDelay(static_cast<int>(std::max<u32>(2U, ticks)));
}

void hffs::setTimeFunction(HffsTimeFunction now) { g_time.store(now); }

u32 hffs::timeNow() {
    // Read once, so a change by another task cannot slip in between the test and the call. Null
    // selects the system clock.
    HffsTimeFunction now = g_time.load();
    return now != nullptr ? now() : system_os_clock_seconds();
}

void* hffs_heap::hffs_malloc(std::size_t size) {
    g_allocCalls.fetch_add(1);
    if (!g_monitoring.load()) return std::malloc(size);
    // With a 16-byte header, a request for 100 bytes allocates 116 and returns the address 16
    // bytes in; hffs_free steps back by the same amount.
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(raw) = size;
    // fetch_add returns the value before the addition, so the size is added again to get the new
    // total.
    raisePeak(g_peakInUse, g_inUse.fetch_add(static_cast<u32>(size)) + static_cast<u32>(size));
    raisePeak(g_peakBook, g_bookInUse.fetch_add(kHeader) + static_cast<u32>(kHeader));
    return raw + kHeader;
}

void hffs_heap::hffs_free(void* p) {
    // Calls with null are counted too.
    g_freeCalls.fetch_add(1);
    if (p == nullptr) return;
    if (!g_monitoring.load()) {
        std::free(p);
        return;
    }
    auto* raw = static_cast<unsigned char*>(p) - kHeader;
    g_inUse.fetch_sub(static_cast<u32>(*reinterpret_cast<std::size_t*>(raw)));
    g_bookInUse.fetch_sub(kHeader);
    std::free(raw);
}

// Switch only while no block is allocated: hffs_free goes by the present setting, not the one at
// allocation, to decide whether a header lies in front of the block.
void hffs_heap::hffs_initHeapMonitoring(int on) { g_monitoring.store(on != 0); }

// Each counter is loaded separately, so the figures may differ slightly from one another while
// other tasks allocate.
void hffs_heap::hffs_HeapInfo(HffsHeapInfoT* info) {
    *info = HffsHeapInfoT{
        g_monitoring.load() ? 1U : 0U, g_inUse.load(),    g_peakInUse.load(), g_bookInUse.load(), g_peakBook.load(),
        g_allocCalls.load(),           g_freeCalls.load()};
}
