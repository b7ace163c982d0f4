#pragma once
// The board FPGA: its PCI identity and the registers of its two windows (offsets from the window
// base that PCI configuration register kPciWindowBase of function 0 / 1 gives).
#include <cstdint>

namespace hw::regs::fpga {

// PCI.
constexpr int kPciVendorId = 0x4321;
constexpr int kPciDeviceId = 5810;
constexpr int kPciIdRegister = 0x00;  // device id << 16 | vendor id
constexpr int kPciWindowBase = 0x10;  // window base of the function
constexpr int kPciFunctionSpi = 0;
constexpr int kPciFunctionControl = 1;
// Where the board puts the windows.
constexpr std::uint32_t kSpiWindowAddress = 0x90000000u;
constexpr std::uint32_t kControlWindowAddress = 0x90100000u;
constexpr std::uint32_t kWindowSize = 0x100u;

// Control window.
constexpr std::uint32_t kStatus = 0x40;    // interrupt masks (high nibble) over latched flags (low nibble)
constexpr std::uint32_t kWatchdog = 0x41;  // read: reset reason; write: the watchdog line level
constexpr std::uint32_t kPower = 0x42;     // supply and battery inputs
constexpr std::uint32_t kControl = 0x43;   // outputs, changed by read-modify-write
constexpr std::uint32_t kSwitch = 0x44;    // address switch (16 bits, low byte inverted)
constexpr std::uint32_t kLedState = 0x4A;
constexpr std::uint32_t kLedFlash = 0x4B;
constexpr std::uint32_t kWordA = 0x4C;  // redundancy word A (16 bits)
constexpr std::uint32_t kWordB = 0x4E;  // redundancy word B, the partner's lines (16 bits)
constexpr std::uint32_t kPowerFailMask = 0x50;
constexpr std::uint32_t kLedState2 = 0x5A;  // LEDs 8 and 9 in bits 6 and 7
constexpr std::uint32_t kLedFlash2 = 0x5B;
constexpr std::uint32_t kTickDivider = 0x5C;  // 16 bits: 32768 Hz / (divider + 1)
constexpr std::uint32_t kTickAck = 0x5E;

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
constexpr std::uint8_t kControlSerial2 = 0x10;
constexpr std::uint8_t kControlSerial1 = 0x80;
constexpr std::uint8_t kPowerFailMasked = 0x80;
// Redundancy word A: bit 0 strobes the acknowledge of the partner's release; bit 10 is an input.
constexpr std::uint16_t kWordAAck = 0x0001;
constexpr std::uint16_t kWordAIoPair = 0x0180;
constexpr std::uint16_t kWordACsp = 0x0400;
// LED output bits by LED number (0..9): state/flash bytes carry LEDs 0..7, the second bytes 8 and 9.
constexpr int kLedCount = 10;
constexpr std::uint16_t kLedBit[kLedCount] = {0x080, 0x040, 0x020, 0x010, 0x008, 0x004, 0x002, 0x001, 0x200, 0x100};

// SPI window.
constexpr std::uint32_t kSpiErrorAck = 0x43;  // any write clears the error bits
constexpr std::uint32_t kSpiControl = 0x44;   // 16 bits: enables and flags
constexpr std::uint16_t kSpiDone = 0x0001;
constexpr std::uint16_t kSpiDoneEnable = 0x0002;
constexpr std::uint16_t kSpiErrorEnable = 0x0200;
constexpr std::uint16_t kSpiErrors = 0x7C00;

}  // namespace hw::regs::fpga
