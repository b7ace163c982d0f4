#pragma once
// The eight-channel analogue module's own processor: it takes each channel's measuring mode from
// the host's block message and answers every channel's reading, junction reading and statuses in
// the long (50-byte) or short (20-byte) format. During a calibration it answers "calibrating" on
// every channel and records each step it was sent; the process word of step 8 is kept for the
// identification read.
#include <array>
#include <cstdint>
#include <vector>

#include "hw/sim_modules.h"

namespace hw {

class SimAi8 {
public:
    // One exchange: signals and terminal temperature as fitted; garbled: answer a bad checksum.
    void exchange(const std::uint8_t* tx, std::uint8_t* rx, int n, const std::array<AnalogueSignal, 8>& points,
                  double terminalC, bool garbled);
    void reset();
    const std::vector<Ai8Frame>& steps() const { return steps_; }
    std::uint16_t processWord() const { return processWord_; }

private:
    struct Answer {
        std::uint32_t reading = 0;  // magnitude with its sign bit
        std::uint32_t aux = 0;
        std::uint8_t status = 0;
    };
    Answer measure(std::uint8_t code, const AnalogueSignal& s, double terminalC, bool shortFormat) const;

    std::array<std::uint8_t, 8> modes_{};
    bool calibrating_ = false;
    std::vector<Ai8Frame> steps_;
    std::uint16_t processWord_ = 0;
};

}  // namespace hw
