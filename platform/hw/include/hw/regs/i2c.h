#pragma once
// An I2C unit of the processor (master side): register offsets from the unit's base and their bits.
#include <cstdint>

namespace hw::regs::i2c {

constexpr std::uint32_t kAdr = 0x00;    // own slave address
constexpr std::uint32_t kFdr = 0x04;    // frequency divider
constexpr std::uint32_t kCr = 0x08;     // control
constexpr std::uint32_t kSr = 0x0C;     // status
constexpr std::uint32_t kDr = 0x10;     // data
constexpr std::uint32_t kDfsrr = 0x14;  // digital filter sampling rate

// Control.
constexpr std::uint8_t kCrEnable = 0x80;
constexpr std::uint8_t kCrInterruptEnable = 0x40;
constexpr std::uint8_t kCrStart = 0x20;  // master mode: setting it sends START, clearing it STOP
constexpr std::uint8_t kCrTransmit = 0x10;
constexpr std::uint8_t kCrNoAck = 0x08;
constexpr std::uint8_t kCrRepeatStart = 0x04;
// Status.
constexpr std::uint8_t kSrComplete = 0x80;  // byte transfer complete
constexpr std::uint8_t kSrBusBusy = 0x20;
constexpr std::uint8_t kSrArbitrationLost = 0x10;
constexpr std::uint8_t kSrInterrupt = 0x02;
constexpr std::uint8_t kSrNoAck = 0x01;  // received acknowledge bit: 1 = no acknowledge
constexpr std::uint8_t kSrAtReset = 0x81;

// Values the board programs: divider per bus clock, sampling rate, own address.
constexpr std::uint8_t kFdr133MHz = 0x33;
constexpr std::uint8_t kFdrOther = 0x09;
constexpr std::uint8_t kDfsrrDefault = 0x10;
constexpr std::uint8_t kAdrOwn = 0xFE;

}  // namespace hw::regs::i2c
