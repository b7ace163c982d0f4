/*
 * Models the FPGA's register windows: bus accesses read and change fields that clock ticks, power
 * inputs and the backplane also change from outside, under one mutex per window. Interrupt sources
 * set status flags, then call updateIrq, which runs the FPGA vector while an enabled flag stays
 * set. The go command runs the loaded message buffers through the backplane before the write
 * returns. The SPI window's lock may be taken while the control window's is held, not the reverse,
 * so SPI code releases its own lock before updateIrq. The watchdog has its own vector and bypasses
 * the status flags.
 */
#include "fpga.h"

#include <algorithm>
#include <cstdint>

#include "base/be.h"
#include "hw/interrupts.h"
#include "hw/regs/fpga.h"
#include "hw/sim_board.h"
#include "hw/sim_modules.h"
#include "kernel/kernel.h"

namespace hw {

using namespace regs::fpga;

namespace {
// The FPGA a queued re-evaluation is for: a request still queued when the board goes away finds
// none (the board is taken down under the interrupt lock, which queued requests run under).
std::atomic<FpgaControl*> g_active{nullptr};
void reevaluate(void*) {
    if (FpgaControl* fpga = g_active.load()) fpga->updateIrq();
}
}  // namespace

// Publishes itself in g_active, which holds one FPGA at a time. The switch word's high byte reads
// as ones: an address of 0x12 gives 0xFF12. The timeout is widened before it is scaled, since 5000
// ms is 5,000,000,000 ns, more than 32 bits hold.
FpgaControl::FpgaControl(const BoardConfig& config)
    : switch_(static_cast<std::uint16_t>(0xFF00 | config.addressSwitch)),
      ownLines_(config.aCsp ? kOwnLinesCsp : 0),
      partnerLines_(config.partnerLines),
      batteryGood_(config.batteryGood),
      wdTimeoutNs_(static_cast<std::uint64_t>(config.fpgaWatchdogTimeoutMs) * 1000000u),
      wdLogOnly_(config.watchdogPolicy == WatchdogPolicy::LogOnly) {
    g_active.store(this);
    power_ = static_cast<std::uint8_t>((config.psu1Failed ? kPowerPsu1Failed : 0) |
                                       (config.psu2Failed ? kPowerPsu2Failed : 0));
}

FpgaControl::~FpgaControl() {
    g_active.store(nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    if (tickSource_ >= 0) kernel::sourceRemove(tickSource_);
    tickSource_ = -1;
}

std::uint32_t FpgaControl::busRead(std::uint32_t offset, int) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
        case Control::kStatus.offset(): return status_;
        case Control::kWatchdog.offset(): return reason_;
        case Control::kPower.offset():
            // Without the load bit in the outputs register the battery reads as not good, whatever
            // setBatteryGood was told.
            return power_ | (batteryGood_ && (outputs_ & kControlBatteryLoad) != 0 ? kPowerBatteryGood : 0);
        case Control::kOutputs.offset():
            return outputs_ | (backplane_ != nullptr && backplane_->present() ? kControlBackplanePresent : 0);
        case Control::kSwitch.offset(): return switch_;
        case Control::kLedState.offset(): return ledState_;
        case Control::kLedFlash.offset(): return ledFlash_;
        case Control::kOwnLines.offset(): return ownLines_;
        case Control::kPartnerLines.offset(): return partnerLines_;
        case Control::kPowerFailMask.offset(): return pfMask_;
        case Control::kLedState2.offset(): return ledState2_;
        case Control::kLedFlash2.offset(): return ledFlash2_;
        case Control::kTickDivider.offset(): return divider_;
        case Control::kTickLapse.offset(): return tickLapse_;
        default: return 0;
    }
}

