// General-purpose timer pool and the RS-485 line enables.
#include "board/timers.h"

#include <atomic>

#include "board/clock_freq.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/interrupts.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "kernel/kernel.h"

namespace {

// Runs callbacks from four hardware timers, once or periodically, and switches the serial enable
// bits in the FPGA control byte. Attaching claims a free timer by storing its routine, then
// program sets the registers and starts it; the interrupt handler calls the routine and frees a
// one-shot timer first. Pool initialisation must have connected the interrupts for callbacks to
// arrive. The serial switches work on the control window that fpgaUartEnableInit stores, and
// answer -1 before that.
constexpr int kVectors[4] = {hw::kVectorGpt1, hw::kVectorGpt2, hw::kVectorGpt3, hw::kVectorGpt4};

struct PoolTimer {
    // Doubles as the in-use flag: null means the timer is free.
    std::atomic<TimerCallback> timerFuncPtr{nullptr};
    std::atomic<std::uint16_t> timerFuncArg{0};
    std::atomic<bool> timerIsPeriodic{false};
};

PoolTimer g_timers[4];
std::atomic<board::FpgaControlWindow> sysQuillmereFpgaBaseAddr{};

using namespace hw::regs::immr;
std::uint8_t resetStopBits(unsigned t) {
    return static_cast<std::uint8_t>((kGtcfrReset | kGtcfrStop) << gtmConfigShift(t));
}
std::uint8_t stopBit(unsigned t) { return static_cast<std::uint8_t>(kGtcfrStop << gtmConfigShift(t)); }

// Whole counts only: a 133,333,333 Hz bus gives 133. The bus must run at 1 MHz or more, as the
// maximum period is divided by this.
std::uint32_t countsPerMicrosecond() { return sysClkFreqGet() / 1000000u; }

void timerInterrupt(std::intptr_t raw) {
    // The argument is the timer index given to intConnect, which lets one handler serve all four
    // vectors.
    const auto t = static_cast<unsigned>(raw);
    PoolTimer& timer = g_timers[t];
    hw::busWrite16(ImmrRegs::gtmEvent(t), kGtevrReference);
    if (timer.timerIsPeriodic.load()) {
        if (TimerCallback routine = timer.timerFuncPtr.load()) routine(timer.timerFuncArg.load());
        return;
    }
    // One-shot: stop and free the timer before the callback, which may arm it again.
    hw::busWrite16(ImmrRegs::gtmMode(t), 0);
    // Read before the exchange frees the timer, since a new owner could then overwrite it.
    const std::uint16_t arg = timer.timerFuncArg.load();
    if (TimerCallback routine = timer.timerFuncPtr.exchange(nullptr)) routine(arg);
}

// Arms a timer that the caller has claimed (its routine stored), under the interrupt lock.
void program(unsigned t, std::uint32_t periodUs) {
    const std::uint64_t counts = static_cast<std::uint64_t>(periodUs) * countsPerMicrosecond();
    // Picks the smallest prescaler that lets the reference fit 16 bits. At 133 counts per
    // microsecond, 1000 us is 133000 counts: prescale 2, reference 133000 / 3 = 44333, which gives
    // 132999 counts. The period limit in Attach keeps prescale within 8 bits.
    const std::uint32_t prescale = static_cast<std::uint32_t>(counts >> 16);
    const auto reference = static_cast<std::uint16_t>(counts / (prescale + 1));
    const auto mode =
        static_cast<std::uint16_t>(kGtmdrInterrupt | kGtmdrRestart | kGtmdrBusClock | prescale << kGtmdrPrescaleShift);
    const int key = intLock();
    // The timer is held stopped while its registers change. The configuration byte is read and
    // written back so that other bits in it survive, which needs the lock.
    hw::busWrite8(ImmrRegs::gtmConfig(t),
                  static_cast<std::uint8_t>(hw::busRead8(ImmrRegs::gtmConfig(t)) | resetStopBits(t)));
    hw::busWrite16(ImmrRegs::gtmCounter(t), 0);
    hw::busWrite16(ImmrRegs::gtmPrescale(t), 0);
    hw::busWrite16(ImmrRegs::gtmEvent(t), kGtevrReference | kGtevrCapture);
    hw::busWrite16(ImmrRegs::gtmMode(t), mode);
    hw::busWrite16(ImmrRegs::gtmReference(t), reference);
    // Clearing the stop bit comes last, so counting starts with the new mode and reference.
    hw::busWrite8(ImmrRegs::gtmConfig(t),
                  static_cast<std::uint8_t>(hw::busRead8(ImmrRegs::gtmConfig(t)) & ~stopBit(t)));
    intUnlock(key);
}

}  // namespace

