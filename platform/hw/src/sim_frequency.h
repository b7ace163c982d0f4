#pragma once
// The frequency input module's controller: per point a pulse train ("hz 1000"), a broken or
// shorted sensor, counted by a free-running 22-bit pulse counter and time-stamped by a 29-bit
// 4 MHz timer, both on the board clock. Replies name points 0 and 1 in turn; a point reports 0
// before its first pulse and 1 above 50 kHz; a test may make every reply a report of its own.
#include <array>
#include <cstdint>

#include "hw/sim_modules.h"

namespace hw {

class SimFrequency {
public:
    // seed: where the counter and the timer start (their low 22 and 29 bits).
    SimFrequency(const std::array<FrequencySignal, 2>& signals, std::uint32_t seed, std::uint64_t now);
    void setSignal(int point, const FrequencySignal& signal, std::uint64_t now);
    // A status report (0..63) every reply sends instead of its data; -1 for none.
    void setReport(int code) { report_ = code; }
    // The module's own input kind of a point (2 or 3 raise their reply flags; others none).
    void setInputKind(int point, int kind) { points_[static_cast<std::size_t>(point) & 1].kind = kind; }
    // The 8-character reply (without its check character).
    void reply(std::uint8_t* rx, std::uint64_t now);
    void reset(std::uint64_t now);

private:
    struct Point {
        FrequencySignal signal;
        std::uint64_t since = 0;     // the signal's start
        std::uint64_t before = 0;    // pulses counted before it
        std::uint64_t lastEdge = 0;  // ns of the last pulse
        bool pulsed = false;
        int kind = 0;
    };
    // Pulses of the running signal up to now, with the time of the last.
    std::uint64_t pulses(const Point& p, std::uint64_t now, std::uint64_t* lastEdge) const;

    std::array<Point, 2> points_{};
    std::uint32_t seed_;
    int report_ = -1;
    int next_ = 0;
};

}  // namespace hw
