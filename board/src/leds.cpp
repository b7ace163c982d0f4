// The ten status LEDs: state and flash words, their outputs, freezing and the flashing task.
#include "board/leds.h"

#include <atomic>
#include <cstring>

#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "hw/sim_board.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"

namespace {

using hw::regs::fpga::kLedBit;
static_assert(hw::regs::fpga::kLedCount == QUILLMERE_LED_COUNT);
using hw::regs::immr::ImmrRegs;

// One bit per LED, as given by kLedBit. The flashing task toggles the bits in g_state that are set
// in g_flash. Each word is atomic by itself, but updates that read and then store, or touch both
// words, need intLock to stay consistent.
std::atomic<std::uint16_t> g_state{0};
std::atomic<std::uint16_t> g_flash{0};
std::atomic<bool> g_frozen{false};
std::atomic<board::FpgaControlWindow> g_control{};  // 0 until the outputs are mapped
std::atomic<bool> g_taskExit{false};

// The picture a user sees (LEDs lit steadily, LEDs flashing), for the console.
void announce() {
    const std::uint16_t flash = g_flash.load();
    // Flashing LEDs are taken out of the steady set, because their state bit depends on the
    // current half period. State 0x005 with flash 0x004 announces 0x001 as steady.
    hw::ledAnnounce(static_cast<std::uint16_t>(g_state.load() & ~flash), flash);
}

void writeUsbIndicator(std::uint16_t state) {
    // The port register also holds unrelated bits, so the read, change and write back must not be
    // interrupted by another update.
    const int key = intLock();
    std::uint32_t v = __builtin_bswap32(hw::busRead32(ImmrRegs::kPortsc));  // a little-endian register
    // LEDs 8 and 9 (bits 8 and 9 of the state word) drive the port indicator bits.
    v = (v & ~hw::regs::immr::kPortscIndicator) |
        ((static_cast<std::uint32_t>(state) << (hw::regs::immr::kPortscIndicatorShift - 8)) &
         hw::regs::immr::kPortscIndicator);
    hw::busWrite32(ImmrRegs::kPortsc, __builtin_bswap32(v));
    intUnlock(key);
}

void freeze(std::uint16_t state, std::uint16_t flash) {
    const int key = intLock();
    // Set under the same lock in which sysQuillmereSetLedState tests it, so no later request can
    // alter the frozen picture. The flashing task ignores the flag and keeps blinking whatever is
    // in g_flash.
    g_frozen.store(true);
    g_flash.store(flash);
    g_state.store(state);
    intUnlock(key);
    const board::FpgaControlWindow control = g_control.load();
    if (control) {
        hw::busWrite8(control, hw::regs::fpga::Control::kLedFlash, static_cast<std::uint8_t>(flash));
        // LEDs 8 and 9 sit in the top two bits of the second register: 0x300 >> 2 is 0xC0.
        hw::busWrite8(control, hw::regs::fpga::Control::kLedFlash2, static_cast<std::uint8_t>((flash >> 2) & 0xC0));
    }
    sysQuillmereWriteLedStatus();
    announce();
}

void ledTask(std::intptr_t periodMs) {
    // Half a period in 60 Hz system ticks, as the flashing has always been timed.
    int half = static_cast<int>((periodMs / 2) * 60 / 1000);
    // A period of 500 ms gives 15 ticks, but 20 ms would give 0, and the task would then loop
    // without really sleeping.
    if (half < 1) half = 1;
    // The exit flag is tested once per full period, so the task ends with the flashing LEDs in
    // their dark half.
    while (!g_taskExit.load()) {
        int key = intLock();
        g_state.store(static_cast<std::uint16_t>(g_state.load() | g_flash.load()));
        intUnlock(key);
        sysQuillmereWriteLedStatus();
        taskDelay(half);
        key = intLock();
        // g_flash is read afresh here: an LED switched to steady on during the lit half has left
        // it and stays lit.
        g_state.store(static_cast<std::uint16_t>(g_state.load() & ~g_flash.load()));
        intUnlock(key);
        sysQuillmereWriteLedStatus();
        taskDelay(half);
    }
}

}  // namespace

