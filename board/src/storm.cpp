// Broadcast-storm protection: the filter's state machine and its kernel timers.
#include "board/storm.h"

#include <atomic>
#include <cstring>

#include "base/be.h"
#include "board_log.h"
#include "kernel/kernel.h"

namespace board {
namespace {

// Counts incoming Ethernet frames in short time slots and, once a slot or a longer window holds
// too many, consumes all frames until the traffic has calmed down. A frame goes through
// sysQuillmereEtherRateFilter to onFrame, whose verdict says whether to consume it, how long the
// caller sleeps and whether protection has just begun. One timer closes slots through windowTick;
// the other starts on entry and calls exitTick until that reports the end. These paths share
// g_filter and touch it under intLock, while hooks, logging and sleeping wait until after the
// unlock.
constexpr std::size_t kEthHeader = 14;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;

// What the filter reads of a frame, found by parsing (a VLAN tag, the IP header length), never by
// fixed offsets into a frame that may be too short.
struct Parsed {
    bool broadcast = false;
    bool ipv4 = false;
    std::uint8_t protocol = 0;
    bool udpFields = false;  // the fields of a UDP datagram are all inside the frame
    std::uint16_t id = 0, ipSum = 0, udpSum = 0;
    // Points into the caller's frame, so it is valid only as long as that buffer; null unless ipv4
    // is set.
    const std::uint8_t* source = nullptr;
};

Parsed parse(const std::uint8_t* f, std::size_t n) {
    Parsed p;
    if (f == nullptr || n < kEthHeader) return p;
    static const std::uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    p.broadcast = std::memcmp(f, kBroadcast, 6) == 0;
    std::size_t ip = kEthHeader;
    std::uint16_t type = load_be<std::uint16_t>(f + 12);
    // With a tag the real type sits at 16 and the IP header starts at 18 instead of 14. A tagged
    // frame too short for that keeps type 0x8100 and so is not taken for IPv4.
    if (type == kEtherVlan && n >= kEthHeader + 4) {
        type = load_be<std::uint16_t>(f + 16);
        ip += 4;
    }
    // The length test must come before f[ip] is read. The broadcast flag stays valid on this early
    // return.
    if (type != kEtherIpv4 || n < ip + 20 || (f[ip] >> 4) != 4) return p;
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, the least a valid header
    // has.
    const std::size_t ihl = static_cast<std::size_t>(f[ip] & 0x0F) * 4;
    if (ihl < 20 || n < ip + ihl) return p;
    p.ipv4 = true;
    p.protocol = f[ip + 9];
    p.id = load_be<std::uint16_t>(f + ip + 4);
    p.ipSum = load_be<std::uint16_t>(f + ip + 10);
    p.source = f + ip + 12;
    if (p.protocol == kProtoUdp && n >= ip + ihl + 8) {
        p.udpFields = true;
        p.udpSum = load_be<std::uint16_t>(f + ip + ihl + 6);
    }
    return p;
}

}  // namespace

void StormFilter::configure(std::uint32_t conA, std::uint32_t conB, std::uint32_t conC, std::uint32_t defaultConD) {
    conA_ = conA;
    conB_ = conB;
    conC_ = conC;
    defaultConD_ = defaultConD;
    // A ConD set before a repeated configure survives; only a zero one takes the new default.
    if (conD_ == 0) setParams(0);
    std::memset(slots_, 0, sizeof slots_);
    index_ = 0;
    current_ = sum159_ = sum39_ = sum9_ = sum4_ = 0;
    active_ = false;
    dropped_ = quiet_ = 0;
}

void StormFilter::setParams(std::uint32_t conD) {
    // ConD is kept to 16 bits (what its getter reports), so 4 x ConD cannot overflow.
    conD_ = conD == 0 ? defaultConD_ : conD;
    if (conD_ > 0xFFFFu) conD_ = 0xFFFFu;
    // With ConD 100, 50 frames within one slot trip the filter, and so do 10 a slot over ten slots
    // or 5 a slot over forty.
    tripSlot_ = conD_ / 2;
    trip4_ = 5 * conD_ / 4;
    trip9_ = conD_;
    trip39_ = 2 * conD_;
    trip159_ = 4 * conD_;
}

void StormFilter::windowTick() {
    // index_ is the slot about to be written, so oldest(n) was written n ticks ago and is the one
    // leaving an n-slot sum. With finished slots 1, 2, 3, 4 and current_ 5, sum4_ goes from 10 to
    // 10 - 1 + 5 = 14.
    auto oldest = [this](int n) { return slots_[(index_ - n + kSlots) % kSlots]; };
    sum159_ = sum159_ - oldest(159) + current_;
    sum39_ = sum39_ - oldest(39) + current_;
    sum9_ = sum9_ - oldest(9) + current_;
    sum4_ = sum4_ - oldest(4) + current_;
    slots_[index_] = current_;
    index_ = (index_ + 1) % kSlots;
    current_ = 0;
}

StormFilter::Verdict StormFilter::onFrame(const std::uint8_t* frame, std::size_t length) {
    if (!enabled_) return {false, 0, false};
    // Returning before the count keeps frames dropped during a storm out of the window sums, which
    // drain meanwhile; dropped_ is what exitTick judges instead.
    if (active_) {
        ++dropped_;
        return {true, 2, false};
    }
    const Parsed p = parse(frame, length);
    // Only IPv4 TCP that is not broadcast escapes the count. A null or truncated frame parses as
    // not IPv4 and is therefore counted.
    const bool counted = p.broadcast || !p.ipv4 || p.protocol != kProtoTcp;
    if (counted) {
        const std::uint32_t c = ++current_;
        const bool fast = c >= tripSlot_ || sum4_ + c >= trip4_;
        // Each sum holds finished slots only, so adding c makes the windows 5, 10, 40 and 160
        // slots long. A trip by the two shortest also makes the caller sleep 2 ticks.
        if (fast || sum9_ + c >= trip9_ || sum39_ + c >= trip39_ || sum159_ + c >= trip159_) {
            dropped_ = 0;
            active_ = true;
            ++entries_;
            return {true, fast ? 2 : 0, true};
        }
    }
    if (p.broadcast && p.ipv4 && p.protocol == kProtoUdp && p.udpFields) {
        if (savedSource_[0] == 0 || std::memcmp(savedSource_, p.source, 4) != 0) {
            std::memcpy(savedSource_, p.source, 4);
        } else if (p.id == savedId_ && p.ipSum == savedIpSum_ && p.udpSum == savedUdpSum_) {
            ++duplicates_;
            return {true, 0, false};
        }
        savedId_ = p.id;
        savedIpSum_ = p.ipSum;
        savedUdpSum_ = p.udpSum;
        return {false, 0, false};
    }
    // Any other passing frame wipes the saved fields, so a repeat is normally caught only when it
    // directly follows its original.
    savedId_ = savedIpSum_ = savedUdpSum_ = 0;
    return {false, 0, false};
}

bool StormFilter::exitTick() {
    // Tested before the latest interval is judged: with conB_ 3, three quiet ticks raise quiet_ to
    // 3 and the fourth ends the storm whatever it dropped. One interval with conA_ or more drops
    // starts the count again.
    if (quiet_ >= conB_) {
        quiet_ = 0;
        dropped_ = 0;
        active_ = false;
        return true;
    }
    quiet_ = dropped_ < conA_ ? quiet_ + 1 : 0;
    dropped_ = 0;
    return false;
}

}  // namespace board

