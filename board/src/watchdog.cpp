// The software watchdog: two counters patted independently, serving the processor's system
// watchdog and the FPGA watchdog from the FPGA tick while both run; the restart entry; the relay.
#include "board/watchdog.h"

#include <cstring>

#include "board/clock_freq.h"
#include "board/leds.h"
#include "board/ticks.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/interrupts.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "watchdog_internal.h"

std::atomic<std::uint32_t> sysQuillmereWatchdogCount{10245};
std::atomic<std::uint32_t> sysQuillmereWatchdogReload{10245};
std::atomic<std::uint32_t> sysQuillmereWatchdogIdleCount{10240};
std::atomic<std::uint32_t> sysQuillmereWatchdogIdleReload{10240};

namespace {

using hw::regs::immr::ImmrRegs;
constexpr int kMicrosecondsPerTick = 1000000 / kernel::boardTickRate();  // 976, truncated

std::atomic<BoardHook> sysQuillmereWatchdogHook{nullptr};
std::atomic<int> g_relayRequest{0};
std::atomic<bool> g_relayForced{false};
std::atomic<std::uint8_t> g_reason{0};
std::atomic<std::uint8_t> g_tickToggle{0};
std::atomic<std::uint8_t> g_powerToggle{0};

void serveProcessorWatchdog() {
    hw::busWrite16(ImmrRegs::kSwsrr, hw::regs::immr::kSwsrrKey1);
    hw::busWrite16(ImmrRegs::kSwsrr, hw::regs::immr::kSwsrrKey2);
}

void toggleLine(std::atomic<std::uint8_t>& toggle) {
    const board::FpgaControlWindow control = board::watchdogControlBase();
    const auto level = static_cast<std::uint8_t>(toggle.load() ^ 1);
    toggle.store(level);
    if (control) hw::busWrite8(control, hw::regs::fpga::Control::kWatchdog, level);
}

void patPair(std::atomic<std::uint32_t>& count, const std::atomic<std::uint32_t>& reload) {
    // A count above its reload is corrupt: expire it. An expired counter stays expired.
    if (count.load() > reload.load()) count.store(0);
    if (count.load() != 0) count.store(reload.load());
}

const char* reasonText(std::uint8_t reason) {
    if ((reason & hw::regs::fpga::kReasonIocRemoved) != 0) return "IOC REMOVED";
    if ((reason & hw::regs::fpga::kReasonTick) != 0) return "FPGA WATCHDOG";
    if ((reason & hw::regs::fpga::kReasonWatchdogTimeout) != 0) return "WATCDOG TIMEOUT";
    if ((reason & hw::regs::fpga::kReasonSdCardRemoved) != 0) return "SDCARD REMOVED";
    return "UNKNOWN WATCDOG";
}

void sysQuillmereWatchdogIntr(std::intptr_t) {
    sysQuillmereWatchdogCount.store(0);  // the tick pat stops for good
    const board::FpgaControlWindow control = board::watchdogControlBase();
    g_reason.store(control ? hw::busRead8(control, hw::regs::fpga::Control::kWatchdog) : 0);
    sysQuillmereLedsShowReset();
    // The console says why the board goes down, whatever the hook then does.
    char reason[20];
    sysQuillmereWatchdogGetReasonString(reason, sizeof reason);
    board::log("watchdog: %s\n", reason);
    if (BoardHook hook = sysQuillmereWatchdogHook.load()) {
        hook();
        return;
    }
    const int key = intLock();
    board::halt();
    intUnlock(key);
}

void updateRelay() {
    const board::FpgaControlWindow control = board::watchdogControlBase();
    if (!control) return;
    if (g_relayForced.load() || g_relayRequest.load() != 0) {
        board::fpgaControlByteModify(control, hw::regs::fpga::kControlWatchdogRelay, 0);  // tripped
    } else {
        board::fpgaControlByteModify(control, 0, hw::regs::fpga::kControlWatchdogRelay);  // energised
    }
}

}  // namespace