void sysQuillmereSetLedState(int led, int state) {
    // Keeps the low byte only, so -1 becomes 255 and fails the range check, while 256 selects LED
    // 0.
    led &= 0xFF;
    const int key = intLock();
    if (!g_frozen.load() && led < QUILLMERE_LED_COUNT) {
        const std::uint16_t bit = kLedBit[led];
        switch (state) {
            case LED_OFF:
                g_state.store(static_cast<std::uint16_t>(g_state.load() & ~bit));
                // The flash bit has to go too, or the task would light the LED again.
                g_flash.store(static_cast<std::uint16_t>(g_flash.load() & ~bit));
                break;
            case LED_ON:
                g_flash.store(static_cast<std::uint16_t>(g_flash.load() & ~bit));
                g_state.store(static_cast<std::uint16_t>(g_state.load() | bit));
                break;
            // Only the flash bit changes; the task drives the state bit from its next half period.
            case LED_FLASHING: g_flash.store(static_cast<std::uint16_t>(g_flash.load() | bit)); break;
            default: break;
        }
    }
    intUnlock(key);
    if (g_control.load()) sysQuillmereWriteLedStatus();
    if (!g_frozen.load()) announce();
}

int sysQuillmereGetLedState(int led) {
    if (led < 0 || led >= QUILLMERE_LED_COUNT) return -1;
    // Tested first, since the state bit of a flashing LED keeps changing.
    if ((g_flash.load() & kLedBit[led]) != 0) return LED_FLASHING;
    return (g_state.load() & kLedBit[led]) != 0 ? LED_ON : LED_OFF;
}

void sysQuillmereWriteLedStatus() {
    const board::FpgaControlWindow control = g_control.load();
    // Before the outputs are mapped, requests only update the words.
    if (!control) return;
    const std::uint16_t state = g_state.load();
    hw::busWrite8(control, hw::regs::fpga::Control::kLedState, static_cast<std::uint8_t>(state));
    writeUsbIndicator(state);
    hw::busWrite8(control, hw::regs::fpga::Control::kLedState2, static_cast<std::uint8_t>((state >> 2) & 0xC0));
}

int sysQuillmereLedsInit(int priority, int flashPeriodMs) {
    sysQuillmerePostMessage(POST_LED, 1, "LED");
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        sysQuillmerePostMessage(POST_LED, 0, "LED (PCI)");
        return -1;
    }
    // The window and the cleared exit flag must be in place before the task starts, or it could
    // skip its outputs or end at once.
    g_control.store(control);
    g_taskExit.store(false);
    return taskSpawn(TaskSpec{task_table::kLeds.name, priority, task_table::kLeds.options, task_table::kLeds.stackSize},
                     ledTask, flashPeriodMs);
}

int sysQuillmereLedTaskExit() {
    // Only a request: the call returns at once, and the task may run for up to another period.
    g_taskExit.store(true);
    return 1;
}

// The fault LED is set in both words, so it is lit at once and then blinks while the task runs.
void sysQuillmereLedsShowReset() { freeze(kLedBit[QUILLMERE_LED_FAULT], kLedBit[QUILLMERE_LED_FAULT]); }
// 0x3FF sets ten bits, one for each LED.
void sysQuillmereLedsAllOn() { freeze(0x3FF, 0); }
void sysQuillmereLedsAllOff() { freeze(0, 0); }

int sysQuillmereGetLedNumber(const char* name, int length) {
    if (name == nullptr || length <= 0) return -1;
    // The whole name must match: "P" or "" is no LED.
    const std::size_t n = strnlen(name, static_cast<std::size_t>(length));
    if (n == 7 && std::memcmp(name, "Primary", 7) == 0) return QUILLMERE_LED_PRIMARY;
    if (n == 5 && std::memcmp(name, "Fault", 5) == 0) return QUILLMERE_LED_FAULT;
    return -1;
}

void ledsResetForTest() {
    g_state.store(0);
    g_flash.store(0);
    g_frozen.store(false);
    g_control.store({});
    // Tells a task that is still running to end; sysQuillmereLedsInit clears the flag again.
    g_taskExit.store(true);
}
