#pragma once
// The processor's internal memory-mapped registers (IMMR): offsets from kBase, and the bits both the
// board drivers and the simulated processor use.
#include <cstdint>

#include "hw/regs/reg.h"

namespace hw::regs::immr {

constexpr std::uint32_t kBase = 0xE0000000u;
constexpr std::uint32_t kSize = 0x00100000u;

struct ImmrRegs;
template <int Bytes>
using ImmrReg = Reg<Bytes, ImmrRegs>;

// The registers; their bits follow below.
struct ImmrRegs {
    static constexpr Window<ImmrRegs> kWindow = Window<ImmrRegs>::at(kBase);
    // System configuration, set by the board's first initialisation.
    static constexpr ImmrReg<4> kLblawar0{0x024};  // local-bus access window 0 attributes
    static constexpr ImmrReg<4> kSpcr{0x110};      // system priority configuration
    static constexpr ImmrReg<4> kAcr{0x800};       // arbiter configuration
    static constexpr ImmrReg<4> kSccr{0xA08};      // system clock control: the Ethernet controllers' clocks
    // System watchdog: control (count << 16 | enable | reset | prescale) and service.
    static constexpr ImmrReg<4> kSwcrr{0x204};
    static constexpr ImmrReg<2> kSwsrr{0x20E};
    // Periodic interval timer.
    static constexpr ImmrReg<4> kPtcnr{0x400};
    static constexpr ImmrReg<4> kPtldr{0x404};
    static constexpr ImmrReg<4> kPtpsr{0x408};
    static constexpr ImmrReg<4> kPtevr{0x410};  // writing the event also clears kPtlapse
    // Expiries that passed while the host held the simulated board up (a stopped process), counted
    // instead of raised; read with the expiry that follows them (a register of the simulation).
    static constexpr ImmrReg<4> kPtlapse{0x414};
    // General-purpose timer module 2: four 16-bit timers, numbered 0..3, configured in pairs.
    static constexpr std::uint32_t kGtmBase = 0x600;
    static constexpr std::uint32_t kGtmEnd = 0x640;
    static constexpr unsigned kGtmTimers = 4;
    static constexpr ImmrReg<1> gtmConfig(unsigned t) { return ImmrReg<1>(kGtmBase + (timer(t) < 2 ? 0x00 : 0x04)); }
    static constexpr ImmrReg<2> gtmMode(unsigned t) {
        return ImmrReg<2>(kGtmBase + 0x10 + timer(t) / 2 * 0x10 + t % 2 * 2);
    }
    static constexpr ImmrReg<2> gtmReference(unsigned t) { return ImmrReg<2>(gtmMode(t).offset() + 4); }
    static constexpr ImmrReg<2> gtmCounter(unsigned t) { return ImmrReg<2>(gtmMode(t).offset() + 8); }
    static constexpr ImmrReg<2> gtmEvent(unsigned t) {
        return ImmrReg<2>(kGtmBase + 0x30 + timer(t) * 2);
    }  // bits clear when written 1
    static constexpr ImmrReg<2> gtmPrescale(unsigned t) { return ImmrReg<2>(kGtmBase + 0x38 + timer(t) * 2); }
    static constexpr ImmrReg<4> kSpmr{0xA00};  // reset configuration: system PLL mode
    static constexpr ImmrReg<4> kGpdir{0xC00};
    static constexpr ImmrReg<4> kGpdat{0xC08};
    static constexpr ImmrReg<4> kPortsc{0x23184};  // USB port status and control, little-endian

private:
    static constexpr unsigned timer(unsigned t) { return t < kGtmTimers ? t : indexOutOfRange(t, kGtmTimers); }
};

// System configuration.
constexpr std::uint32_t kLblawarEnable = 0x80000000u;
constexpr std::uint32_t kLblawarSize128MiB = 0x1A;  // window size 2^(code + 1) bytes
constexpr std::uint32_t kSpcrTimebaseEnable = 0x00400000u;
constexpr std::uint32_t kAcrAtInit = 0x1;
constexpr std::uint32_t kSccrTsec1Clock1 = 0x80000000u;
constexpr std::uint32_t kSccrTsecClocksAtInit = 0x70000000u;

// System watchdog: control (32 bits: count << 16 | enable | reset | prescale) and service (16 bits).
constexpr std::uint32_t kSwcrrEnable = 0x4;
constexpr std::uint32_t kSwcrrReset = 0x2;
constexpr std::uint32_t kSwcrrPrescale = 0x1;  // counts in units of 65536 bus clocks
constexpr int kSwcrrCountShift = 16;
constexpr std::uint16_t kSwsrrKey1 = 0x556C;  // a service is this value, then the second
constexpr std::uint16_t kSwsrrKey2 = 0xAA39;

// Periodic interval timer.
constexpr std::uint32_t kPtcnrEnable = 0x80;
constexpr std::uint32_t kPtcnrInterrupt = 0x01;
constexpr std::uint32_t kPtcnrStopInDebug = 0x40;

// General-purpose timer module 2: four 16-bit timers, numbered 0..3, configured in pairs.
// Bits of a timer within its pair's config byte.
constexpr int gtmConfigShift(unsigned t) { return static_cast<int>(t % 2) * 4; }
constexpr std::uint8_t kGtcfrReset = 0x01;
constexpr std::uint8_t kGtcfrStop = 0x02;
constexpr std::uint8_t kGtcfrAtReset = 0x22;  // both timers of a pair stopped
// Mode register bits: clock source field, restart at reference, interrupt enable.
constexpr std::uint16_t kGtmdrClockSource = 0x0006;
constexpr std::uint16_t kGtmdrBusClock = 0x0002;
constexpr std::uint16_t kGtmdrRestart = 0x0008;
constexpr std::uint16_t kGtmdrInterrupt = 0x0010;
constexpr int kGtmdrPrescaleShift = 8;
constexpr std::uint16_t kGtevrReference = 0x0002;
constexpr std::uint16_t kGtevrCapture = 0x0001;

// Reset configuration: system PLL mode (SPMF in bits 27..24, core PLL in bits 22..16).
constexpr int kSpmrSpmfShift = 24;
constexpr std::uint32_t kSpmrSpmfMask = 0x0F;
constexpr int kSpmrCorePllShift = 16;
constexpr std::uint32_t kSpmrCorePllMask = 0x7F;

// GPIO: the board-version straps (pins pulled low read 1; version bit 3..0 on these pins).
constexpr std::uint32_t kStrapVersion3 = 0x40;
constexpr std::uint32_t kStrapVersion2 = 0x80;
constexpr std::uint32_t kStrapVersion1 = 0x8000;
constexpr std::uint32_t kStrapVersion0 = 0x10000;
constexpr std::uint32_t kStrapPins = kStrapVersion3 | kStrapVersion2 | kStrapVersion1 | kStrapVersion0;

// The local bus controller (see regs/lbc.h for its registers).
constexpr std::uint32_t kLbc = 0x5000;
constexpr std::uint32_t kLbcSize = 0x100;

// The two I2C units (see regs/i2c.h for their registers).
constexpr std::uint32_t kI2c0 = 0x3000;
constexpr std::uint32_t kI2c1 = 0x3100;
constexpr std::uint32_t kI2cSize = 0x100;

// USB port status and control: a little-endian register (values below are after byte swapping).
constexpr std::uint32_t kPortscConnected = 0x1;
constexpr std::uint32_t kPortscEnabled = 0x4;
constexpr std::uint32_t kPortscOvercurrent = 0x10;
constexpr std::uint32_t kPortscIndicator = 0xC000;
constexpr int kPortscIndicatorShift = 14;

}  // namespace hw::regs::immr
