#pragma once
// An I2C unit of the processor (master side): register offsets from the unit's base and their bits.
#include <cstdint>

#include "hw/regs/immr.h"
#include "hw/regs/reg.h"

namespace hw::regs::i2c {

struct Unit {
    static constexpr Window<Unit> kUnit0 = Window<Unit>::at(immr::kBase + immr::kI2c0);
    static constexpr Window<Unit> kUnit1 = Window<Unit>::at(immr::kBase + immr::kI2c1);
    static constexpr Reg<1, Unit> kAdr{0x00};    // own slave address
    static constexpr Reg<1, Unit> kFdr{0x04};    // frequency divider
    static constexpr Reg<1, Unit> kCr{0x08};     // control
    static constexpr Reg<1, Unit> kSr{0x0C};     // status
    static constexpr Reg<1, Unit> kDr{0x10};     // data
    static constexpr Reg<1, Unit> kDfsrr{0x14};  // digital filter sampling rate
};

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
