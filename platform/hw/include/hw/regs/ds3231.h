#pragma once
// The clock chip on I2C unit 0: its bus address and registers.
#include <cstdint>

namespace hw::regs::ds3231 {

constexpr std::uint8_t kAddress7 = 0x68;  // 7-bit bus address

// Time registers in BCD: seconds, minutes, hours, day of week, date, month (bit 7: century), year.
constexpr std::uint8_t kSeconds = 0x00;
constexpr std::uint8_t kMinutes = 0x01;
constexpr std::uint8_t kHours = 0x02;
constexpr std::uint8_t kDayOfWeek = 0x03;
constexpr std::uint8_t kDate = 0x04;
constexpr std::uint8_t kMonth = 0x05;
constexpr std::uint8_t kYear = 0x06;
constexpr int kTimeRegisters = 7;
constexpr std::uint8_t kMonthCentury = 0x80;

constexpr std::uint8_t kControl = 0x0E;
constexpr std::uint8_t kStatus = 0x0F;
constexpr std::uint8_t kStatusOscillatorStopped = 0x80;
constexpr std::uint8_t kStatusEnable32kHz = 0x08;
constexpr std::uint8_t kControlAtReset = 0x1C;
constexpr std::uint8_t kRegisterCount = 0x13;

}  // namespace hw::regs::ds3231
