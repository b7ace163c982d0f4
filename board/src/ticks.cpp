// The processor tick (periodic interval timer) and the FPGA RTC tick, each with its hook table,
// and the 1/1024 s counter.
#include "board/ticks.h"

#include <atomic>

#include "board/clock_freq.h"
#include "board/fpga_int.h"
#include "board/rtc.h"
#include "board_log.h"
#include "board_test_hooks/driver_reset.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/interrupts.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "kernel/kernel.h"

namespace {

using hw::regs::fpga::Control;
using hw::regs::immr::ImmrRegs;

// Serves two periodic interrupts, the processor's interval timer and the FPGA's tick, and runs the
// routines registered for each. A handler stores the ticks that lapsed, acknowledges the
// interrupt, runs its table in slot order and then clears the lapse, so a hook can ask how many
// ticks it missed. Routines enter the tables through addHook, and the init functions set the rates
// and enable the interrupts. The millisecond counter is separate state that moves only when
// sysMillisecondCounter is called.
std::atomic<TickHook> sysQuillmerePtiHook[QUILLMERE_MAX_NUMBER_OF_PTI_HOOKS];
std::atomic<TickHook> sysQuillmereFpgaRTCPtiHook[QUILLMERE_MAX_NUMBER_OF_FPGA_RTC_PTI_HOOKS];
std::atomic<int> g_frequency{0};
std::atomic<std::uint32_t> g_normalLoad{0};
// Load value that sysQuillmerePtiRestart puts in for one period; the next interrupt puts
// g_normalLoad back.
std::atomic<std::uint32_t> g_restartLoad{0};
std::atomic<board::FpgaControlWindow> g_fpgaControl{};
std::atomic<std::uint32_t> g_msCounter{0};
// The lapse of the tick being served (registers kPtlapse and kTickLapse), for its hooks.
std::atomic<std::uint32_t> g_ptiLapsed{0};
std::atomic<std::uint32_t> g_fpgaLapsed{0};

// First free slot, under the interrupt lock. A full table is reported to the caller, whose hook
// would otherwise silently never run.
template <std::size_t N>
int addHook(std::atomic<TickHook> (&table)[N], TickHook routine, const char* who) {
    // Duplicates are not looked for: a routine added twice takes two slots and runs twice a tick.
    if (routine == nullptr) return -1;
    const int key = intLock();
    for (std::atomic<TickHook>& slot : table) {
        if (slot.load() == nullptr) {
            slot.store(routine);
            intUnlock(key);
            return 0;
        }
    }
    intUnlock(key);
    board::log("%s: hook table full (%zu slots), routine not added\n", who, N);
    return -1;
}

template <std::size_t N>
void runHooks(std::atomic<TickHook> (&table)[N]) {
    // Runs without the lock; the atomic slots let a routine be added meanwhile, which may first
    // run on the next tick.
    for (std::atomic<TickHook>& slot : table) {
        if (TickHook hook = slot.load()) hook();
    }
}

void sysQuillmerePtiIntr(std::intptr_t) {
    g_ptiLapsed.store(hw::busRead32(ImmrRegs::kPtlapse));
    hw::busWrite32(ImmrRegs::kPtevr, 1);
    const std::uint32_t normal = g_normalLoad.load();
    if (hw::busRead32(ImmrRegs::kPtldr) != normal) hw::busWrite32(ImmrRegs::kPtldr, normal);  // ends a restart
    runHooks(sysQuillmerePtiHook);
    // Outside the hooks the lapse therefore reads 0.
    g_ptiLapsed.store(0);
}

void sysQuillmereFpgaRTCPtiIntr(std::intptr_t) {
    const board::FpgaControlWindow control = g_fpgaControl.load();
    g_fpgaLapsed.store(hw::busRead32(control, Control::kTickLapse));
    hw::busWrite8(control, Control::kTickAck, 0);
    runHooks(sysQuillmereFpgaRTCPtiHook);
    g_fpgaLapsed.store(0);
}

}  // namespace

