#include "output_watch.h"

#include <cmath>
#include <cstdio>

#include "hw/sim_modules.h"

namespace hw {
namespace {

constexpr std::uint64_t kMinimumGapNs = 1000000000;

std::string describe(const AnalogueOutput& out) {
    if (!out.on) return "off";
    char text[32];
    std::snprintf(text, sizeof text, out.milliamps ? "%.3f mA" : "%.3f V",
                  out.milliamps ? out.value : out.value / 1000.0);
    return text;
}

}  // namespace

std::string OutputWatch::poll(SimBackplane& backplane, std::uint64_t now) {
    std::string lines;
    for (int slot = 0; slot < 16; ++slot) {
        std::array<AnalogueOutput, 2> outputs{};
        const bool drives = backplane.withModule(slot, [&](SimModule* m) {
            if (m == nullptr || !m->drivesOutputs()) return false;
            for (int p = 0; p < 2; ++p) outputs[static_cast<std::size_t>(p)] = m->analogueOutput(p);
            return true;
        });
        if (!drives) continue;
        for (int p = 0; p < 2; ++p) {
            Shown& shown = shown_[static_cast<std::size_t>(slot)][static_cast<std::size_t>(p)];
            const std::string text = describe(outputs[static_cast<std::size_t>(p)]);
            if (text == shown.text || (shown.ever && now - shown.at < kMinimumGapNs)) continue;
            shown = {text, now, true};
            lines += "SIM slot_" + std::to_string(slot) + " point_" + std::to_string(p) + ": " + text + "\n";
        }
    }
    return lines;
}

}  // namespace hw
