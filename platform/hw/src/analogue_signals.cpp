// The analogue input modules' front end: terminal signals to filter-chip counts.
#include "hw/analogue_signals.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "base/be.h"
#include "base/module_wire.h"

namespace hw {
namespace {

// The whole text must be one finite number: strtod stops at the first character it cannot use, so
// "4.25x" leaves end short of the terminator and is refused, and an overflow such as "1e999" falls
// to the isfinite test.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Splits the text into at most four words, where the fourth exists only to catch surplus. On
// refusal the result is empty and why, if given, gets the reason without the offending text, which
// the caller puts before it.
std::optional<AnalogueSignal> parseAnalogueSignal(std::string_view text, std::string* why) {
    std::istringstream in{std::string(text)};
    std::string kind, a, b, extra;
    in >> kind >> a >> b >> extra;
    AnalogueSignal s;
    auto fail = [why](const std::string& reason) -> std::optional<AnalogueSignal> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    if (kind == "open") {
        if (!a.empty()) return fail("\"open\" takes no value");
        s.kind = AnalogueSignal::Kind::Open;
        return s;
    }
    std::string value = a;
    if (kind == "tc") {
        const std::optional<sensors::Thermocouple> t = sensors::thermocoupleByName(a);
        if (!t) return fail("is not a thermocouple type (B, E, J, K, N, R, S, T)");
        s.kind = AnalogueSignal::Kind::Thermocouple;
        s.thermocouple = *t;
        // A thermocouple has its type in the second word and its number in the third, as in "tc K
        // 500". Clearing b afterwards lets the shared check below treat a filled b as a surplus
        // word for every kind.
        value = b;
        b.clear();
    } else if (const std::optional<sensors::Rtd> r = sensors::rtdByName(kind)) {
        s.kind = AnalogueSignal::Kind::Rtd;
        s.rtd = *r;
    } else if (kind == "mV") {
        s.kind = AnalogueSignal::Kind::Millivolts;
    } else if (kind == "V") {
        s.kind = AnalogueSignal::Kind::Volts;
    } else if (kind == "mA") {
        s.kind = AnalogueSignal::Kind::Milliamps;
    } else if (kind == "ohm") {
        s.kind = AnalogueSignal::Kind::Ohms;
    } else if (kind == "pot") {
        s.kind = AnalogueSignal::Kind::Pot;
    } else {
        return fail("is not a signal (mV, V, mA, ohm, pt100, pt1000, jpt100, ni100, ni120, tc, pot, open)");
    }
    const std::optional<double> v = number(value);
    if (!v || !b.empty() || !extra.empty()) return fail("needs one number after its kind");
    s.value = *v;
    // Checked here because convert() quietly takes 0 mV for a temperature the curve does not
    // cover; a refusal at parse time names the mistake instead.
    if (s.kind == AnalogueSignal::Kind::Thermocouple &&
        !sensors::thermocoupleMillivolts(s.thermocouple, s.value).has_value()) {
        return fail("lies outside the thermocouple's curve");
    }
    if (s.kind == AnalogueSignal::Kind::Rtd && !sensors::rtdOhms(s.rtd, s.value).has_value()) {
        return fail("lies outside the thermometer's curve");
    }
    if ((s.kind == AnalogueSignal::Kind::Ohms) && s.value < 0.0) return fail("cannot be a negative resistance");
    return s;
}

namespace analogue {
namespace {

using Kind = AnalogueSignal::Kind;

constexpr std::uint8_t kMiscPullDown = 1;
constexpr std::uint8_t kMiscPullUp = 2;

bool isResistance(const AnalogueSignal& s) { return s.kind == Kind::Ohms || s.kind == Kind::Rtd; }

// Only for signals that isResistance() accepts: for other kinds the value is not in ohms.
double ohmsOf(const AnalogueSignal& s) {
    if (s.kind == Kind::Rtd) return sensors::rtdOhms(s.rtd, s.value).value_or(0.0);
    return s.value;
}

// Millivolts become counts around kZeroCount, so negative inputs are representable: 4.25 mV at
// gain 0 gives 170 counts above it. The range is tested before the cast because converting a
// negative double to an unsigned type is undefined. A result of exactly kFullCount is not
// saturated.
Reading fromMillivolts(double mv, std::uint8_t gain) {
    const double counts = kZeroCount + std::round(mv * countsPerMillivolt(gain));
    if (counts < 0.0) return {0, true};
    if (counts > kFullCount) return {static_cast<std::uint32_t>(kFullCount), true};
    return {static_cast<std::uint32_t>(counts), false};
}

// An open input drifts to whichever rail the modulator setting pulls it to.
Reading open(std::uint8_t misc) {
    if (misc == kMiscPullDown) return {0, true};
    (void)kMiscPullUp;
    return {static_cast<std::uint32_t>(kFullCount), true};
}

}  // namespace

double countsPerMillivolt(std::uint8_t gain) {
    static constexpr double kPerGain[] = {40.0, 100.0, 250.0, 500.0, 1000.0, 2500.0};
    // Gains beyond the table use the last entry, so no value of the setting can index past its
    // end.
    return gain < 6 ? kPerGain[gain] : kPerGain[5];
}

// Chooses what the filter chip sees from the multiplexer setting. The order of the tests matters:
// the zero input comes first for every signal, then everything measured with excitation current,
// then the plain voltages.
Reading convert(const AnalogueSignal& signal, int channel, std::uint8_t mux, std::uint8_t misc, std::uint8_t gain,
                double terminalC, double leadOhm) {
    if (mux == 1) return fromMillivolts(0.0, gain);
    // Input 3 of channel 0 measures the terminal thermometer unless the signal there is itself a
    // resistance, a pot or open. In that borrowed case mux is 3, so only the first branch of the
    // switch is reached.
    if (isResistance(signal) || (channel == 0 && mux == 3 && signal.kind != Kind::Pot && signal.kind != Kind::Open)) {
        const bool own = isResistance(signal);
        const double r = own ? ohmsOf(signal) : sensors::rtdOhms(sensors::Rtd::Pt100, terminalC).value_or(100.0) + 0.1;
        const double lead = own ? leadOhm : 0.0;
        // Millivolts over ohms give milliamps, and milliamps times ohms give millivolts again, so
        // no scaling is needed below.
        const double current = kExcitationMv / (kSeriesOhm + r + lead);
        // The three readings let the lead be cancelled. With r = 100 and lead = 4 they are the
        // current times 104, 102 and 2, and the second less the third leaves exactly the 100 ohms.
        switch (mux) {
            case 3: return fromMillivolts(current * (r + lead), gain);
            case 2: return fromMillivolts(current * (r + lead / 2.0), gain);
            default: return fromMillivolts(current * lead / 2.0, gain);
        }
    }
    if (mux != 0 && mux != 3 && mux != 2) return fromMillivolts(0.0, gain);
    switch (signal.kind) {
        case Kind::Open: return open(misc);
        // Input 3 gives the supply and input 0 the wiper's share of it, so "pot 40" reads 0.4 of
        // the supply and the ratio of the two is the position.
        case Kind::Pot:
            if (mux == 3) return fromMillivolts(kPotSupplyMv, gain);
            return fromMillivolts(mux == 0 ? kPotSupplyMv * signal.value / 100.0 : 0.0, gain);
        case Kind::Millivolts: return fromMillivolts(mux == 0 ? signal.value : 0.0, gain);
        case Kind::Volts: return fromMillivolts(mux == 0 ? signal.value * 1000.0 : 0.0, gain);
        case Kind::Milliamps: return fromMillivolts(mux == 0 ? signal.value * kShuntOhm : 0.0, gain);
        // A thermocouple yields only the difference between its hot end and the terminals. At the
        // same temperature on both ends it reads 0 mV, whatever that temperature is.
        case Kind::Thermocouple: {
            const double hot = sensors::thermocoupleMillivolts(signal.thermocouple, signal.value).value_or(0.0);
            const double cold = sensors::thermocoupleMillivolts(signal.thermocouple, terminalC).value_or(0.0);
            return fromMillivolts(mux == 0 ? hot - cold : 0.0, gain);
        }
        default: return fromMillivolts(0.0, gain);
    }
}

// Input 0 is the bare zero reading, without the offset added to the measuring input. A signal that
// is not a current counts as 0 mA.
Reading milliampInput(const AnalogueSignal& signal, int input) {
    if (input == 0) return fromMillivolts(0.0, kMilliampGain);
    const double ma = signal.kind == Kind::Milliamps ? signal.value : 0.0;
    const Reading r = fromMillivolts(ma * kMilliampInputOhm, kMilliampGain);
    const double counts = static_cast<double>(r.count) + kMilliampZeroOffset;
    if (r.saturated || counts > kFullCount) return {r.count, true};
    return {static_cast<std::uint32_t>(counts), false};
}

// The same current runs through the thermometer and the reference in series: input 2 taps the
// thermometer alone, any other input both. Their difference is therefore the drop over the known
// reference.
Reading zirconiaJunction(double terminalC, int input) {
    const double rcj = sensors::rtdOhms(sensors::Rtd::Pt100, terminalC).value_or(100.0);
    const double current = kExcitationMv / (kSeriesOhm + rcj + kZirconiaReferenceOhm);
    return fromMillivolts(current * (input == 2 ? rcj : rcj + kZirconiaReferenceOhm), 5);
}

// The low 28 bits hold the sum of 200 readings and the top four its check bits. The check is
// computed over the big-endian bytes while the top four bits are still zero, so the mask must come
// first.
std::uint32_t calibrationWord(double perReading) {
    const std::uint32_t count = static_cast<std::uint32_t>(std::lround(200.0 * perReading)) & 0x0FFFFFFF;
    std::uint8_t b[4];
    store_be<std::uint32_t>(b, count);
    return count | static_cast<std::uint32_t>(module_wire::calibrationCheckBits(b)) << 28;
}

// Counts are relative to zero, without kZeroCount. A 50 mV reference at gain 0 is 2000 counts a
// reading, so the word carries 400000. A resistance is first turned into its drop in the
// excitation divider, with no lead.
std::uint32_t factoryWord(bool resistance, double reference, std::uint8_t gain) {
    const double perReading = resistance ? kExcitationMv * reference / (kSeriesOhm + reference) : reference;
    return calibrationWord(perReading * countsPerMillivolt(gain));
}

}  // namespace analogue
}  // namespace hw
