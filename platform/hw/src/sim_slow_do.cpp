/*
 * Works out when each channel of a slow output module switches and appends every switch, with its
 * own time, to the caller's list. command() sets a channel's mode and may switch it at once; later
 * edges are only stored as due times, so nothing more happens until advance() is called with a
 * later time. Both go through set(), which drops an edge that changes nothing.
 */
#include "sim_slow_do.h"

#include <algorithm>

#include "base/module_wire.h"

namespace hw {
namespace {

constexpr std::uint64_t kHalfCycleNs = 62500000;
constexpr std::uint64_t kShortestCycleNs = 2000000000;
constexpr std::uint64_t kMinimumUnitNs = 10000000;

}  // namespace

void SimSlowOutputs::set(int channel, bool on, std::uint64_t at, std::vector<Change>* changes) {
    Channel& c = channels_[static_cast<std::size_t>(channel)];
    if (c.on == on) return;
    c.on = on;
    changes->push_back({at, channel, on});
}

void SimSlowOutputs::startCycle(int channel, std::uint64_t at, std::vector<Change>* changes) {
    Channel& c = channels_[static_cast<std::size_t>(channel)];
    const std::uint64_t minimum = c.minimumUnits * kMinimumUnitNs;
    const std::uint64_t cycle = std::max(kShortestCycleNs, 4 * minimum);
    // Code 8191 is the whole cycle; the carry adds what earlier cycles owe. With a minimum of 50
    // units (500 ms) the cycle is 2 s and code 819 asks for about 200 ms: two cycles stay off,
    // carrying 200 and then 400 ms, and the third gives one pulse of about 600 ms.
    std::int64_t on = static_cast<std::int64_t>(static_cast<double>(cycle) * c.percentCode / 8191.0) + c.carryNs;
    c.carryNs = 0;
    if (on < static_cast<std::int64_t>(minimum)) {
        // Below zero when a negative carry meets a lowered percentage; that debt is dropped.
        c.carryNs = std::max<std::int64_t>(on, 0);
        on = 0;
    } else if (static_cast<std::int64_t>(cycle) - on < static_cast<std::int64_t>(minimum)) {
        // Negative: the extra on time of this cycle is taken from the next one.
        c.carryNs = on - static_cast<std::int64_t>(cycle);
        on = static_cast<std::int64_t>(cycle);
    }
    set(channel, on > 0, at, changes);
    // A cycle wholly on or wholly off has no edge inside it, so advance() then waits for cycleAt
    // alone.
    c.offPending = on > 0 && on < static_cast<std::int64_t>(cycle);
    c.offAt = at + static_cast<std::uint64_t>(on);
    c.cycleAt = at + cycle;
}

void SimSlowOutputs::advance(std::uint64_t now, std::vector<Change>* changes) {
    for (int ch = 0; ch < 4; ++ch) {
        Channel& c = channels_[static_cast<std::size_t>(ch)];
        if (c.mode == Mode::Halves && c.secondPending && c.secondAt <= now) {
            c.secondPending = false;
            set(ch, c.second, c.secondAt, changes);
        }
        // Catches up over several edges if need be, each at its due time and not at now, so a late
        // call does not shift the cycles.
        while (c.mode == Mode::Tpo && (c.offPending ? c.offAt : c.cycleAt) <= now) {
            if (c.offPending) {
                c.offPending = false;
                set(ch, false, c.offAt, changes);
            } else {
                startCycle(ch, c.cycleAt, changes);
            }
        }
    }
    // The channels were walked one after another, so their times interleave; equal times keep
    // their order.
    std::stable_sort(changes->begin(), changes->end(), [](const Change& a, const Change& b) { return a.at < b.at; });
}

void SimSlowOutputs::command(int channel, std::uint16_t word, std::uint64_t now, std::vector<Change>* changes) {
    Channel& c = channels_[static_cast<std::size_t>(channel)];
    using namespace module_wire;
    switch (word & kSlowOutputCommandMask) {
        case kSlowOutputOnOff:
            c.mode = Mode::Level;
            set(channel, (word & 1) != 0, now, changes);
            break;
        case kSlowOutputHalves:
            c.mode = Mode::Halves;
            set(channel, (word & 1) != 0, now, changes);
            c.second = (word & 2) != 0;
            c.secondPending = true;
            c.secondAt = now + kHalfCycleNs;
            break;
        case kSlowOutputPercent:
            c.percentCode = word & 0x1FFFu;
            // In a running cycle the new code waits for the next start, and the present pulse
            // keeps its end.
            if (c.mode != Mode::Tpo) {
                c.mode = Mode::Tpo;
                c.carryNs = 0;
                startCycle(channel, now, changes);
            }
            break;
        case kSlowOutputMinimumOn:
        case kSlowOutputMinimumOn | 0x2000:  // the 14-bit value's top bit
            // A new minimum starts a new cycle of its own length.
            if ((word & 0x3FFFu) != c.minimumUnits) {
                // Stored in other modes too, for a later percent command.
                c.minimumUnits = word & 0x3FFFu;
                if (c.mode == Mode::Tpo) startCycle(channel, now, changes);
            }
            break;
        default:  // the safe command, and fast mode, which the slow path does not run
            c.mode = Mode::Off;
            set(channel, false, now, changes);
            break;
    }
}

// Outputs go off here without a reported change.
void SimSlowOutputs::reset() { channels_ = {}; }

}  // namespace hw
