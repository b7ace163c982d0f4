#pragma once
// The one CRC helper. Both forms take the register to start from and return the register after the
// bytes, with no final inversion, so a caller seeds, chains calls over pieces and masks or inverts
// the result as its format says.
#include <array>
#include <cstddef>

#include "base/types.h"

namespace crc {

namespace detail {

constexpr std::array<u32, 256> crc32Table() {
    std::array<u32, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<u16, 256> crc16CcittTable() {
    std::array<u16, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u16 c = static_cast<u16>(n << 8);
        for (int bit = 0; bit < 8; ++bit) c = static_cast<u16>((c & 0x8000U) != 0 ? (c << 1) ^ 0x1021U : c << 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<u16, 256> crc16ModbusTable() {
    std::array<u16, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u16 c = static_cast<u16>(n);
        for (int bit = 0; bit < 8; ++bit) c = static_cast<u16>((c & 1U) != 0 ? 0xA001U ^ (c >> 1) : c >> 1);
        table[n] = c;
    }
    return table;
}

inline constexpr std::array<u32, 256> kCrc32Table = crc32Table();
inline constexpr std::array<u16, 256> kCrc16CcittTable = crc16CcittTable();
inline constexpr std::array<u16, 256> kCrc16ModbusTable = crc16ModbusTable();

}  // namespace detail

// Reflected CRC-32 of the IEEE 802.3 polynomial (table for 0xEDB88320). The standard CRC-32 is
// ~crc32_update(0xFFFFFFFF, ...); the history flash starts from its own seed and does not invert.
inline u32 crc32_update(u32 reg, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const u8*>(data);
    for (std::size_t i = 0; i < length; ++i) reg = detail::kCrc32Table[(reg ^ bytes[i]) & 0xFFU] ^ (reg >> 8);
    return reg;
}

// CRC-16/CCITT: polynomial 0x1021, most significant bit first, not reflected. The non-volatile
// records start it at 0xFFFF.
inline constexpr u16 kCrc16CcittInit = 0xFFFF;
inline u16 crc16_ccitt_update(u16 reg, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const u8*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        reg = static_cast<u16>((reg << 8) ^ detail::kCrc16CcittTable[((reg >> 8) ^ bytes[i]) & 0xFFU]);
    }
    return reg;
}

// CRC-16/MODBUS: the reflected polynomial 0xA001, started at 0xFFFF; the RTU frame carries the
// register low byte first.
inline constexpr u16 kCrc16ModbusInit = 0xFFFF;
inline u16 crc16_modbus_update(u16 reg, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const u8*>(data);
    for (std::size_t i = 0; i < length; ++i) reg = detail::kCrc16ModbusTable[(reg ^ bytes[i]) & 0xFFU] ^ (reg >> 8);
    return reg;
}

}  // namespace crc
