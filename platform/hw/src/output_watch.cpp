/*
 * Turns the output state of the modules in sixteen slots into console lines for a caller that
 * supplies the time. Each poll reads a slot through the backplane, renders what it finds as text,
 * and passes that text to due(), which compares it with the text last shown for the same slot or
 * point. The text itself is the remembered state, so a change too small for the printed precision
 * gives no line.
 */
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
    // A voltage is held in millivolts, so 4000.0 prints as "4.000 V"; a current is already in
    // milliamps.
    std::snprintf(text, sizeof text, out.milliamps ? "%.3f mA" : "%.3f V",
                  out.milliamps ? out.value : out.value / 1000.0);
    return text;
}

// The digital outputs that are on, by number: "0 2", or "-" for none.
std::string describe(std::uint16_t outputs) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if ((outputs >> i & 1) == 0) continue;
        if (!text.empty()) text += ' ';
        text += std::to_string(i);
    }
    return text.empty() ? "-" : text;
}

bool digitalOutputs(const SimModule& m) {
    using C = SimModule::Controller;
    const C c = m.controller();
    return c == C::DigitalOutput4 || c == C::DigitalOutput8 || c == C::Relay8 || c == C::DigitalOutput16;
}

}  // namespace

bool OutputWatch::due(Shown& shown, const std::string& text, std::uint64_t now) {
    // A text held back by the gap is not recorded, so a later poll compares again and shows it if
    // it still differs. A change that reverts within the second leaves no line.
    if (text == shown.text || (shown.ever && now - shown.at < kMinimumGapNs)) return false;
    shown = {text, now, true};
    return true;
}

std::string OutputWatch::poll(SimBackplane& backplane, std::uint64_t now) {
    std::string lines;
    for (int slot = 0; slot < 16; ++slot) {
        // Stays empty for an empty slot or another kind of module, unlike "-", which is a digital
        // module with no output on.
        std::string on;
        backplane.withModule(slot, [&](SimModule* m) {
            if (m != nullptr && digitalOutputs(*m)) on = describe(m->outputs());
            return 0;
        });
        if (!on.empty() && due(digital_[static_cast<std::size_t>(slot)], on, now)) {
            lines += "SIM slot_" + std::to_string(slot) + " on: " + on + "\n";
        }
        std::array<AnalogueOutput, 2> outputs{};
        const bool drives = backplane.withModule(slot, [&](SimModule* m) {
            if (m == nullptr || !m->drivesOutputs()) return false;
            for (int p = 0; p < 2; ++p) outputs[static_cast<std::size_t>(p)] = m->analogueOutput(p);
            return true;
        });
        // The Shown records stay as they are here, so taking a module out prints nothing.
        if (!drives) continue;
        for (int p = 0; p < 2; ++p) {
            Shown& shown = shown_[static_cast<std::size_t>(slot)][static_cast<std::size_t>(p)];
            const std::string text = describe(outputs[static_cast<std::size_t>(p)]);
            if (!due(shown, text, now)) continue;
            lines += "SIM slot_" + std::to_string(slot) + " point_" + std::to_string(p) + ": " + text + "\n";
        }
    }
    return lines;
}

}  // namespace hw
