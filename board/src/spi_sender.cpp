// The FPGA SPI message sender.
#include "board/spi_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "board/fpga_int.h"
#include "board/leds.h"
#include "board/redundancy.h"
#include "board/spi_fpga_format.h"
#include "board/watchdog.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/regs/fpga.h"
#include "kernel/kernel.h"

using namespace hw::regs::fpga;

// The sender's working state is static because the interrupt routines and the sizing hook are
// called without an object.
SysQuillmereQ5810SpiMessageSender* SysQuillmereQ5810SpiMessageSender::singleton = nullptr;
std::atomic<std::uint32_t> SysQuillmereQ5810SpiMessageSender::m_pciConfigBase{0};
std::atomic<std::uint32_t> SysQuillmereQ5810SpiMessageSender::m_pciMessageBase{0};
std::atomic<std::uint32_t> SysQuillmereQ5810SpiMessageSender::m_pciGpioBase{0};
// kSizeUnknown means not sized yet, 0 means no backplane and kSizeBad an unreadable switch. Only
// kSizeUnknown makes getBackplaneSize try again.
std::atomic<std::uint16_t> SysQuillmereQ5810SpiMessageSender::m_backplaneSize{kSizeUnknown};
// Not 0 while a transfer is running: send() sets it, the completion interrupt clears it, and
// m_messages is valid up to this count.
std::atomic<int> SysQuillmereQ5810SpiMessageSender::m_numberOfMessages{0};
ScheduledMessage* SysQuillmereQ5810SpiMessageSender::m_messages[kMaxMessages] = {};
std::atomic<std::uint32_t> SysQuillmereQ5810SpiMessageSender::m_refused{0};
// Counts messages whose timing did not fit its fields and went out with the largest values
// instead.
std::atomic<std::uint32_t> SysQuillmereQ5810SpiMessageSender::m_clampedTimings{0};

namespace {

using Sender = SysQuillmereQ5810SpiMessageSender;

constexpr std::uint8_t kSubslotTiming = 0x46;
// The FPGA finishes sizing within microseconds; this many polls of the done bit (far longer) means
// it never will.
constexpr int kSizingPolls = 100000;
// Attempts (one system tick apart) to size while the partner holds the I/O bus.
constexpr int kSizingAttempts = 300;

std::atomic<SpiBackplaneTestHook> sysQuillmereBackplaneTestHook{nullptr};
std::atomic<bool> g_playDeadExit{false};
// Set by the sizing hook when the FPGA gives no answer, so that getBackplaneSize stops at once and
// does not repeat the long poll for every attempt.
std::atomic<bool> g_sizingTimedOut{false};

// Backplane size from the inverted size switch: exactly one bit, else a bad size.
std::uint16_t sizeFromSwitch(std::uint8_t raw) {
    // The cast drops the upper bits that ~ sets in an int. A raw 0xFB becomes 0x04, bit 2, so the
    // size is 4 + 2 * 2 = 8; a raw 0xFC becomes 0x03, two bits, and is a bad size.
    const auto bits = static_cast<std::uint8_t>(~raw);
    if (bits == kSizeBitTwoSlots) return 2;
    for (int b = 0; b < 7; ++b) {
        if (bits == (1u << b)) return static_cast<std::uint16_t>(4 + 2 * b);
    }
    return Sender::kSizeBad;
}

// The hook gets a copy that it may write to but not keep, cut to 15 characters. Without a hook
// nothing happens.
void tellHook(const char* text) {
    if (SpiBackplaneTestHook hook = sysQuillmereBackplaneTestHook.load()) {
        char copy[16];
        std::snprintf(copy, sizeof copy, "%s", text);
        hook(copy);
    }
}

}  // namespace

