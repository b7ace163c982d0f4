// Power-on self-test steps on the LEDs and the console, and the instrument-network address.
#include <atomic>
#include <cstdio>
#include <string>

#include "board/leds.h"
#include "board/redundancy.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/regs/fpga.h"
#include "hw/sim_board.h"
#include "kernel/kernel.h"

// Shows self-test steps as LED patterns and console lines, and halts the board at a step that
// fails. Callers report through one entry point, which displays a code only when it differs from
// the last one and then acts on the result. Passing codes below 50 also release the I/O bus
// through the redundancy lines. The completion code sets a flag, after which further posts do
// nothing. The address set-up reports the same way and keeps the value it reads from the switches
// for later callers.
const PostCode sysQuillmerePostCodes[] = {
    {POST_QUICC, "QUICC", nullptr},
    {POST_PCI, "PCI", nullptr},
    {POST_PCI_AUTO_CONFIG, "PCI AUTO CONFIG", nullptr},
    {POST_LED, "LED", "LED (PCI)"},
    {POST_SERIAL, "SERIAL", nullptr},
    {POST_PTI, "PTI", nullptr},
    {POST_REDUNDANT, "REDUNDANT", "REDUNDANT (PCI)"},
    {POST_SPI, "SPI", "SPI (PCI)"},
    {POST_BACKPLANE_SIZING, "BACKPLANE SIZING", "BAD BACKPLANE SIZE"},
    {POST_BACKPLANE_SIZE, "BACKPLANE SIZE %u DETECTED", nullptr},
    {POST_SUBSLOT_TIMING, "SET SUBSLOT TIMING", "SET SUBSLOT TIMING"},
    {POST_KVN_ADDRESS, "KVN ADDRESS", "KVN ADDRESS (PCI)"},
    {POST_BATTERY, "BATTERY", "BATTERY (PCI)"},
    {POST_PFI, "PFI", "PFI (PCI)"},
    {POST_WATCHDOG, "WATCHDOG", "WATCHDOG (PCI)"},
    {POST_RTC, "RTC", nullptr},
    {POST_HW_INIT2_COMPLETE, "COMPLETED sysHwInit2()", nullptr},
    {POST_TSEC1, "TSEC1 ENABLED", nullptr},
    {POST_COMPLETE, "POST COMPLETE", nullptr},
};
const int sysQuillmerePostCodeCount = sizeof sysQuillmerePostCodes / sizeof sysQuillmerePostCodes[0];

namespace {

std::atomic<int> g_lastCode{0};
std::atomic<bool> g_complete{false};
std::atomic<bool> g_multithreaded{false};
std::atomic<std::uint8_t> g_kvnAddress{0};

// Adds 128 to the code so the console number matches the LED pattern: code 5 prints as 133. Text
// that does not fit in the 160 bytes is cut.
std::string line(const char* format, int code, const char* text) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, code + 128, text);
    return buffer;
}

void show(int code, const char* text) {
    if (code == POST_COMPLETE) {
        sysQuillmereSetLedState(0, LED_ON);
        for (int led = 1; led < QUILLMERE_LED_COUNT; ++led) sysQuillmereSetLedState(led, LED_OFF);
        g_complete.store(true);
        hw::consoleWrite(hw::ConsoleChannel::Buffered, "POST COMPLETE\r\n");
        return;
    }
    // The release clears this side's I/O claim in the same write. It has no effect until the
    // redundancy set-up has stored the control window.
    if (code < 50) SysQuillmereRedundantSetA_REL_IO();
    const int pattern = code + 128;
    // Bit 0 of the pattern drives LED 0: code 5 gives 133, binary 10000101, so bits 0, 2 and 7 are
    // lit.
    for (int led = 0; led < QUILLMERE_LED_COUNT; ++led) {
        sysQuillmereSetLedState(led, (pattern >> led) & 1 ? LED_ON : LED_OFF);
    }
    if (code >= 1 && code <= 39) {
        sysPrintDebug(line("POST %d %s\r\n", code, text).c_str());
    } else if (code >= 40) {
        hw::consoleWrite(hw::ConsoleChannel::Buffered, line("POST %d %s\r\n", code, text));
    }
}

void fail(int code, const char* text) {
    if (code >= 1 && code <= 49) {
        sysPrintDebug(line("POST %d %s FAILED\r\n", code, text).c_str());
    } else if (code >= 50) {
        hw::consoleWrite(hw::ConsoleChannel::Buffered, line("POST %d %s FAILED\r\n", code, text));
        // Interrupts are locked next, so the pause comes first to give the buffered text time to
        // leave.
        taskDelay(10);
    }
    const int key = intLock();
    board::halt();  // the board stays here, the failed step on the LEDs
    intUnlock(key);
}

}  // namespace

void sysQuillmerePostMessage(int code, int ok, const char* text) {
    if (text == nullptr) text = "";
    // Read once, so that the unlock at the end matches the lock even if the flag changes in
    // between.
    const bool locked = g_multithreaded.load();
    if (locked) taskLock();
    if (!g_complete.load()) {
        // A failure posted with the code already on show skips the display and goes straight to
        // the halt.
        if (code != g_lastCode.load()) {
            g_lastCode.store(code);
            show(code, text);
        }
        if (ok == 0) {
            fail(code, text);
        } else if (code < 50) {
            SysQuillmereRedundantSetA_REL_IO();
        }
    }
    if (locked) taskUnlock();
}

void sysQuillmerePostNowMultithreaded() { g_multithreaded.store(true); }

void sysPrintDebug(const char* text) {
    if (text != nullptr) hw::consoleWrite(hw::ConsoleChannel::Polled, text);
}

void sysQuillmereKvnAddressInit() {
    sysQuillmerePostMessage(POST_KVN_ADDRESS, 1, "KVN ADDRESS");
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        sysQuillmerePostMessage(POST_KVN_ADDRESS, 0, "KVN ADDRESS (PCI)");
        return;
    }
    // The switches read inverted and only the low byte counts: 0xFFFA becomes address 5.
    g_kvnAddress.store(static_cast<std::uint8_t>(~hw::busRead16(control, hw::regs::fpga::Control::kSwitch) & 0xFF));
    sysQuillmerePostMessage(POST_KVN_ADDRESS, 1, "");
}

std::uint8_t sysQuillmereGetKvnAddress() { return g_kvnAddress.load(); }
int sysQuillmereKvnAddressSwitchesPresent() { return 1; }

void postResetForTest() {
    g_lastCode.store(0);
    g_complete.store(false);
    g_multithreaded.store(false);
    g_kvnAddress.store(0);
}
