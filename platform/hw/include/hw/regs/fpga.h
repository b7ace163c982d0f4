#pragma once
// The board FPGA: its PCI identity and the registers of its two windows (offsets from the window
// base that PCI configuration register kPciWindowBase of function 0 / 1 gives).
#include <cstdint>

#include "hw/regs/reg.h"

namespace hw::regs::fpga {

// PCI.
constexpr int kPciVendorId = 0x4321;
constexpr int kPciDeviceId = 5810;
constexpr int kPciIdRegister = 0x00;  // device id << 16 | vendor id
constexpr int kPciWindowBase = 0x10;  // window base of the function
constexpr int kPciBufferBase = 0x14;  // function 0: base of the backplane message buffers
constexpr int kPciFunctionSpi = 0;
constexpr int kPciFunctionControl = 1;
// Where the board puts the windows.
constexpr std::uint32_t kSpiWindowAddress = 0x90000000u;
constexpr std::uint32_t kControlWindowAddress = 0x90100000u;
constexpr std::uint32_t kWindowSize = 0x100u;
constexpr std::uint32_t kBufferWindowAddress = 0x90200000u;

// Control window.
struct Control {
    static constexpr Reg<1, Control> kStatus{0x40};    // interrupt masks (high nibble) over latched flags (low nibble)
    static constexpr Reg<1, Control> kWatchdog{0x41};  // read: reset reason; write: the watchdog line level
    static constexpr Reg<1, Control> kPower{0x42};     // supply and battery inputs
    static constexpr Reg<1, Control> kOutputs{0x43};   // outputs, changed by read-modify-write
    static constexpr Reg<2, Control> kSwitch{0x44};    // address switch (low byte inverted)
    static constexpr Reg<1, Control> kLedState{0x4A};
    static constexpr Reg<1, Control> kLedFlash{0x4B};
    static constexpr Reg<2, Control> kOwnLines{0x4C};      // this board's redundancy lines
    static constexpr Reg<2, Control> kPartnerLines{0x4E};  // the partner's redundancy lines
    static constexpr Reg<1, Control> kPowerFailMask{0x50};
    static constexpr Reg<1, Control> kLedState2{0x5A};  // LEDs 8 and 9 in bits 6 and 7
    static constexpr Reg<1, Control> kLedFlash2{0x5B};
    static constexpr Reg<2, Control> kTickDivider{0x5C};  // 32768 Hz / (divider + 1)
    static constexpr Reg<1, Control> kTickAck{0x5E};      // also clears kTickLapse
    // Ticks that passed while the host held the simulated board up (a stopped process), counted
    // instead of raised; read with the tick that follows them.
    static constexpr Reg<4, Control> kTickLapse{0x60};
};

// Status flags and their enables.
constexpr std::uint8_t kStatusFlags = 0x0F;
constexpr std::uint8_t kStatusMasks = 0xF0;
constexpr std::uint8_t kFlagPartnerRelease = 0x01;
constexpr std::uint8_t kFlagSpare = 0x02;
constexpr std::uint8_t kFlagTick = 0x08;
// Reset reasons.
constexpr std::uint8_t kReasonSpare = 0x02;
constexpr std::uint8_t kReasonTick = 0x08;
constexpr std::uint8_t kReasonIocRemoved = 0x10;
constexpr std::uint8_t kReasonWatchdogTimeout = 0x20;
constexpr std::uint8_t kReasonSdCardRemoved = 0x40;
// Power inputs.
constexpr std::uint8_t kPowerPsu1Failed = 0x02;
constexpr std::uint8_t kPowerPsu2Failed = 0x04;
constexpr std::uint8_t kPowerBatteryGood = 0x08;  // valid while the battery test load is on
// Control outputs.
constexpr std::uint8_t kControlWatchdogRelay = 0x02;
constexpr std::uint8_t kControlBatteryLoad = 0x04;
constexpr std::uint8_t kControlBackplanePresent = 0x08;  // input: a backplane is plugged in
constexpr std::uint8_t kControlSerial2 = 0x10;
constexpr std::uint8_t kControlSerial1 = 0x80;
constexpr std::uint8_t kPowerFailMasked = 0x80;
// Own redundancy lines: bit 0 strobes the acknowledge of the partner's release; bit 10 is an input.
constexpr std::uint16_t kOwnLinesAck = 0x0001;
constexpr std::uint16_t kOwnLinesIoPair = 0x0180;
constexpr std::uint16_t kOwnLinesCsp = 0x0400;
// LED output bits by LED number (0..9): state/flash bytes carry LEDs 0..7, the second bytes 8 and 9.
constexpr int kLedCount = 10;
constexpr std::uint16_t kLedBit[kLedCount] = {0x080, 0x040, 0x020, 0x010, 0x008, 0x004, 0x002, 0x001, 0x200, 0x100};

// SPI window. The byte at kCommand and the byte view of kControl are the backplane engine's
// command and sizing status; the 16-bit view of kControl holds its interrupt flags and enables.
struct Spi {
    static constexpr Reg<1, Spi> kSizeSwitch{0x40};     // active low, one bit per backplane size
    static constexpr Reg<1, Spi> kSubslotTiming{0x41};  // written and read back
    static constexpr Reg<1, Spi> kBufferCount{0x42};    // loaded buffers minus 1
    static constexpr Reg<1, Spi> kCommand{0x43};        // kSpiGo, kSpiSize or kSpiIdle
    static constexpr Reg<1, Spi> kErrorAck = kCommand;  // idle also clears the error bits
    static constexpr Reg<2, Spi> kControl{0x44};        // enables and flags
    static constexpr Reg<1, Spi> kSizingStatus{0x44};   // write 0 before sizing
    static constexpr Reg<1, Spi> kErrorCode{0x45};
    static constexpr Reg<4, Spi> kSubslotDeltas{0x48};  // little-endian
};
constexpr std::uint8_t kSpiGo = 0x80;
constexpr std::uint8_t kSpiSize = 0x40;
constexpr std::uint8_t kSpiIdle = 0x00;
constexpr std::uint8_t kSpiSizingDone = 0x01;
constexpr std::uint16_t kSpiDone = 0x0001;
constexpr std::uint16_t kSpiDoneEnable = 0x0002;
constexpr std::uint16_t kSpiErrorEnable = 0x0200;
constexpr std::uint16_t kSpiErrors = 0x7C00;
// Size switch bits after inverting, by backplane size: bit 7 two slots, bits 0..6 four to sixteen.
constexpr std::uint8_t kSizeBitTwoSlots = 0x80;

// Message buffers: kBufferCount buffers of kBufferSize bytes from the buffer window's base. Each
// holds a control word, a timing word (both 32-bit little-endian) and the characters.
constexpr int kBufferCount = 16;
constexpr std::uint32_t kBufferSize = 64;
constexpr std::uint32_t kBufferWindowSize = kBufferCount * kBufferSize;
constexpr int kBufferMaxCharacters = 56;
constexpr std::uint32_t kBufferDataOffset = 8;  // of the characters in a buffer
struct Buffers {
    static constexpr RegArray<4, Buffers> kControl{0, kBufferSize, kBufferCount};  // by buffer
    static constexpr RegArray<4, Buffers> kTiming{4, kBufferSize, kBufferCount};   // by buffer
    static constexpr std::uint32_t kDataWords = kBufferMaxCharacters / 4;
    // Word `word` of a buffer's characters.
    static constexpr Reg<4, Buffers> data(std::uint32_t buffer, std::uint32_t word) {
        if (word >= kDataWords) indexOutOfRange(word, kDataWords);
        return kData[buffer * (kBufferSize / 4) + word];
    }

private:
    static constexpr RegArray<4, Buffers> kData{kBufferDataOffset, 4, (kBufferWindowSize - kBufferDataOffset) / 4};
};
// Control word.
constexpr std::uint32_t kCtlModeMask = 0x000000FFu;
constexpr std::uint32_t kCtlModeSpi = 0x18;
constexpr std::uint32_t kCtlModeSci = 0x1C;
constexpr std::uint32_t kCtlModeSciBit = 0x04;
constexpr std::uint32_t kCtlModeNormalPolarity = 0x08;  // cleared: inverted clock polarity
constexpr std::uint32_t kCtlDeviceMask = 0x0000FF00u;   // slot in bits 12-15, chip select in 8-11
constexpr std::uint32_t kCtlChipSelectMask = 0x00000F00u;
constexpr std::uint32_t kCtlDeselectDriveBits = 0x00000300u;  // cleared by deselect action 2
constexpr int kCtlCountShift = 16;
constexpr std::uint32_t kCtlCountMask = 0x3Fu;
constexpr int kCtlDivisorShift = 24;
constexpr std::uint32_t kCtlDivisorMask = 0xFFu;
// Timing word: fields in bit-clock periods of 62.5 MHz / divisor.
constexpr std::uint32_t kTimBit30 = 0x40000000u;
constexpr std::uint32_t kTimBit0 = 0x00000001u;
constexpr int kTimStartShift = 25;  // units of 4 periods
constexpr std::uint32_t kTimStartMask = 0x1F;
constexpr int kTimFirstShift = 19;
constexpr std::uint32_t kTimFirstMask = 0x3F;
constexpr int kTimEachShift = 13;
constexpr std::uint32_t kTimEachMask = 0x3F;
constexpr int kTimEndShift = 9;
constexpr std::uint32_t kTimEndMask = 0x0F;
constexpr int kTimHoldShift = 2;
constexpr std::uint32_t kTimHoldMask = 0x7F;
constexpr std::uint32_t kBitClockHz = 62500000u;
// Fixed forms: a module reset (divisor 63, no characters, SPI) and the bus-release placeholder.
constexpr std::uint32_t kResetControl = 0x3F000018u;
constexpr std::uint32_t kResetTiming = 0x42001509u;
constexpr std::uint32_t kPlaceholderControl = 0x00000A18u;
constexpr std::uint32_t kPlaceholderTiming = 0x00000000u;

}  // namespace hw::regs::fpga