// Each step is posted as passed when it begins and posted again with 0 if it fails. If the FPGA
// windows are not found, the bases stay 0, which checkBackplane and powerDown test for, and no
// interrupt is connected.
SysQuillmereQ5810SpiMessageSender::SysQuillmereQ5810SpiMessageSender() {
    singleton = this;
    sysQuillmerePostMessage(POST_SPI, 1, "SPI");
    board::FpgaSpiWindow spi;
    board::FpgaControlWindow gpio;
    board::FpgaBufferWindow buffers;
    if (!board::fpgaFind(&spi, &gpio) || !board::fpgaFindBuffers(&buffers)) {
        sysQuillmerePostMessage(POST_SPI, 0, "SPI (PCI)");
        return;
    }
    // The bases must be stored before getBackplaneSize is called, because the sizing hook reaches
    // the registers through them.
    m_pciConfigBase.store(spi.base());
    m_pciMessageBase.store(buffers.base());
    m_pciGpioBase.store(gpio.base());
    sysQuillmerePostMessage(POST_BACKPLANE_SIZING, 1, "BACKPLANE SIZING");
    char text[40];
    std::snprintf(text, sizeof text, "BACKPLANE SIZE %u DETECTED", static_cast<unsigned>(getBackplaneSize()));
    sysQuillmerePostMessage(POST_BACKPLANE_SIZE, 1, text);
    hw::busWrite8(spi, Spi::kSubslotTiming, kSubslotTiming);
    sysQuillmerePostMessage(POST_SUBSLOT_TIMING, 1, "SET SUBSLOT TIMING");
    // Reading the value back shows whether the write reached the FPGA; a mismatch is posted but
    // does not stop the start-up.
    if (hw::busRead8(spi, Spi::kSubslotTiming) != kSubslotTiming) {
        sysQuillmerePostMessage(POST_SUBSLOT_TIMING, 0, "SET SUBSLOT TIMING");
    }
    // Both handlers are connected before either interrupt is enabled, so none can arrive without a
    // handler.
    sysFpgaIntConnect(FPGA_INT_SPI_DONE, transferCompleteInterrupt, 0);
    sysFpgaIntConnect(FPGA_INT_SPI_ERROR, backplaneErrorInterrupt, 0);
    sysFpgaIntEnable(FPGA_INT_SPI_ERROR);
    sysFpgaIntEnable(FPGA_INT_SPI_DONE);
}

SysQuillmereQ5810SpiMessageSender::~SysQuillmereQ5810SpiMessageSender() {
    // A newer sender may have taken the place already; then its pointer must stay.
    if (singleton == this) singleton = nullptr;
}

// Sizes the backplane on the first call and returns the stored result afterwards. The first call
// may wait one tick per attempt, up to kSizingAttempts, so it belongs in a task and not at
// interrupt level.
std::uint16_t SysQuillmereQ5810SpiMessageSender::getBackplaneSize() {
    if (m_backplaneSize.load() != kSizeUnknown) return m_backplaneSize.load();
    sysQuillmereRedundantB_REL_IO_HookAdd(sysQuillmereSpiBRelIoHookBackplaneSize);
    g_sizingTimedOut.store(false);
    for (int attempt = 0; m_backplaneSize.load() == kSizeUnknown && attempt < kSizingAttempts; ++attempt) {
        // A partner that is up may be using the bus, so it is offered the bus and the hook does
        // the sizing on its release. With no working partner this side takes the bus and sizes
        // directly.
        if (SysQuillmereRedundantGetB_FAILED() == 0 && SysQuillmereRedundantGetB_INIT_OK() != 0) {
            SysQuillmereRedundantSetA_REL_IO();  // the hook sizes once the partner hands the bus back
        } else {
            SysQuillmereRedundantSetA_IO();
            // The lock keeps the registered hook from running in the middle of this direct call,
            // as both use the same sizing registers.
            const int key = intLock();
            sysQuillmereSpiBRelIoHookBackplaneSize();
            intUnlock(key);
        }
        if (g_sizingTimedOut.load()) break;
        if (m_backplaneSize.load() == kSizeUnknown) taskDelay(1);
    }
    const std::uint16_t size = m_backplaneSize.load();
    if (size == kSizeUnknown) {
        // The hook is removed so that a late release does not start a sizing nobody waits for. The
        // size stays unknown, and the next call starts over.
        sysQuillmereRedundantB_REL_IO_HookAdd(nullptr);
        sysQuillmerePostMessage(POST_BACKPLANE_SIZING, 0, "BACKPLANE SIZING (NO ANSWER)");
    } else if (size == kSizeBad) {
        sysQuillmerePostMessage(POST_BACKPLANE_SIZING, 0, "BAD BACKPLANE SIZE");
    }
    return m_backplaneSize.load();
}

