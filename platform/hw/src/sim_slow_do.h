#pragma once
// The 4-point output modules' own timing: a two-half-cycle command drives its first flag at once
// and its second 62.5 ms later; percent and minimum-on commands run a fixed-cycle
// time-proportioning in the module, the cycle four minimum-on times and at least 2 s, an on pulse
// or off gap shorter than the minimum carried into the next cycle; a new minimum starts a cycle. The module reports
// each change with its time, so the outputs are driven when they would have switched.
#include <array>
#include <cstdint>
#include <vector>

namespace hw {

struct SlowOutputChange {
    std::uint64_t at;
    int channel;
    bool on;
};

class SimSlowOutputs {
public:
    using Change = SlowOutputChange;

    // One channel word taken at time now (the words of one command in channel order).
    void command(int channel, std::uint16_t word, std::uint64_t now, std::vector<Change>* changes);
    // The changes due up to now, in time order.
    void advance(std::uint64_t now, std::vector<Change>* changes);
    void reset();

private:
    enum class Mode { Off, Level, Halves, Tpo };
    struct Channel {
        Mode mode = Mode::Off;
        bool on = false;
        bool secondPending = false;
        bool second = false;
        std::uint64_t secondAt = 0;
        std::uint32_t percentCode = 0;   // of 8191
        std::uint32_t minimumUnits = 0;  // 10 ms
        std::uint64_t cycleAt = 0;       // start of the next time-proportioning cycle
        std::uint64_t offAt = 0;         // end of the running cycle's on pulse
        bool offPending = false;
        std::int64_t carryNs = 0;
    };
    void set(int channel, bool on, std::uint64_t at, std::vector<Change>* changes);
    void startCycle(int channel, std::uint64_t at, std::vector<Change>* changes);

    std::array<Channel, 4> channels_{};
};

}  // namespace hw