namespace {

board::StormFilter g_filter;
std::atomic<EtherRateProtHook> sysQuillmereEtherRateProtHook{nullptr};
std::atomic<EtherRateProtHook> sysQuillmereEtherRateProtDriverHook{nullptr};
WDOG_ID g_windowTimer = nullptr;
WDOG_ID g_exitTimer = nullptr;

constexpr int kSlotTicks = 5;
constexpr int kExitTicks = 400;

void tellHooks(int active) {
    if (EtherRateProtHook h = sysQuillmereEtherRateProtDriverHook.load()) h(active);
    if (EtherRateProtHook h = sysQuillmereEtherRateProtHook.load()) h(active);
}

void windowTimer(std::intptr_t) {
    const int key = intLock();
    g_filter.windowTick();
    intUnlock(key);
    // The timer is started anew on each run, which keeps the slots advancing during a storm too.
    wdStart(g_windowTimer, kSlotTicks, windowTimer, 0);
}

void exitTimer(std::intptr_t) {
    const int key = intLock();
    const bool ended = g_filter.exitTick();
    intUnlock(key);
    if (ended) {
        tellHooks(0);
    } else {
        wdStart(g_exitTimer, kExitTicks, exitTimer, 0);
    }
}

}  // namespace

int sysQuillmereEtherRateLimitProtectionInit(const char* device, int unit, std::uint32_t conA, std::uint32_t conB,
                                             std::uint32_t conC, std::uint32_t defaultConD) {
    if (device == nullptr || std::strcmp(device, "motetsec") != 0 || unit != 0) return -1;
    // A repeated call reuses the timers already created.
    if (g_windowTimer == nullptr) g_windowTimer = wdCreate();
    if (g_exitTimer == nullptr) g_exitTimer = wdCreate();
    if (g_windowTimer == nullptr || g_exitTimer == nullptr) return -2;
    const int key = intLock();
    g_filter.configure(conA, conB, conC, defaultConD);
    g_filter.enable();
    intUnlock(key);
    wdStart(g_windowTimer, kSlotTicks, windowTimer, 0);
    return 0;
}