void sysQuillmerePtiInit(int frequency) {
    if (frequency <= 0) return;
    const std::uint32_t bus = sysClkFreqGet();
    g_frequency.store(frequency);
    // Both loads are stored before the interrupt is enabled, since the handler writes g_normalLoad
    // to the register and would otherwise write 0. On a 133 MHz bus at 1024 Hz the normal load is
    // 129882 and the restart load 102465.
    g_normalLoad.store(bus / static_cast<std::uint32_t>(frequency));
    g_restartLoad.store(bus / 1298u);
    const int key = intLock();
    hw::busWrite32(ImmrRegs::kPtpsr, 0);
    hw::busWrite32(ImmrRegs::kPtldr, g_normalLoad.load());
    hw::busWrite32(ImmrRegs::kPtcnr, hw::busRead32(ImmrRegs::kPtcnr) & ~hw::regs::immr::kPtcnrStopInDebug);
    hw::intConnect(hw::kVectorPit, sysQuillmerePtiIntr, 0);
    hw::intEnable(hw::kVectorPit);
    // Counting and the interrupt are switched on last, once load, prescaler and handler are in
    // place.
    hw::busWrite32(ImmrRegs::kPtcnr,
                   hw::busRead32(ImmrRegs::kPtcnr) | hw::regs::immr::kPtcnrEnable | hw::regs::immr::kPtcnrInterrupt);
    intUnlock(key);
}

int sysQuillmerePtiHookAdd(TickHook routine) { return addHook(sysQuillmerePtiHook, routine, "sysQuillmerePtiHookAdd"); }

int sysQuillmerePtiGetFrequency() { return g_frequency.load(); }

std::uint32_t sysQuillmerePtiLapsed() { return g_ptiLapsed.load(); }

std::uint32_t sysQuillmereFpgaRTCPtiLapsed() { return g_fpgaLapsed.load(); }

void sysQuillmerePtiRestart() {
    const std::uint32_t restart = g_restartLoad.load();
    // Zero means sysQuillmerePtiInit has not run, and the register is left alone.
    if (restart != 0) hw::busWrite32(ImmrRegs::kPtldr, restart);
}

int sysQuillmereFpgaRTCPtiInit(int frequency) {
    board::FpgaControlWindow control;
    if (frequency <= 0 || frequency > 32768 || !board::fpgaFind(nullptr, &control)) return -1;
    // Stored before the handler is connected, because the handler reaches the FPGA through it.
    g_fpgaControl.store(control);
    // The register takes the divisor less one: 1024 Hz gives 32768 / 1024 - 1 = 31. The division
    // truncates, so 1000 Hz also gives 31 and really ticks at 1024 Hz. The range check keeps the
    // value between 0 and 32767.
    hw::busWrite16(control, Control::kTickDivider, static_cast<std::uint16_t>(32768 / frequency - 1));
    const int key = intLock();
    hw::busWrite8(control, Control::kTickAck, 0);
    sysFpgaIntConnect(FPGA_INT_RTC_TICK, sysQuillmereFpgaRTCPtiIntr, 0);
    sysFpgaIntEnable(FPGA_INT_RTC_TICK);
    intUnlock(key);
    // The FPGA divides the clock chip's 32 kHz output: no tick until it runs.
    return sysRtcEnable32kHz();
}

int sysQuillmereFpgaRTCPtiHookAdd(TickHook routine) {
    return addHook(sysQuillmereFpgaRTCPtiHook, routine, "sysQuillmereFpgaRTCPtiHookAdd");
}

std::uint32_t sysMillisecondCounter() {
    // Called from a processor tick hook, this makes up for missed ticks: with a lapse of 3, a
    // counter at 100 moves to 104 and 104 is returned. Each call advances the counter, so a mere
    // reader must use MessageSchedulerGetMSCounter. At 1024 counts a second it wraps after about
    // 48 days, so compare times by unsigned difference.
    const std::uint32_t ticks = 1 + g_ptiLapsed.load();
    return g_msCounter.fetch_add(ticks) + ticks;
}

std::uint32_t MessageSchedulerGetMSCounter() { return g_msCounter.load(); }

void ticksResetForTest() {
    // Only the software state is cleared; no register is written and no interrupt disconnected.
    for (auto& slot : sysQuillmerePtiHook) slot.store(nullptr);
    for (auto& slot : sysQuillmereFpgaRTCPtiHook) slot.store(nullptr);
    g_frequency.store(0);
    g_normalLoad.store(0);
    g_restartLoad.store(0);
    g_fpgaControl.store({});
    g_msCounter.store(0);
    g_ptiLapsed.store(0);
    g_fpgaLapsed.store(0);
}

// Tests start the counter near its wrap.
void boardSetMillisecondCounterForTest(std::uint32_t value) { g_msCounter.store(value); }