std::uint32_t sysQuillmereTimerPoolMaxPeriod() {
    // The 16-bit reference times the 8-bit prescaler: 2^24 - 1 counts at most.
    return 0xFFFFFFu / countsPerMicrosecond();
}

int sysQuillmereTimerPoolInit() {
    for (unsigned t = 0; t < 4; ++t) {
        hw::intConnect(kVectors[t], timerInterrupt, static_cast<std::intptr_t>(t));
        hw::intEnable(kVectors[t]);
    }
    return 0;
}

int sysQuillmereTimerPoolAttach(unsigned timer, std::uint32_t periodUs, TimerCallback routine, int periodic,
                                std::uint16_t arg) {
    // The period is checked before the claim, so a refused call leaves the timer untouched.
    if (timer >= 4 || routine == nullptr || periodUs == 0 || periodUs > sysQuillmereTimerPoolMaxPeriod()) return -1;
    PoolTimer& t = g_timers[timer];
    // Check and claim in one step, so two callers cannot both take a free timer.
    const int key = intLock();
    TimerCallback expected = nullptr;
    // A running periodic timer stays claimed, so attaching to it again fails.
    if (!t.timerFuncPtr.compare_exchange_strong(expected, routine)) {
        intUnlock(key);
        return -1;
    }
    // Argument and mode are set before the timer starts, and the lock keeps its interrupt from
    // seeing a half-filled entry.
    t.timerFuncArg.store(arg);
    t.timerIsPeriodic.store(periodic != 0);
    program(timer, periodUs);
    intUnlock(key);
    return 0;
}

int setupModbusTimer(std::uint32_t periodUs, TimerCallback routine, std::uint16_t arg) {
    const int key = intLock();
    // Drops a pending callback so the timer can be armed again at any time. The lock spans both
    // steps, or another caller could claim the timer in between. If the attach is then refused,
    // the earlier callback is gone as well.
    g_timers[QUILLMERE_TIMER_MODBUS].timerFuncPtr.store(nullptr);
    const int rc = sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_MODBUS, periodUs, routine, 0, arg);
    intUnlock(key);
    return rc;
}

int fpgaUartEnableInit() {
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        board::halt();  // no serial line without the FPGA
        return -1;
    }
    sysQuillmereFpgaBaseAddr.store(control);
    // Sets the same bit as fpgaUartRxEnable(1), so the receiver starts enabled.
    return board::fpgaControlByteModify(control, 0, hw::regs::fpga::kControlSerial1);
}

int fpgaUartRxEnable(int on) {
    const board::FpgaControlWindow base = sysQuillmereFpgaBaseAddr.load();
    if (!base) return -1;
    return on != 0 ? board::fpgaControlByteModify(base, 0, hw::regs::fpga::kControlSerial1)
                   : board::fpgaControlByteModify(base, hw::regs::fpga::kControlSerial1, 0);
}

int fpgaUartTxEnable(int on) {
    const board::FpgaControlWindow base = sysQuillmereFpgaBaseAddr.load();
    if (!base) return -1;
    // Uses a different bit from the receiver's, so the two directions switch independently.
    return on != 0 ? board::fpgaControlByteModify(base, 0, hw::regs::fpga::kControlSerial2)
                   : board::fpgaControlByteModify(base, hw::regs::fpga::kControlSerial2, 0);
}

void timersResetForTest() {
    // Frees the timers in software only; their registers are not written.
    for (PoolTimer& t : g_timers) {
        t.timerFuncPtr.store(nullptr);
        t.timerIsPeriodic.store(false);
        t.timerFuncArg.store(0);
    }
    sysQuillmereFpgaBaseAddr.store({});
}
