// The eight-channel analogue module's side of its block message.
#include "sim_ai8.h"

#include <algorithm>
#include <cmath>

#include "base/be.h"
#include "base/module_wire.h"

namespace hw {
namespace {

constexpr std::uint8_t kCalibrationCommand = 0x40;
constexpr std::uint8_t kProcessWordStep = 8;
constexpr std::uint8_t kReplyRejected = 0xF0;
constexpr std::uint8_t kSimAi8Toggle = 0x08;
// Module channel statuses.
constexpr std::uint8_t kOver = 1, kUnder = 2, kUnsupported = 4, kBreak = 8, kCalibrating = 10;

// XOR of every byte but the last, where the checksum itself goes. The same routine checks requests
// and closes replies.
std::uint8_t checksum(const std::uint8_t* p, int n) {
    std::uint8_t x = module_wire::kAi8ChecksumSeed;
    for (int i = 0; i + 1 < n; ++i) x ^= p[i];
    return x;
}

// What a signal puts across the terminals, in the unit a mode measures; nothing for a signal the
// mode cannot see.
double millivolts(const AnalogueSignal& s, double terminalC) {
    using K = AnalogueSignal::Kind;
    switch (s.kind) {
        case K::Millivolts: return s.value;
        case K::Volts: return s.value * 1000.0;
        case K::Thermocouple:
            // The terminals form the second junction, so their voltage is taken off: a
            // thermocouple at terminal temperature gives 0 mV. A temperature outside the curve
            // counts as 0 mV.
            return sensors::thermocoupleMillivolts(s.thermocouple, s.value).value_or(0.0) -
                   sensors::thermocoupleMillivolts(s.thermocouple, terminalC).value_or(0.0);
        default: return 0.0;
    }
}

double ohms(const AnalogueSignal& s) {
    using K = AnalogueSignal::Kind;
    if (s.kind == K::Ohms) return s.value;
    if (s.kind == K::Rtd) return sensors::rtdOhms(s.rtd, s.value).value_or(0.0);
    return 0.0;
}

// A signed value as magnitude and sign bit, full-scale count full at span; a count beyond the
// magnitude's width is over or under range.
std::uint32_t signedCount(double v, double span, double full, std::uint32_t signBit, std::uint8_t* status) {
    // The largest magnitude below the sign bit: 32767 in the short format, 8388607 in the long
    // one.
    const double top = static_cast<double>(signBit - 1);
    const double m = std::fabs(v) / span * full;
    // The status is written only when out of range, so the caller must pass it in as 0. In the
    // short format with span 80, -10 mV gives 10 / 80 * 23824 = 2978, returned as 0x8BA2, and the
    // range ends near 110 mV.
    if (m > top) *status = v < 0.0 ? kUnder : kOver;
    return static_cast<std::uint32_t>(std::lround(std::min(m, top))) | (v < 0.0 ? signBit : 0u);
}

}  // namespace

// The recorded calibration steps and the process word survive a reset.
void SimAi8::reset() {
    calibrating_ = false;
    modes_.fill(0);
}

SimAi8::Answer SimAi8::measure(std::uint8_t code, const AnalogueSignal& s, double terminalC, bool shortFormat) const {
    Answer a;
    // The high nibble is the mode and bit 2 turns on open-circuit detection: 0x24 is mode 0x20
    // with detection.
    const std::uint8_t mode = code & 0xF0;
    const bool detect = (code & 0x04) != 0;
    const bool open = s.kind == AnalogueSignal::Kind::Open;
    const double signedFull = shortFormat ? 23824.0 : 6098944.0;
    const std::uint32_t signBit = shortFormat ? 0x8000u : 0x800000u;
    const double auxFull = shortFormat ? 4095.0 : 65535.0;
    if (mode == 0x00) return a;
    if (mode == 0x10 || mode == 0x20) {
        const double span = mode == 0x10 ? 20.0 : 80.0;
        const double v =
            mode == 0x10 ? (s.kind == AnalogueSignal::Kind::Milliamps ? s.value : 0.0) : millivolts(s, terminalC);
        // An open current input without detection matches neither special case and reads 0 with
        // status 0, as no current flows.
        if (open && detect) {
            a.status = kBreak;
        } else if (open && mode == 0x20) {
            a.reading = signBit - 1;  // an open input floats to the top rail
            a.status = kOver;
        } else {
            a.reading = signedCount(v, span, signedFull, signBit, &a.status);
        }
        // Terminal temperature scaled over 0 to 80 C and truncated: 25 C in the short format gives
        // 1279. It is filled in even when the channel reports a break.
        if (mode == 0x20) a.aux = static_cast<std::uint32_t>(std::clamp(terminalC / 80.0, 0.0, 1.0) * auxFull);
        return a;
    }
    // Resistance has no sign bit, so the count may use all 24 bits: on the 500 ohm span, 100 ohms
    // gives 2356019 and the range ends near 712 ohms. In the short format these modes end as
    // unsupported.
    if (mode >= 0x30 && mode <= 0x60 && !shortFormat) {
        const double span = mode == 0x30 || mode == 0x50 ? 500.0 : 5000.0;
        const double counts = ohms(s) / span * 11780096.0;
        if (open) {
            a.status = detect ? kBreak : kOver;
            a.reading = detect ? 0 : 0xFFFFFF;
        } else if (counts > 0xFFFFFF) {
            a.reading = 0xFFFFFF;
            a.status = kOver;
        } else {
            a.reading = static_cast<std::uint32_t>(std::lround(counts));
        }
        return a;
    }
    a.status = kUnsupported;
    return a;
}

void SimAi8::exchange(const std::uint8_t* tx, std::uint8_t* rx, int n, const std::array<AnalogueSignal, 8>& points,
                      double terminalC, bool garbled) {
    const bool shortFormat = n == 20;
    // A rejected request changes no module state. The reply bytes in between stay as the caller
    // passed them, and the checksum covers them too.
    if ((n != 50 && !shortFormat) || tx[n - 1] != checksum(tx, n)) {
        rx[0] = kReplyRejected;
        rx[n - 1] = checksum(rx, n);
        return;
    }
    // The toggle bit is removed before the command is compared and echoed in the reply, so a short
    // 0x48 is command 0x40.
    const std::uint8_t toggle = shortFormat ? static_cast<std::uint8_t>(tx[0] & kSimAi8Toggle) : 0;
    const std::uint8_t command = static_cast<std::uint8_t>(tx[0] & ~toggle);
    const int slots = shortFormat ? 4 : 8;
    if (command == kCalibrationCommand) {
        Ai8Frame f;
        f.command = command;
        f.data = tx[1];
        std::copy(tx + 2, tx + 2 + 4 * slots, f.channels.begin());
        // A step sent again unchanged is recorded once, so repeating a frame doesn't grow the
        // list.
        if (steps_.empty() || !(steps_.back() == f)) steps_.push_back(f);
        if (tx[1] == kProcessWordStep) processWord_ = load_be<std::uint16_t>(tx + 2);
        calibrating_ = true;
    } else {
        calibrating_ = false;
        // The mode is the first byte of each four-byte group. A short request leaves the modes of
        // channels 4 to 7 alone.
        for (int c = 0; c < slots; ++c) modes_[static_cast<std::size_t>(c)] = tx[2 + 4 * c];
    }
    rx[0] = toggle;
    for (int c = 0; c < slots; ++c) {
        Answer a;
        if (calibrating_) {
            a.status = kCalibrating;
        } else {
            a = measure(modes_[static_cast<std::size_t>(c)], points[static_cast<std::size_t>(c)], terminalC,
                        shortFormat);
        }
        if (shortFormat) {
            // nibbles from 2: reading (4), aux (3), status, aux status
            const std::uint64_t packed = std::uint64_t{a.reading & 0xFFFF} << 20 | (a.aux & 0xFFF) << 8 | a.status << 4;
            // Nine nibbles a channel means odd channels start in the middle of a byte: channel 1
            // starts at nibble 11, the low half of rx[5]. Channel 3 ends in rx[18], just before
            // the checksum.
            const int first = 2 + 9 * c;
            for (int i = 0; i < 9; ++i) {
                const std::uint8_t nib = static_cast<std::uint8_t>(packed >> (32 - 4 * i) & 0x0F);
                const int at = first + i;
                std::uint8_t& b = rx[at / 2];
                // Only one half is replaced, as the other may belong to the neighbouring channel.
                b = (at & 1) == 0 ? static_cast<std::uint8_t>((b & 0x0F) | nib << 4)
                                  : static_cast<std::uint8_t>((b & 0xF0) | nib);
            }
        } else {
            std::uint8_t* r = rx + 1 + 6 * c;
            std::uint8_t word[4];
            // The shift moves the 24-bit reading into the first three big-endian bytes: 0x123456
            // is sent as 12 34 56.
            store_be<std::uint32_t>(word, a.reading << 8);
            std::copy(word, word + 3, r);
            store_be<std::uint16_t>(r + 3, static_cast<std::uint16_t>(a.aux));
            r[5] = static_cast<std::uint8_t>(a.status << 4);
        }
    }
    rx[n - 1] = checksum(rx, n);
    // Done after the checksum is stored, so the reply is sure to mismatch.
    if (garbled) rx[n - 1] ^= 0xFF;
}

}  // namespace hw
