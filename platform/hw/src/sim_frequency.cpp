/*
 * Answers the module's frames by computing from elapsed time how many pulses a steady signal has
 * given, so no edge is simulated one by one. setSignal and reset bank the pulses so far and start
 * a new span, and reply adds the running span to the bank without changing it. Times passed in
 * should not run backwards: one at or before the span's start counts no pulses.
 */
#include "sim_frequency.h"

#include <cmath>
#include <sstream>
#include <string>

namespace hw {
namespace {

// Above this a point reports code 1; kLargestHz only bounds what the parser accepts.
constexpr double kHighestHz = 50000.0;
constexpr double kLargestHz = 10000000.0;
constexpr std::uint32_t kCountMask = 0x3FFFFF;
constexpr std::uint32_t kTimeMask = 0x1FFFFFFF;
constexpr std::uint64_t kNsPerTimerTick = 250;

}  // namespace

std::optional<FrequencySignal> parseFrequencySignal(std::string_view text, std::string* why) {
    std::istringstream in{std::string(text)};
    std::string kind, value, extra;
    in >> kind >> value >> extra;
    FrequencySignal s;
    if ((kind == "open" || kind == "short") && value.empty()) {
        s.kind = kind == "open" ? FrequencySignal::Kind::Open : FrequencySignal::Kind::Short;
        return s;
    }
    char* end = nullptr;
    // An empty value leaves end null, which the test below rejects; "10x" fails because end stops
    // at the x.
    const double hz = value.empty() ? NAN : std::strtod(value.c_str(), &end);
    if (kind != "hz" || !extra.empty() || end == nullptr || *end != '\0' || !std::isfinite(hz) || hz < 0.0 ||
        hz > kLargestHz) {
        if (why != nullptr) *why = "is not a frequency signal (\"hz 1000\" with 0..10000000 Hz, \"open\", \"short\")";
        return std::nullopt;
    }
    s.kind = FrequencySignal::Kind::Hz;
    s.hz = hz;
    return s;
}

SimFrequency::SimFrequency(const std::array<FrequencySignal, 2>& signals, std::uint32_t seed, std::uint64_t now)
    : seed_(seed) {
    for (std::size_t p = 0; p < 2; ++p) points_[p] = {signals[p], now, 0, 0, false, 0};
}

std::uint64_t SimFrequency::pulses(const Point& p, std::uint64_t now, std::uint64_t* lastEdge) const {
    *lastEdge = p.lastEdge;
    if (p.signal.kind != FrequencySignal::Kind::Hz || p.signal.hz <= 0.0 || now <= p.since) return 0;
    // Whole periods only: 1000 Hz for 2.5 ms gives 2 pulses, the last 2 ms after the start.
    const auto n = static_cast<std::uint64_t>(static_cast<long double>(now - p.since) * p.signal.hz / 1e9L);
    if (n > 0) *lastEdge = p.since + static_cast<std::uint64_t>(static_cast<long double>(n) * 1e9L / p.signal.hz);
    return n;
}

void SimFrequency::setSignal(int point, const FrequencySignal& signal, std::uint64_t now) {
    Point& p = points_[static_cast<std::size_t>(point) & 1];
    // A new span would drop the part period already run.
    if (signal.kind == p.signal.kind && signal.hz == p.signal.hz) return;  // the same train runs on
    std::uint64_t edge = 0;
    const std::uint64_t n = pulses(p, now, &edge);
    p.before += n;
    p.lastEdge = edge;
    p.pulsed = p.pulsed || n > 0;
    p.signal = signal;
    p.since = now;
}

void SimFrequency::reset(std::uint64_t now) {
    for (Point& p : points_) {
        std::uint64_t edge = 0;
        p.before += pulses(p, now, &edge);
        p.lastEdge = edge;
        p.since = now;
        // The count carries on, but the point reports 0 again until its next pulse.
        p.pulsed = false;
    }
    next_ = 0;
}

void SimFrequency::reply(std::uint8_t* rx, std::uint64_t now) {
    const int index = next_;
    next_ ^= 1;
    Point& p = points_[static_cast<std::size_t>(index)];
    std::uint64_t edge = 0;
    const std::uint64_t n = pulses(p, now, &edge);
    const bool pulsed = p.pulsed || n > 0;
    // Wraps at 22 bits: 0x3FFFFF is followed by 0.
    const auto count = static_cast<std::uint32_t>((seed_ + p.before + n) & kCountMask);
    const auto time = static_cast<std::uint32_t>((seed_ + edge / kNsPerTimerTick) & kTimeMask);
    const bool open = p.signal.kind == FrequencySignal::Kind::Open;
    const bool shorted = p.signal.kind == FrequencySignal::Kind::Short;
    // A forced report wins, then too high a frequency, then no pulse yet; -1 sends data.
    int code = -1;
    if (report_ >= 0) {
        code = report_ & 0x3F;
    } else if (p.signal.kind == FrequencySignal::Kind::Hz && p.signal.hz > kHighestHz) {
        code = 1;
    } else if (!pulsed && !open && !shorted) {
        code = 0;
    }
    // A 29-bit time leaves the top three bits of this byte free for the flags.
    rx[0] = static_cast<std::uint8_t>(time >> 24);
    rx[1] = static_cast<std::uint8_t>(time >> 16);
    rx[2] = static_cast<std::uint8_t>(time >> 8);
    rx[3] = static_cast<std::uint8_t>(time);
    if (code >= 0) {
        rx[0] = 0x60;  // both sensor flags: a status report, its code in RX3
        rx[3] = static_cast<std::uint8_t>(code);
    } else {
        rx[0] = static_cast<std::uint8_t>(rx[0] | (open ? 0x20 : 0) | (shorted ? 0x40 : 0));
    }
    if (p.kind == 3) rx[0] |= 0x80;
    // Point 1 with count 0x012345 and kind 0 sends 0x41, 0x23, 0x45.
    rx[4] = static_cast<std::uint8_t>((count >> 16 & 0x3F) | index << 6 | (p.kind == 2 ? 0x80 : 0));
    rx[5] = static_cast<std::uint8_t>(count >> 8);
    rx[6] = static_cast<std::uint8_t>(count);
}

}  // namespace hw
