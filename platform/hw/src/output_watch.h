#pragma once
// What the binary shows of the modules' outputs on its console, as it shows the LEDs: a line per
// analogue output when its state changed ("SIM slot_2 point_0: 4.000 V", "12.000 mA", "off"),
// each output at most once a second, so its latest state is always the one shown last.
#include <array>
#include <cstdint>
#include <string>

namespace hw {

class SimBackplane;

class OutputWatch {
public:
    // The lines due at time now (ns), each ending in a newline; "" when none.
    std::string poll(SimBackplane& backplane, std::uint64_t now);

private:
    struct Shown {
        std::string text = "off";
        std::uint64_t at = 0;
        bool ever = false;
    };
    std::array<std::array<Shown, 2>, 16> shown_;
};

}  // namespace hw
