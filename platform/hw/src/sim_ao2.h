#pragma once
// The AO2 module's side of its filter chip: two output ports, each driven with a 16-bit count that
// the module turns into volts or milliamps through two points per range (what the factory
// recorded in the module EEPROM, unless a test drifts the module), its two LED pins, and the
// filter-count replies by which the driver checks that the chip runs. The chip's registers are the
// module's (they go back to their power-on values with its power): a port drives its output only
// while its mode register holds the output mode a total configuration writes.
#include <array>
#include <cstdint>

#include "hw/sim_modules.h"

namespace hw {

class SimAo2 {
public:
    // Writes the factory records into the EEPROM image (blank when erased); registers is the
    // chip's register file, as the last writes left it.
    SimAo2(std::array<std::uint8_t, 256>& eeprom, bool erased, const std::array<std::uint8_t, 256>& registers);

    // One controller frame, after the chip's common echo has been put in rx; true when it was an
    // output frame.
    bool exchange(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void reset();
    AnalogueOutput output(int point) const;
    bool ledLit(int point) const;
    void drift(int point, bool milliamps, int lowCounts, int highCounts);
    void setOpen(int point, bool open) { open_[static_cast<std::size_t>(point) & 1] = open; }
    void garble(int point, int n) { garble_[static_cast<std::size_t>(point) & 1] = n; }

    static constexpr std::uint16_t kFactory[2][2] = {{21290, 43770}, {18440, 40050}};

private:
    static constexpr std::uint8_t kPinLit = 6;
    struct Port {
        bool driven = false;
        bool current = false;
        std::uint16_t count = 0;
        std::array<std::array<double, 2>, 2> points{};  // [range][low, high]: counts at the references
    };
    const std::array<std::uint8_t, 256>& registers_;
    std::array<Port, 2> ports_{};  // by chip port: point k is port 1 - k
    std::array<bool, 2> open_{};
    std::array<int, 2> garble_{};           // by point
    std::array<std::uint8_t, 2> toggle_{};  // by port: each count read flips it
};

}  // namespace hw
