#pragma once
// What the controller's backplane messages and the plug-in modules' firmware agree on: the guard
// constants that prove a module received and carried out a command, and the bit reversal of the
// asynchronous (SCI) line. Both sides include this one header, so they cannot drift apart.
#include <cstdint>

namespace module_wire {

// Chip selects of a device word (bits 8-11); the module slot is in bits 12-15.
constexpr std::uint16_t kChipReset = 0x0;
constexpr std::uint16_t kChipLed = 0x5;
constexpr std::uint16_t kChipController = 0xA;
constexpr std::uint16_t kChipEeprom = 0xF;
constexpr std::uint16_t device(unsigned module, std::uint16_t chip) {
    return static_cast<std::uint16_t>((module & 0xF) << 12 | (chip & 0xF) << 8);
}

// Guard constants (8 bits unless said otherwise).
constexpr std::uint8_t kSlowChecksum = 0x5A;      // K: slow digital input and output checksums
constexpr std::uint8_t kComplementAddend = 0x3C;  // A: 16-channel input and output check bytes
constexpr std::uint8_t kFastOutputAddend = 0x60;  // E: fast output's one-late reply
constexpr std::uint8_t kDo8Seed = 0x21;           // 8-channel output check byte
constexpr std::uint8_t kRelay8Seed = 0x47;        // relay output check byte
constexpr std::uint8_t kDo8Ack = 0xA5;            // 8-channel output acknowledge
constexpr std::uint8_t kRelay8Ack = 0x2D;         // relay acknowledge (6 bits)
constexpr std::uint8_t kDo16Ack = 0xC3;           // 16-channel output acknowledge
constexpr std::uint8_t kSlowOutputAck = 0x9;      // slow output acknowledge (4 bits, high nibble)
constexpr std::uint8_t kFrequencyTxSeed = 0x6B;   // T: frequency input message checksum
constexpr std::uint8_t kFrequencyRxSeed = 0x95;   // R: frequency input reply checksum
constexpr std::uint8_t kFilterChipAck = 0xA;      // filter chip acknowledge (4 bits, high nibble)
// The mode (low nibble of its ABD mode register) in which a filter chip port drives an analogue output.
constexpr std::uint8_t kFilterPortOutputMode = 0x9;
constexpr std::uint8_t kAi8ChecksumSeed = 0xC6;  // eight-channel analogue messages, both ways

// The command of a slow output channel word (its top three bits; the rest is its value).
constexpr std::uint16_t kSlowOutputCommandMask = 0xE000;
constexpr std::uint16_t kSlowOutputPercent = 0x2000;    // module time-proportioning: 0..8191
constexpr std::uint16_t kSlowOutputMinimumOn = 0x4000;  // its minimum on time: 14 bits of 10 ms
constexpr std::uint16_t kSlowOutputOnOff = 0x8000;      // bit 0: on
constexpr std::uint16_t kSlowOutputHalves = 0xA000;     // bit 0: first half-cycle on, bit 1: second
constexpr std::uint16_t kSlowOutputFast = 0xC000;       // hand the channel to the fast messages
constexpr std::uint16_t kSlowOutputSafe = 0xE000;       // off

// Module status of a slow digital input reply when all is well.
constexpr std::uint8_t kSlowInputStatusGood = 0x7F;

// The bit order of a character reversed (the SCI line sends least significant bit first).
constexpr std::uint8_t reverseBits(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The check nibble (bits 31..28) of an analogue module's 4-byte calibration word, most significant
// byte first; the nibble's own bits are ignored.
constexpr std::uint8_t calibrationCheckBits(const std::uint8_t* b) {
    const std::uint8_t x = static_cast<std::uint8_t>(b[3] ^ b[2] ^ b[1] ^ ((b[0] ^ 5) & 0x0F));
    return static_cast<std::uint8_t>((x >> 4) ^ (x & 0x0F));
}

}  // namespace module_wire