void sysQuillmereSpiBRelIoHookBackplaneSize() {
    using S = SysQuillmereQ5810SpiMessageSender;
    SysQuillmereRedundantSetA_IO();
    // Without the bus the size stays unknown, which makes getBackplaneSize try again a tick later.
    if (SysQuillmereRedundantGetA_IO() == 0) return;
    const board::FpgaSpiWindow base = board::FpgaSpiWindow::at(S::m_pciConfigBase.load());
    // The status is cleared before the command, or a done bit left from an earlier sizing would
    // end the poll too soon.
    hw::busWrite8(base, Spi::kSizingStatus, 0);
    hw::busWrite8(base, Spi::kCommand, kSpiSize);
    bool done = false;
    for (int poll = 0; poll < kSizingPolls && !done; ++poll)
        done = (hw::busRead8(base, Spi::kSizingStatus) & kSpiSizingDone) != 0;
    hw::busWrite8(base, Spi::kCommand, kSpiIdle);
    if (!done) {
        g_sizingTimedOut.store(true);
        return;
    }
    // If the bus was lost during the sizing, the switch reading may not be this side's, so it is
    // thrown away and the next attempt repeats it.
    if (SysQuillmereRedundantGetA_IO() == 0) {
        S::m_backplaneSize.store(S::kSizeUnknown);
        return;
    }
    if ((hw::busRead8(board::FpgaControlWindow::at(S::m_pciGpioBase.load()), Control::kOutputs) &
         kControlBackplanePresent) == 0) {
        // No backplane is a final answer too; checkBackplane watches for one turning up later.
        S::m_backplaneSize.store(0);
    } else {
        S::m_backplaneSize.store(sizeFromSwitch(hw::busRead8(base, Spi::kSizeSwitch)));
    }
    // Reached only with a final result, so later bus releases no longer run the sizing.
    sysQuillmereRedundantB_REL_IO_HookAdd(nullptr);
}

// Fills one FPGA buffer with control, timing and data. It starts nothing: send() gives the go once
// all buffers are loaded.
void SysQuillmereQ5810SpiMessageSender::loadBuffer(int index, SpiScheduledMessage& message) {
    const board::FpgaBufferWindow buffers = board::FpgaBufferWindow::at(m_pciMessageBase.load());
    const auto buffer = static_cast<std::uint32_t>(index);
    // A reset message carries only its device number and fixed timing; its data bytes are not
    // loaded.
    if (message.isResetMessage() != 0) {
        hw::busWrite32(buffers, Buffers::kControl[buffer], kResetControl | message.getDevice());
        hw::busWrite32(buffers, Buffers::kTiming[buffer], kResetTiming);
        return;
    }
    // This message only marks the point where the bus goes to the partner. It takes up a buffer
    // with fixed words, and the completion interrupt acts on it.
    if (message.getDeselectAction() == SPI_DESELECT_RELEASE_BUS) {
        hw::busWrite32(buffers, Buffers::kControl[buffer], kPlaceholderControl);
        hw::busWrite32(buffers, Buffers::kTiming[buffer], kPlaceholderTiming);
        return;
    }
    bool fits = true;
    hw::busWrite32(buffers, Buffers::kControl[buffer], spi_fpga::controlWord(message));
    hw::busWrite32(buffers, Buffers::kTiming[buffer], spi_fpga::timingWord(message, &fits));
    if (!fits) m_clampedTimings.fetch_add(1);
    const std::uint8_t* tx = message.getTxPtr();
    const int length = message.getTxLength();
    // A length of 6 makes two words: bytes 0 to 3, then bytes 4 and 5 with two zeros.
    for (int at = 0; at < length; at += 4) {
        // The FPGA takes a data word's first byte in its low bits; the bytes past the end are zero.
        std::uint8_t bytes[4] = {};
        std::memcpy(bytes, tx + at, static_cast<std::size_t>(std::min(4, length - at)));
        hw::busWrite32(buffers, Buffers::data(buffer, static_cast<std::uint32_t>(at) / 4),
                       load_le<std::uint32_t>(bytes));
    }
}