int sysQuillmereWatchdogInit() {
    // The processor watchdog: 10 s, reset on expiry.
    std::uint64_t count = 10000000ull * (sysClkFreqGet() / 1000000u);
    std::uint32_t prescale = 0;
    if (count > 0xFFFF) {
        prescale = hw::regs::immr::kSwcrrPrescale;
        count >>= 16;
    }
    hw::busWrite32(ImmrRegs::kSwcrr, static_cast<std::uint32_t>(count) << hw::regs::immr::kSwcrrCountShift |
                                         hw::regs::immr::kSwcrrEnable | hw::regs::immr::kSwcrrReset | prescale);
    sysQuillmerePostMessage(POST_WATCHDOG, 1, "WATCHDOG");
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        sysQuillmerePostMessage(POST_WATCHDOG, 0, "WATCHDOG (PCI)");
        return -1;
    }
    board::watchdogSetControlBase(control);
    hw::intConnect(hw::kVectorFpgaWatchdog, sysQuillmereWatchdogIntr, 0);
    hw::intEnable(hw::kVectorFpgaWatchdog);
    return sysQuillmereFpgaRTCPtiHookAdd(sysQuillmereWatchdogActualPat);
}

int sysQuillmereWatchdogSetPeriod(int microseconds) {
    // Less than one tick would expire the watchdog at once; a negative value would wrap to a period
    // of years and switch the watchdog off.
    if (microseconds < kMicrosecondsPerTick) return -1;
    const int key = intLock();
    if (sysQuillmereWatchdogCount.load() != 0) {
        const auto ticks = static_cast<std::uint32_t>(microseconds / kMicrosecondsPerTick);
        sysQuillmereWatchdogReload.store(ticks);
        sysQuillmereWatchdogCount.store(ticks);
    }
    intUnlock(key);
    return 0;
}

void sysQuillmereWatchdogPat() { patPair(sysQuillmereWatchdogCount, sysQuillmereWatchdogReload); }
void sysQuillmereWatchdogIdlePat() { patPair(sysQuillmereWatchdogIdleCount, sysQuillmereWatchdogIdleReload); }

void sysQuillmereWatchdogActualPat() {
    std::uint32_t count = sysQuillmereWatchdogCount.load();
    const std::uint32_t idle = sysQuillmereWatchdogIdleCount.load();
    if (count == 0 || idle == 0) return;
    // Ticks a stall of the host let pass (sysQuillmereFpgaRTCPtiLapsed) did not run, and the
    // schedule's pats among them did not either: the application's period starts anew after them,
    // judged only on ticks that run, so a stopped process is not taken for a hung one.
    if (sysQuillmereFpgaRTCPtiLapsed() != 0) count = sysQuillmereWatchdogReload.load();
    sysQuillmereWatchdogCount.store(count - 1);
    sysQuillmereWatchdogIdleCount.store(idle - 1);
    serveProcessorWatchdog();
    toggleLine(g_tickToggle);
}

void SysQuillmereWatchdogPowerPat() {
    serveProcessorWatchdog();
    toggleLine(g_powerToggle);
}

void sysQuillmereWatchdogResetNow() {
    sysQuillmereLedsShowReset();
    if (BoardHook hook = sysQuillmereWatchdogHook.load()) hook();
    // Nothing serves the hardware watchdogs any more; the board restarts now.
    sysQuillmereWatchdogCount.store(0);
    sysQuillmereWatchdogIdleCount.store(0);
    hw::boardReset(hw::ResetCause::Requested);
}

void sysQuillmereWatchdogHookAdd(BoardHook routine) {
    const int key = intLock();
    sysQuillmereWatchdogHook.store(routine);
    intUnlock(key);
}

void sysQuillmereWatchdogSetRelay(int value) {
    g_relayRequest.store(value);
    updateRelay();
}

void sysQuillmereWatchdogForceRelay() {
    g_relayForced.store(true);
    updateRelay();
}

void sysQuillmereWatchdogGetReasonString(char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return;
    std::strncpy(buffer, reasonText(g_reason.load()), static_cast<std::size_t>(length));
    buffer[length - 1] = '\0';
}

void watchdogResetForTest() {
    sysQuillmereWatchdogCount.store(10245);
    sysQuillmereWatchdogReload.store(10245);
    sysQuillmereWatchdogIdleCount.store(10240);
    sysQuillmereWatchdogIdleReload.store(10240);
    sysQuillmereWatchdogHook.store(nullptr);
    g_relayRequest.store(0);
    g_relayForced.store(false);
    g_reason.store(0);
    g_tickToggle.store(0);
    g_powerToggle.store(0);
    board::watchdogSetControlBase({});
}