void FpgaControl::busWrite(std::uint32_t offset, std::uint32_t value, int) {
    bool irq = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto b = static_cast<std::uint8_t>(value);
        switch (offset) {
            case Control::kStatus.offset():  // masks are written; the flags below them are the hardware's
                status_ = static_cast<std::uint8_t>((b & kStatusMasks) | (status_ & kStatusFlags));
                irq = true;
                break;
            case Control::kWatchdog.offset():
                // Only a change of value counts as a toggle; rewriting the same byte lets the
                // timeout run on. The first write arms the watchdog even when it is 0, the value
                // wdLine_ starts with. A toggle after an expiry clears wdFired_, so the next
                // timeout can fire again.
                if (b != wdLine_ || !wdArmed_) {
                    wdLine_ = b;
                    lastToggleNs_ = kernel::clockNowNs();
                    wdArmed_ = true;
                    wdFired_ = false;
                }
                break;
            case Control::kOutputs.offset(): outputs_ = static_cast<std::uint8_t>(b & ~kControlBackplanePresent); break;
            case Control::kLedState.offset(): ledState_ = b; break;
            case Control::kLedFlash.offset(): ledFlash_ = b; break;
            case Control::kLedState2.offset(): ledState2_ = b; break;
            case Control::kLedFlash2.offset(): ledFlash2_ = b; break;
            case Control::kOwnLines.offset(): {
                // Bit 0 is a strobe that acknowledges the partner's release; bit 10 is an input.
                const auto w = static_cast<std::uint16_t>(value);
                if ((w & kOwnLinesAck) != 0) {
                    status_ = static_cast<std::uint8_t>(status_ & ~kFlagPartnerRelease);
                    irq = true;
                }
                // Writing 0x0005 clears the partner-release flag and stores 0x0004: the strobe is
                // not kept, and bit 10 stays as the constructor set it.
                ownLines_ =
                    static_cast<std::uint16_t>((w & ~(kOwnLinesAck | kOwnLinesCsp)) | (ownLines_ & kOwnLinesCsp));
                break;
            }
            case Control::kPowerFailMask.offset(): pfMask_ = b; break;
            case Control::kTickDivider.offset():
                divider_ = static_cast<std::uint16_t>(value);
                retuneTick();
                break;
            case Control::kTickAck.offset():
                status_ = static_cast<std::uint8_t>(status_ & ~kFlagTick);
                // The lapse count goes with the flag, so a reader has to fetch it before
                // acknowledging the tick.
                tickLapse_ = 0;
                irq = true;
                break;
            default: break;
        }
    }
    if (irq) updateIrq();
}

// The tick source exists only while there is both a nonzero divider and a 32 kHz input. Its period
// is (divider + 1) / 32768 s, so a divider of 31 gives 32 / 32768 s, or 1024 ticks a second.
void FpgaControl::retuneTick() {
    const bool run = divider_ != 0 && clock32k_;
    if (run && tickSource_ < 0) {
        tickSource_ =
            kernel::sourceAddPeriodic("fpga-rtc-tick", (static_cast<std::uint64_t>(divider_) + 1) * 1000000000u, 32768u,
                                      tickIsr, this, tickLapse);
    } else if (!run && tickSource_ >= 0) {
        kernel::sourceRemove(tickSource_);
        tickSource_ = -1;
    }
}

bool FpgaControl::tickRunning() {
    std::lock_guard<std::mutex> guard(lock_);
    return tickSource_ >= 0;
}

void FpgaControl::set32kHz(bool running) {
    std::lock_guard<std::mutex> guard(lock_);
    clock32k_ = running;
    retuneTick();
}

void FpgaControl::tickIsr(void* self) {
    auto* fpga = static_cast<FpgaControl*>(self);
    fpga->latchSource(kFlagTick);
    fpga->ticks_.fetch_add(1);
}

// The ticks of a stall are counted, not raised: the board reads them with the next tick.
void FpgaControl::tickLapse(void* self, std::uint64_t ticks) {
    auto* fpga = static_cast<FpgaControl*>(self);
    std::lock_guard<std::mutex> guard(fpga->lock_);
    // Added in 64 bits and then capped, so a long stall reads as the largest count instead of
    // wrapping: 0xFFFFFFF0 + 0x20 is stored as 0xFFFFFFFF.
    const std::uint64_t sum = fpga->tickLapse_ + ticks;
    fpga->tickLapse_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

void FpgaControl::latchSource(std::uint8_t flag) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        status_ |= flag;
    }
    updateIrq();
}

// Each pair holds an enable bit and, four bits below it, the flag; both must be set. A status of
// 0x88 is pending, 0x48 is not, since 0x08 lacks its partner 0x80.
bool FpgaControl::pending() {
    return (status_ & 0x88) == 0x88 || (status_ & 0x11) == 0x11 || (status_ & 0x22) == 0x22 ||
           (spi_ != nullptr && spi_->pending());
}

void FpgaControl::updateIrq() {
    if (!intContext()) {
        kernel::raiseInterrupt(reevaluate, nullptr);
        return;
    }
    // The line is level-triggered: the demultiplexer serves one source per interrupt, so the vector
    // runs again while a source stays pending. A source whose routine never acknowledges would hold
    // the line; the bound leaves it to the next event instead of spinning here.
    if (dispatching_.exchange(true)) return;
    // With a tick and a finished transfer both pending, and one served per run, the vector runs
    // twice and the third check ends the loop. The routine's own acknowledging writes reach
    // updateIrq too and return at dispatching_; the next pass here sees their effect. The lock is
    // dropped before each run because those register accesses take it.
    for (int i = 0; i < 16; ++i) {
        bool assert = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            assert = pending();
        }
        if (!assert) break;
        intRaise(kVectorFpga);
    }
    dispatching_.store(false);
}