// Loads the enabled messages of one slot and starts their transfer. It returns without waiting;
// the replies are collected in transferCompleteInterrupt. The list must be in subslot order.
void SysQuillmereQ5810SpiMessageSender::send(ScheduledMessage* head) {
    const board::FpgaSpiWindow base = board::FpgaSpiWindow::at(m_pciConfigBase.load());
    if (m_numberOfMessages.load() != 0) {
        // The previous slot's transfer never completed: the backplane is stuck.
        tellHook("Overrun");
        sysQuillmereWatchdogResetNow();
        return;
    }
    hw::busWrite8(base, Spi::kCommand, kSpiIdle);
    std::uint32_t deltas = 0;
    unsigned previous = 0;
    int count = 0;
    for (ScheduledMessage* m = head; m != nullptr; m = m->getNext()) {
        if (m->getEnable() == 0) continue;
        // The FPGA shifts SPI messages only, and each must fit one buffer.
        auto* spi = dynamic_cast<SpiScheduledMessage*>(m);
        // A refused message is counted each time but logged only the first time, since the same
        // schedule would repeat the line every cycle. The other messages of the slot still go.
        if (spi == nullptr || count >= kMaxMessages || m->getTxLength() > kBufferMaxCharacters) {
            if (m_refused.fetch_add(1) == 0) board::log("SPI sender: message refused (slot overfull or too long)\n");
            continue;
        }
        const unsigned subslot = m->getSubslot();
        // Two bits per message hold the step from the previous loaded one, modulo 4. Subslots 0,
        // 2, 3 give steps 0, 2, 1, so the word is 2 << 2 | 1 << 4 = 0x18.
        deltas |= ((subslot - previous) & 3u) << (2 * count);
        loadBuffer(count, *spi);
        m_messages[count] = m;
        // Moves on only for loaded messages, so disabled and refused ones do not upset the steps.
        previous = subslot;
        ++count;
    }
    // Stored before the go command, because the completion interrupt reads it. With nothing loaded
    // it stays 0 and no transfer starts, so the next slot does not take this one for an overrun.
    m_numberOfMessages.store(count);
    if (count == 0) return;
    // The register takes the number of the last buffer, so one message is written as 0.
    hw::busWrite8(base, Spi::kBufferCount, static_cast<std::uint8_t>(count - 1));
    hw::busWrite32(base, Spi::kSubslotDeltas, deltas);
    hw::busWrite8(base, Spi::kCommand, kSpiGo);
}

// Copies the replies into the messages in the order send() loaded them, tells each message, then
// frees the sender for the next slot.
void SysQuillmereQ5810SpiMessageSender::transferCompleteInterrupt(std::intptr_t) {
    const int count = m_numberOfMessages.load();
    for (int i = 0; i < count; ++i) {
        ScheduledMessage* m = m_messages[i];
        if (static_cast<SpiScheduledMessage*>(m)->getDeselectAction() == SPI_DESELECT_RELEASE_BUS) {  // loaded: SPI
            SysQuillmereRedundantSetA_REL_IO();  // the partner's turn: later messages get no reply
            // Messages behind the marker are neither copied nor noted, and their sent() is not
            // called, so they keep their old reply.
            break;
        }
        std::uint8_t* rx = m->getRxPtr();
        // A reply longer than one FPGA buffer is cut, or the reads would run on past this buffer's
        // data.
        const int length = m->getRxLength() < kBufferMaxCharacters ? m->getRxLength() : kBufferMaxCharacters;
        for (int at = 0; at < length; at += 4) {
            const std::uint32_t word =
                hw::busRead32(board::FpgaBufferWindow::at(m_pciMessageBase.load()),
                              Buffers::data(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(at) / 4));
            std::uint8_t bytes[4];
            store_le(bytes, word);
            // The last word is copied only as far as the message goes: for length 6, four bytes
            // and then two, so nothing is written past the reply area.
            std::memcpy(rx + at, bytes, static_cast<std::size_t>(std::min(4, length - at)));
        }
        // Noted before sent(), so whatever sent() sets off already sees the new exchange count and
        // tick.
        m->noteExchanged(static_cast<std::uint32_t>(tickGet()));
        m->sent();
    }
    // Cleared only after the last reply is copied, since from here on send() may reuse the buffers
    // and m_messages.
    m_numberOfMessages.store(0);
    hw::busWrite8(board::FpgaSpiWindow::at(m_pciConfigBase.load()), Spi::kCommand, kSpiIdle);
}

// Called on every tick. It matters only when the sizing found no backplane: if one is present now,
// the stored size is out of date, and the board is reset through the error path.
void SysQuillmereQ5810SpiMessageSender::checkBackplane() {
    const board::FpgaControlWindow gpio = board::FpgaControlWindow::at(m_pciGpioBase.load());
    if (!gpio || m_backplaneSize.load() != 0) return;
    if ((hw::busRead8(gpio, Control::kOutputs) & kControlBackplanePresent) != 0) {
        board::log("BP");
        backplaneErrorInterrupt(0);
    }
}

