#pragma once
// The small digital input modules' controller (DI4, DI6, DI8): it debounces its inputs itself with
// the times the last commands since its reset carried (10 ms units; inputs 0-3 from commands 0xA0
// and 0xA1, 4-7 from 0xA6) and latches each debounced rise in its pulse byte until the next reply
// reports it.
#include <array>
#include <cstdint>

namespace hw {

class SimSlowInputs {
public:
    explicit SimSlowInputs(std::uint8_t inputs);
    // New input states at time now (ns of the board clock).
    void setInputs(std::uint8_t inputs, std::uint64_t now);
    // One 6-character command and its reply.
    void exchange(const std::uint8_t* tx, std::uint8_t* rx, std::uint64_t now);
    void reset(std::uint64_t now);
    std::uint8_t debounceTime(int input) const { return debounce_[static_cast<std::size_t>(input) & 7]; }

private:
    void advance(std::uint64_t now);

    std::uint8_t raw_;
    std::uint8_t debounced_;
    std::uint8_t pulses_ = 0;
    std::array<std::uint64_t, 8> since_{};
    std::array<std::uint8_t, 8> debounce_{};
};

}  // namespace hw
