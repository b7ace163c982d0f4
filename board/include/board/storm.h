#pragma once
// Ethernet broadcast-storm protection: a receive filter that counts broadcast and non-TCP frames in
// 5-tick slots, trips on sliding sums over 4, 9, 39 and 159 slots, then drops every frame until
// enough quiet 400-tick periods have passed. Outside protection it drops exact repeats of a UDP
// broadcast datagram. On this host the filter sees frames only when something feeds them to
// sysQuillmereEtherRateFilter (it cannot drop frames before the host's own stack); it counts,
// reports and tells its hooks.
#include <cstddef>
#include <cstdint>

using EtherRateProtHook = void (*)(int active);

// -1 when the device is not "motetsec" unit 0, else 0: stores the settings, starts the slot timer.
int sysQuillmereEtherRateLimitProtectionInit(const char* device, int unit, std::uint32_t conA, std::uint32_t conB,
                                             std::uint32_t conC, std::uint32_t defaultConD);
// ConD (0: the default) and the five thresholds derived from it.
void sysQuillmereEtherRateProtSetParams(std::uint32_t conD);
// kind 0: the application's hook, kind 1: the driver's; other kinds are ignored.
void sysQuillmereEtherRateProtHookAdd(int kind, EtherRateProtHook routine);
int sysQuillmereIsRateProtActive();
std::uint16_t sysQuillmereEtherRateProtGetConA();
std::uint16_t sysQuillmereEtherRateProtGetConB();
std::uint16_t sysQuillmereEtherRateProtGetConC();
std::uint16_t sysQuillmereEtherRateProtGetConD();
std::uint16_t sysQuillmereEtherRateProtGetCount();
std::uint32_t sysQuillmereEtherRateProtGetDuplicates();
int sysQuillmereEtherRateProtIsUDPbroadcastStorm();
// The receive filter: 1 when it consumed the frame, 0 to pass it on. May sleep 2 ticks (a task).
int sysQuillmereEtherRateFilter(const std::uint8_t* frame, std::size_t length);

namespace board {

// The filter's state machine without timers or sleeps (the functions above drive it).
class StormFilter {
public:
    struct Verdict {
        bool consume;
        int sleepTicks;
        bool entered;  // protection started with this frame
    };
    void configure(std::uint32_t conA, std::uint32_t conB, std::uint32_t conC, std::uint32_t defaultConD);
    void setParams(std::uint32_t conD);
    void enable() { enabled_ = true; }
    Verdict onFrame(const std::uint8_t* frame, std::size_t length);
    void windowTick();  // every 5 ticks
    // Every 400 ticks while active: true when protection ends now (the exit timer is not restarted).
    bool exitTick();

    bool active() const { return active_; }
    std::uint32_t conA() const { return conA_; }
    std::uint32_t conB() const { return conB_; }
    std::uint32_t conC() const { return conC_; }
    std::uint32_t conD() const { return conD_; }
    std::uint32_t entries() const { return entries_; }
    std::uint32_t duplicates() const { return duplicates_; }

private:
    static constexpr int kSlots = 159;
    std::uint32_t conA_ = 0, conB_ = 0, conC_ = 0, conD_ = 0, defaultConD_ = 0;
    std::uint32_t tripSlot_ = 0, trip4_ = 0, trip9_ = 0, trip39_ = 0, trip159_ = 0;
    std::uint32_t slots_[kSlots] = {};
    int index_ = 0;
    std::uint32_t current_ = 0;
    std::uint32_t sum159_ = 0, sum39_ = 0, sum9_ = 0, sum4_ = 0;
    bool enabled_ = false;
    bool active_ = false;
    std::uint32_t dropped_ = 0, quiet_ = 0, entries_ = 0, duplicates_ = 0;
    std::uint8_t savedSource_[4] = {};
    std::uint16_t savedId_ = 0, savedIpSum_ = 0, savedUdpSum_ = 0;
};

}  // namespace board