// Ends in a watchdog reset in both branches. The FPGA's error code is read only when a hook is
// there to receive it.
void SysQuillmereQ5810SpiMessageSender::backplaneErrorInterrupt(std::intptr_t) {
    if (sysQuillmereBackplaneTestHook.load() != nullptr) {
        char text[8];
        std::snprintf(text, sizeof text, "%2.2X",
                      hw::busRead8(board::FpgaSpiWindow::at(m_pciConfigBase.load()), Spi::kErrorCode));
        tellHook(text);
    } else {
        board::log("#BP#");
    }
    sysQuillmereWatchdogResetNow();
}

// Stops the sender and, if no partner is running, resets the modules. Without an FPGA base it does
// nothing.
void SysQuillmereQ5810SpiMessageSender::powerDown() {
    const board::FpgaSpiWindow base = board::FpgaSpiWindow::at(m_pciConfigBase.load());
    if (!base) return;
    hw::busWrite8(base, Spi::kCommand, kSpiIdle);
    // This side's ready signal is withdrawn before the partner's is looked at, so the partner can
    // already see that this side is going.
    SysQuillmereRedundantSetA_INIT_OK(0);
    if (SysQuillmereRedundantGetB_INIT_OK() != 0) return;  // the partner keeps the modules running
    SysQuillmereRedundantSetA_IO();
    for (int b = 0; b < kMaxMessages; ++b) {
        const board::FpgaBufferWindow buffers = board::FpgaBufferWindow::at(m_pciMessageBase.load());
        const auto buffer = static_cast<std::uint32_t>(b);
        // Each buffer resets the device with its own number, placed from bit 12 up: buffer 3
        // carries 3 << 12 = 0x3000.
        hw::busWrite32(buffers, Buffers::kControl[buffer], kResetControl | static_cast<std::uint32_t>(b) << 12);
        hw::busWrite32(buffers, Buffers::kTiming[buffer], kResetTiming);
    }
    hw::busWrite8(base, Spi::kBufferCount, kMaxMessages - 1);
    // All steps are 0, so the resets of all devices share one subslot.
    hw::busWrite32(base, Spi::kSubslotDeltas, 0);
    hw::busWrite8(base, Spi::kCommand, kSpiGo);
}

// May wait for the sizing if nobody has asked for the size yet.
std::uint16_t sysQuillmereSpiGetMaxNumberOfModules() { return SysQuillmereQ5810SpiMessageSender::getBackplaneSize(); }
void sysQuillmereQ5810SpiMessageSenderPowerDown() { SysQuillmereQ5810SpiMessageSender::powerDown(); }
void sysQuillmereSpiBackplaneFailHookAdd(SpiBackplaneTestHook hook) { sysQuillmereBackplaneTestHook.store(hook); }
int sysQuillmereSpiTestBus() { return 1; }
void sysQuillmereSpiBackplanePresentCheck() {}

int sysQuillmereSpiPlayDead() {
    {
        // The relay and the LEDs change under one lock, so no interrupt comes between them.
        const int key = intLock();
        sysQuillmereWatchdogForceRelay();
        for (int led = 0; led < QUILLMERE_LED_COUNT; ++led) sysQuillmereSetLedState(led, LED_OFF);
        intUnlock(key);
    }
    // Served from a task rather than with interrupts locked: on this host the interrupt lock held
    // across a wait would stop the clock that the exit needs.
    while (!g_playDeadExit.load()) {
        // The pats go on while playing dead; otherwise the watchdog would reset the board and end
        // the wait.
        sysQuillmereWatchdogPat();
        sysQuillmereWatchdogActualPat();
        taskDelay(1);
    }
    // Cleared on the way out so that the next call waits again.
    g_playDeadExit.store(false);
    return 0;
}

int sysQuillmereSpiPlayDeadExit() {
    // A request made while nobody is waiting stays set and ends the next sysQuillmereSpiPlayDead
    // at its first check.
    g_playDeadExit.store(true);
    return 1;
}

void spiSenderResetForTest() {
    using S = SysQuillmereQ5810SpiMessageSender;
    // Deleting the sender clears at most the singleton, so the static state has to be set back by
    // hand for the next test to size and send afresh.
    S::singleton = nullptr;
    S::m_pciConfigBase.store(0);
    S::m_pciMessageBase.store(0);
    S::m_pciGpioBase.store(0);
    S::m_backplaneSize.store(S::kSizeUnknown);
    S::m_numberOfMessages.store(0);
    for (ScheduledMessage*& m : S::m_messages) m = nullptr;
    S::m_refused.store(0);
    S::m_clampedTimings.store(0);
    sysQuillmereBackplaneTestHook.store(nullptr);
    g_playDeadExit.store(false);
    g_sizingTimedOut.store(false);
}
