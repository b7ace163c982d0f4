// Power-fail interrupt, supply status and the battery test task.
#include <atomic>

#include "board/leds.h"
#include "board/watchdog.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/interrupts.h"
#include "hw/regs/fpga.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "watchdog_internal.h"

namespace {

using namespace hw::regs::fpga;

// Empty until an init routine or the setter stores it. The interrupt handler and the supply reads
// check for that; the battery task does not, as its init stores the window before spawning it.
std::atomic<board::FpgaControlWindow> g_watchdogControlBase{};
std::atomic<BoardHook> sysQuillmerePfiHook{nullptr};
std::atomic<void (*)()> g_powerDown{nullptr};
std::atomic<int> g_batteryStatus{QUILLMERE_BATTERY_FAULT};
std::atomic<bool> g_batteryTested{false};
std::atomic<bool> g_batteryRun{true};
std::atomic<bool> g_powerStatus{true};

// Acts on the first power failure only: it masks the source, runs the power-down routine, updates
// the LEDs, then calls the hook and returns. With no hook set it halts the board with interrupts
// locked.
void sysQuillmerePfiIntr(std::intptr_t) {
    const board::FpgaControlWindow control = g_watchdogControlBase.load();
    if (!control) return;
    const int key = intLock();
    // The old mask is read and the bit set under one lock, so the test below sees the state before
    // this interrupt and the other mask bits are kept.
    const std::uint8_t mask = hw::busRead8(control, Control::kPowerFailMask);
    hw::busWrite8(control, Control::kPowerFailMask, static_cast<std::uint8_t>(mask | kPowerFailMasked));
    intUnlock(key);
    if ((mask & kPowerFailMasked) != 0) return;  // masked for good after the first failure
    if (void (*powerDown)() = g_powerDown.load()) powerDown();
    sysQuillmereLedsShowReset();
    if (BoardHook hook = sysQuillmerePfiHook.load()) {
        hook();
        return;
    }
    const int lock = intLock();
    board::halt();
    intUnlock(lock);
}

// Tests the battery under load, then sleeps for the interval. The run flag is read once a round,
// so clearing it ends the task only after the current sleep.
void batteryTask(std::intptr_t intervalMinutes) {
    while (g_batteryRun.load()) {
        const board::FpgaControlWindow control = g_watchdogControlBase.load();
        board::fpgaControlByteModify(control, 0, kControlBatteryLoad);  // apply the test load
        // Two ticks under load pass before the good bit is sampled.
        taskDelay(2);
        const bool good = (hw::busRead8(control, Control::kPower) & kPowerBatteryGood) != 0;
        board::fpgaControlByteModify(control, kControlBatteryLoad, 0);
        g_batteryStatus.store(good ? QUILLMERE_BATTERY_GOOD : QUILLMERE_BATTERY_FAULT);
        // Set after the status, so a reader that sees this flag also gets a real test result.
        g_batteryTested.store(true);
        // Minutes to ticks: at 60 ticks a second, 10 minutes is 60 * 10 * 60 = 36000.
        taskDelay(static_cast<int>(sysClkRateGet() * intervalMinutes * 60));
    }
}

}  // namespace

namespace board {
board::FpgaControlWindow watchdogControlBase() { return g_watchdogControlBase.load(); }
void watchdogSetControlBase(board::FpgaControlWindow base) { g_watchdogControlBase.store(base); }
}  // namespace board

void sysQuillmerePfiInit() {
    sysQuillmerePostMessage(POST_PFI, 1, "PFI");
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        sysQuillmerePostMessage(POST_PFI, 0, "PFI (PCI)");
        return;
    }
    g_watchdogControlBase.store(control);
    hw::busWrite8(control, Control::kPower, 0);
    hw::intConnect(hw::kVectorPowerFail, sysQuillmerePfiIntr, 0);
    hw::intEnable(hw::kVectorPowerFail);
    // Unmasked last, once the window and the handler are in place; without a window the handler
    // would return before masking the source.
    const int key = intLock();
    hw::busWrite8(control, Control::kPowerFailMask,
                  static_cast<std::uint8_t>(hw::busRead8(control, Control::kPowerFailMask) & ~kPowerFailMasked));
    intUnlock(key);
}

void sysQuillmerePfiHookAdd(BoardHook routine) {
    const int key = intLock();
    sysQuillmerePfiHook.store(routine);
    intUnlock(key);
}

void sysQuillmereProcessorHalt() { board::halt(); }

void sysQuillmerePfiPowerDownRoutineSet(void (*routine)()) { g_powerDown.store(routine); }

// Reports bit 1 of the power register: 0x02 gives 1, 0x04 gives 0. Without a window the result is
// 0, the same as a clear bit.
int sysQuillmerePfiP1PsuFail() {
    const board::FpgaControlWindow control = g_watchdogControlBase.load();
    return control ? (hw::busRead8(control, Control::kPower) >> 1) & 1 : 0;
}

int sysQuillmerePfiP2PsuFail() {
    const board::FpgaControlWindow control = g_watchdogControlBase.load();
    return control ? (hw::busRead8(control, Control::kPower) >> 2) & 1 : 0;
}

void sysQuillmerePowerStatusWait() {
    while (g_powerStatus.load()) taskDelay(100);
}

int sysQuillmereBatteryInit(int priority, int intervalMinutes) {
    sysQuillmerePostMessage(POST_BATTERY, 1, "BATTERY");
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        sysQuillmerePostMessage(POST_BATTERY, 0, "BATTERY (PCI)");
        return -1;
    }
    g_watchdogControlBase.store(control);
    // Set before the spawn, since the task leaves at once if it finds the flag clear.
    g_batteryRun.store(true);
    return taskSpawn(
        TaskSpec{task_table::kBattery.name, priority, task_table::kBattery.options, task_table::kBattery.stackSize},
        batteryTask, intervalMinutes);
}

int sysQuillmereBatteryGetStatus() {
    // The engine asks every cycle: before the first test there is no answer yet, and waiting for
    // one would stall the caller.
    return g_batteryTested.load() ? g_batteryStatus.load() : QUILLMERE_BATTERY_NOT_TESTED;
}

void powerBatteryResetForTest() {
    g_watchdogControlBase.store({});
    sysQuillmerePfiHook.store(nullptr);
    g_powerDown.store(nullptr);
    g_batteryStatus.store(QUILLMERE_BATTERY_FAULT);
    g_batteryTested.store(false);
    g_batteryRun.store(false);
}
