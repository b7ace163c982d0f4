/*
 * Turns a message's line settings into the two words an FPGA buffer takes, one for control and one
 * for timing. Delays arrive in microseconds and are counted in bit clocks at the rate the rounded
 * divisor really gives, not at the baud asked for, so both words depend on the same divisor.
 * Nothing here keeps state or touches the hardware; the sender writes the results.
 */
#include "board/spi_fpga_format.h"

#include "board/spi_message.h"
#include "hw/regs/fpga.h"

namespace spi_fpga {

using namespace hw::regs::fpga;

namespace {

// The field's value, or its largest when the value does not fit.
std::uint32_t field(std::uint32_t value, std::uint32_t mask, int shift, bool* fits) {
    if (value > mask) {
        *fits = false;
        value = mask;
    }
    return (value & mask) << shift;
}

// Divisor of a message; a baud that setBaud refused never gets here, so 0 cannot occur, but the
// standard rate keeps the word sane if it did.
std::uint32_t divisorOf(const SpiScheduledMessage& message) {
    const std::uint32_t d = clockDivisor(message.getBaud());
    return d != 0 ? d : clockDivisor(1000000);
}

}  // namespace

std::uint32_t clockDivisor(std::uint32_t baud) {
    if (baud == 0) return 0;
    // Rounding up keeps the real clock at or below the baud asked for. A divisor too large for its
    // field gives 0, which setBaud takes as a refusal.
    const std::uint32_t d = (kBitClockHz + baud - 1) / baud;
    return d <= kCtlDivisorMask ? d : 0;
}

std::uint32_t bitClockHz(std::uint32_t divisor) { return divisor != 0 ? kBitClockHz / divisor : 0; }

std::uint32_t periods(std::uint32_t us, std::uint32_t hz) {
    // The product needs 64 bits. Rounding up means a delay is never cut short: 3 us at 500000 Hz
    // is 1.5 periods and gives 2.
    const std::uint64_t product = static_cast<std::uint64_t>(us) * hz;
    return static_cast<std::uint32_t>((product + 999999u) / 1000000u);
}

std::uint32_t controlWord(const SpiScheduledMessage& message) {
    std::uint32_t mode = message.getSpiSciMode() == SCI_MODE ? kCtlModeSci : kCtlModeSpi;
    if (message.getInvertPolarity() != 0) mode &= ~kCtlModeNormalPolarity;
    std::uint32_t word = mode | (message.getDevice() & kCtlDeviceMask);
    if (message.getDeselectAction() == SPI_DESELECT_DRIVE) word &= ~kCtlDeselectDriveBits;
    word |= (static_cast<std::uint32_t>(message.getTxLength()) & kCtlCountMask) << kCtlCountShift;
    return word | divisorOf(message) << kCtlDivisorShift;
}

// One flag covers all five fields: field() only ever clears it, and a clamped word is still
// usable.
std::uint32_t timingWord(const SpiScheduledMessage& message, bool* fits) {
    *fits = true;
    const std::uint32_t f = bitClockHz(divisorOf(message));
    const bool drive = message.getDeselectAction() == SPI_DESELECT_DRIVE;
    const std::uint32_t inter = periods(message.getInterCharDelay(), f);
    std::uint32_t word = kTimBit30 | kTimBit0;
    // The start delay counts in units of four bit clocks, rounded up: 10 periods give 13 / 4 = 3
    // units.
    word |= field((periods(message.getStartDelay(), f) + 3) / 4, kTimStartMask, kTimStartShift, fits);
    word |= field(inter, kTimFirstMask, kTimFirstShift, fits);
    word |= field(message.getDelayOnlyAfterFirstByte() != 0 ? 0 : inter, kTimEachMask, kTimEachShift, fits);
    // A message that drives the line on deselect ignores its own post-message delay and gets fixed
    // times of 2 us and 30 us.
    word |= field(periods(drive ? 2 : message.getPostMessageDelay(), f), kTimEndMask, kTimEndShift, fits);
    word |= field(drive ? periods(30, f) : 0, kTimHoldMask, kTimHoldShift, fits);
    return word;
}

}  // namespace spi_fpga