void FpgaControl::supervise(std::uint64_t nowNs) {
    bool fire = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A task may toggle the line after the supervisor read the time: no time has passed.
        const std::uint64_t since = nowNs > lastToggleNs_ ? nowNs - lastToggleNs_ : 0;
        // wdFired_ keeps one expiry from raising the vector on every later call until the line
        // toggles.
        if (wdArmed_ && !wdFired_ && since > wdTimeoutNs_) {
            wdFired_ = true;
            reason_ = kReasonWatchdogTimeout;
            fire = true;
        }
    }
    if (!fire) return;
    if (wdLogOnly_) {
        consoleWrite(ConsoleChannel::Buffered, "hw: FPGA watchdog expired (policy \"log\": no interrupt)\n");
        return;
    }
    intRaise(kVectorFpgaWatchdog);
}

void FpgaControl::lapse(std::uint64_t ns) {
    std::lock_guard<std::mutex> guard(lock_);
    // Moves the last toggle forward by the held time: toggled at 5 s and held for 2 s, it counts
    // from 7 s. The cap keeps the toggle out of the future, where it would stretch the timeout.
    lastToggleNs_ = std::min(lastToggleNs_ + ns, kernel::clockNowNs());
}

void FpgaControl::watchdogExpire(std::uint8_t reason) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        reason_ = reason;
        // Marked as fired, so supervise does not raise the vector again before the next toggle.
        // The log-only policy is not consulted on this path.
        wdFired_ = true;
    }
    intRaise(kVectorFpgaWatchdog);
}

void FpgaControl::setPartnerLines(std::uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    partnerLines_ = value;
}

void FpgaControl::setBatteryGood(bool good) {
    std::lock_guard<std::mutex> guard(lock_);
    batteryGood_ = good;
}

void FpgaControl::setPsuFailed(int supply, bool failed) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint8_t bit = supply == 1 ? kPowerPsu1Failed : kPowerPsu2Failed;
    power_ = static_cast<std::uint8_t>(failed ? (power_ | bit) : (power_ & ~bit));
}

void FpgaControl::setSwitch(std::uint8_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    switch_ = static_cast<std::uint16_t>(0xFF00 | value);
}

bool FpgaControl::powerFailMasked() {
    std::lock_guard<std::mutex> guard(lock_);
    return (pfMask_ & kPowerFailMasked) != 0;
}

std::uint16_t FpgaControl::leds() {
    std::lock_guard<std::mutex> guard(lock_);
    // Bits 6 and 7 of the second register land in bits 8 and 9: ledState_ 0x05 with ledState2_
    // 0x40 gives 0x105.
    return static_cast<std::uint16_t>(ledState_ | (ledState2_ & 0xC0) << 2);
}

std::uint8_t FpgaControl::outputs() {
    std::lock_guard<std::mutex> guard(lock_);
    return outputs_;
}

std::uint16_t FpgaControl::ownLines() {
    std::lock_guard<std::mutex> guard(lock_);
    return ownLines_;
}

std::uint32_t FpgaBuffers::busRead(std::uint32_t offset, int width) {
    std::lock_guard<std::mutex> guard(lock_);
    if (offset + static_cast<std::uint32_t>(width) > sizeof bytes_) return 0;
    std::uint32_t value = 0;  // little-endian on the PCI bus
    // Built from the highest byte down: 0x34, 0x12 in memory read with width 2 as 0x1234.
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes_[offset + static_cast<std::uint32_t>(i)];
    return value;
}

void FpgaBuffers::busWrite(std::uint32_t offset, std::uint32_t value, int width) {
    std::lock_guard<std::mutex> guard(lock_);
    if (offset + static_cast<std::uint32_t>(width) > sizeof bytes_) return;
    for (int i = 0; i < width; ++i)
        bytes_[offset + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t FpgaSpiWindow::busRead(std::uint32_t offset, int width) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
        case Spi::kSizeSwitch.offset(): return backplane_->sizeSwitch();
        case Spi::kSubslotTiming.offset(): return subslotTiming_;
        case Spi::kBufferCount.offset(): return bufferCount_;
        // One offset serves two registers, told apart by access width: a byte access reaches the
        // sizing status, a wider one the interrupt word.
        case Spi::kControl.offset(): return width == 1 ? sizingStatus_ : interrupts_;
        case Spi::kErrorCode.offset(): return errorCode_;
        case Spi::kSubslotDeltas.offset(): return subslotDeltas_;
        default: return 0;
    }
}

