#pragma once
// How a message is laid out in one of the FPGA's backplane message buffers: the control word (mode,
// device, character count, clock divisor) and the timing word (start, inter-character, end and
// deselect delays in periods of the message's bit clock).
#include <cstdint>

class SpiScheduledMessage;

namespace spi_fpga {

// d = ceil(62.5 MHz / baud); 0 when the rate is 0 or d does not fit the 8-bit field.
std::uint32_t clockDivisor(std::uint32_t baud);
// The bit clock that divisor gives, in Hz (integer division).
std::uint32_t bitClockHz(std::uint32_t divisor);
// A delay of us microseconds in bit-clock periods: ceil(us * f / 1e6).
std::uint32_t periods(std::uint32_t us, std::uint32_t bitClockHz);

std::uint32_t controlWord(const SpiScheduledMessage& message);
// Each field is checked against its width: one that does not fit is set to its largest value (the
// longest delay the FPGA can give, never a short one) and *fits becomes false.
std::uint32_t timingWord(const SpiScheduledMessage& message, bool* fits);

}  // namespace spi_fpga
