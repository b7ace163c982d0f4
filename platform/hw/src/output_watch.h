#pragma once
// What the binary shows of the modules' outputs on its console, as it shows the LEDs: a line per
// analogue output when its state changed ("SIM slot_2 point_0: 4.000 V", "12.000 mA", "off") and
// per digital output module when the set of outputs on changed ("SIM slot_3 on: 0 2", "on: -"),
// each at most once a second, so the latest state is always the one shown last.
#include <array>
#include <cstdint>
#include <string>

namespace hw {

class SimBackplane;

class OutputWatch {
public:
    OutputWatch() {
        for (Shown& s : digital_) s.text.assign(1, '-');  // every output off until a module drives one
    }
    // The lines due at time now (ns), each ending in a newline; "" when none.
    std::string poll(SimBackplane& backplane, std::uint64_t now);

private:
    struct Shown {
        std::string text = "off";
        std::uint64_t at = 0;
        bool ever = false;
    };
    // Whether text is to be shown now (and records it as shown).
    static bool due(Shown& shown, const std::string& text, std::uint64_t now);

    std::array<std::array<Shown, 2>, 16> shown_;
    std::array<Shown, 16> digital_;
};

}  // namespace hw