void sysQuillmereEtherRateProtSetParams(std::uint32_t conD) {
    const int key = intLock();
    g_filter.setParams(conD);
    intUnlock(key);
}

void sysQuillmereEtherRateProtHookAdd(int kind, EtherRateProtHook routine) {
    const int key = intLock();
    // One routine per kind: a new one replaces the old, null removes it, and other kinds are
    // ignored.
    if (kind == 0) sysQuillmereEtherRateProtHook.store(routine);
    if (kind == 1) sysQuillmereEtherRateProtDriverHook.store(routine);
    intUnlock(key);
}

int sysQuillmereEtherRateFilter(const std::uint8_t* frame, std::size_t length) {
    const int key = intLock();
    const board::StormFilter::Verdict v = g_filter.onFrame(frame, length);
    intUnlock(key);
    // Sleeping here slows the receiving task down, and must stay outside the lock.
    if (v.sleepTicks > 0) taskDelay(v.sleepTicks);
    // True once per storm, because later frames return early in onFrame; so the hooks hear 1 once
    // and one exit timer chain runs.
    if (v.entered) {
        board::log("goIntoRateProtection\r\n");
        tellHooks(1);
        wdStart(g_exitTimer, kExitTicks, exitTimer, 0);
    }
    return v.consume ? 1 : 0;
}

int sysQuillmereIsRateProtActive() { return g_filter.active() ? 1 : 0; }
std::uint16_t sysQuillmereEtherRateProtGetConA() { return static_cast<std::uint16_t>(g_filter.conA()); }
std::uint16_t sysQuillmereEtherRateProtGetConB() { return static_cast<std::uint16_t>(g_filter.conB()); }
std::uint16_t sysQuillmereEtherRateProtGetConC() { return static_cast<std::uint16_t>(g_filter.conC()); }
std::uint16_t sysQuillmereEtherRateProtGetConD() { return static_cast<std::uint16_t>(g_filter.conD()); }
// The getters keep the low 16 bits: after 65536 entries this reads 0 again.
std::uint16_t sysQuillmereEtherRateProtGetCount() { return static_cast<std::uint16_t>(g_filter.entries()); }
std::uint32_t sysQuillmereEtherRateProtGetDuplicates() { return g_filter.duplicates(); }
int sysQuillmereEtherRateProtIsUDPbroadcastStorm() { return 0; }

void stormResetForTest() {
    g_filter = board::StormFilter{};
    sysQuillmereEtherRateProtHook.store(nullptr);
    sysQuillmereEtherRateProtDriverHook.store(nullptr);
    g_windowTimer = nullptr;
    g_exitTimer = nullptr;
}