void FpgaSpiWindow::busWrite(std::uint32_t offset, std::uint32_t value, int width) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto b = static_cast<std::uint8_t>(value);
        switch (offset) {
            case Spi::kSubslotTiming.offset(): subslotTiming_ = b; break;
            case Spi::kBufferCount.offset(): bufferCount_ = b; break;
            case Spi::kSubslotDeltas.offset(): subslotDeltas_ = value; break;
            case Spi::kCommand.offset():
                // errorCode_ is left alone, so it can still be read after the bits are gone, until
                // the next error() replaces it.
                interrupts_ = static_cast<std::uint16_t>(interrupts_ & ~kSpiErrors);  // any command acknowledges errors
                if (b == kSpiGo) {
                    runTransfer();
                } else if (b == kSpiSize) {
                    if (!sizingStalls_) sizingStatus_ |= kSpiSizingDone;
                } else if (b == kSpiIdle) {
                    interrupts_ = static_cast<std::uint16_t>(interrupts_ & ~kSpiDone);
                }
                break;
            case Spi::kControl.offset():
                if (width == 1) {
                    sizingStatus_ = b;
                } else {
                    // The done flag and the error bits are the engine's status: a write can clear them only.
                    constexpr std::uint16_t kStatusBits = kSpiErrors | kSpiDone;
                    const auto v = static_cast<std::uint16_t>(value);
                    // For status bits a written 1 keeps the bit and a 0 clears it; a 1 cannot set
                    // a bit that is clear. The other bits are stored as written.
                    interrupts_ = static_cast<std::uint16_t>((v & ~kStatusBits) | (interrupts_ & v & kStatusBits));
                }
                break;
            default: break;
        }
    }
    // lock_ must be free by now: updateIrq may reach pending(), which locks it again.
    control_->updateIrq();
}

// Each loaded buffer goes to the device its control word names; the module's characters replace
// the sent ones. The subslot deltas only spread the messages over the slot, which a model that
// shifts instantly need not do.
void FpgaSpiWindow::runTransfer() {
    std::uint8_t* bytes = buffers_->bytes();
    // bufferCount_ is one less than the number of buffers: 0 sends one, 2 sends three. The mask
    // keeps i below kBufferCount.
    for (int i = 0; i <= (bufferCount_ & (kBufferCount - 1)); ++i) {
        std::uint8_t* buffer = bytes + static_cast<std::uint32_t>(i) * kBufferSize;
        const std::uint32_t control = load_le<std::uint32_t>(buffer);
        const int count = std::min(static_cast<int>(control >> kCtlCountShift & kCtlCountMask), kBufferMaxCharacters);
        Line line;
        line.sci = (control & kCtlModeSciBit) != 0;
        line.divisor = static_cast<std::uint8_t>(control >> kCtlDivisorShift & kCtlDivisorMask);
        std::uint8_t rx[kBufferMaxCharacters] = {};
        const auto device = static_cast<std::uint16_t>(control & kCtlDeviceMask);
        const bool reset = (device & kCtlChipSelectMask) == 0;
        // A word that selects no chip is a reset and is passed on even without characters; a
        // selected device with none is skipped. lock_ is held across the exchange, so the
        // backplane must not call transferDone or error from it.
        if (count > 0 || reset) backplane_->exchange(device, line, buffer + kBufferDataOffset, rx, count);
        std::copy(rx, rx + count, buffer + kBufferDataOffset);
    }
    ++transfers_;
    interrupts_ |= kSpiDone;
}

void FpgaSpiWindow::setSizingStalls(bool stalls) {
    std::lock_guard<std::mutex> guard(lock_);
    sizingStalls_ = stalls;
}

std::uint32_t FpgaSpiWindow::transfers() {
    std::lock_guard<std::mutex> guard(lock_);
    return transfers_;
}

bool FpgaSpiWindow::pending() {
    std::lock_guard<std::mutex> guard(lock_);
    // Done needs its own enable; the error bits share one.
    return (interrupts_ & (kSpiDone | kSpiDoneEnable)) == (kSpiDone | kSpiDoneEnable) ||
           ((interrupts_ & kSpiErrorEnable) != 0 && (interrupts_ & kSpiErrors) != 0);
}

void FpgaSpiWindow::transferDone() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        interrupts_ |= kSpiDone;
    }
    control_->updateIrq();
}

void FpgaSpiWindow::error(std::uint16_t bits) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        interrupts_ = static_cast<std::uint16_t>(interrupts_ | (bits & kSpiErrors));
        // The flags add up over several errors, but the code holds the bits of the latest call
        // only, shifted down by 8.
        errorCode_ = static_cast<std::uint8_t>((bits & kSpiErrors) >> 8);
    }
    control_->updateIrq();
}

}  // namespace hw
