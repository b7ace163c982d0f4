/*
 * Debounces eight inputs without a timer: state moves on only when setInputs or exchange passes in
 * the current time. Those times must not run backwards, since the held time is an unsigned
 * difference.
 */
#include "sim_slow_di.h"

#include "base/module_wire.h"

namespace hw {
namespace {

constexpr std::uint64_t kDebounceUnitNs = 10000000;  // 10 ms

std::uint8_t xorK(const std::uint8_t* p, int n) {
    std::uint8_t x = module_wire::kSlowChecksum;
    for (int i = 0; i < n; ++i) x ^= p[i];
    return x;
}

}  // namespace

SimSlowInputs::SimSlowInputs(std::uint8_t inputs) : raw_(inputs), debounced_(inputs) {}

// Each input takes its raw state once that has held for the input's debounce time.
void SimSlowInputs::advance(std::uint64_t now) {
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << i);
        if (((raw_ ^ debounced_) & bit) == 0) continue;
        // With a time of 3, a change at 100 ms is still pending at 120 ms and taken at 130 ms. A
        // time of 0 takes it at once.
        if (now - since_[static_cast<std::size_t>(i)] < debounce_[static_cast<std::size_t>(i)] * kDebounceUnitNs)
            continue;
        debounced_ = static_cast<std::uint8_t>(debounced_ ^ bit);
        if ((debounced_ & bit) != 0) pulses_ |= bit;
    }
}

void SimSlowInputs::setInputs(std::uint8_t inputs, std::uint64_t now) {
    // Settles the old states first, so a level that held long enough still counts, pulse included,
    // before it is overwritten.
    advance(now);
    for (int i = 0; i < 8; ++i) {
        if (((raw_ ^ inputs) >> i & 1) != 0) since_[static_cast<std::size_t>(i)] = now;
    }
    raw_ = inputs;
    advance(now);
}

void SimSlowInputs::reset(std::uint64_t now) {
    // Adopting the raw states directly keeps inputs that are already on from registering as
    // pulses.
    debounced_ = raw_;
    pulses_ = 0;
    since_.fill(now);
    debounce_ = {};  // the times sent go with the power: none until the next commands
}

void SimSlowInputs::exchange(const std::uint8_t* tx, std::uint8_t* rx, std::uint64_t now) {
    const bool ok = tx[5] == xorK(tx, 5);
    if (ok && (tx[0] == 0xA0 || tx[0] == 0xA1 || tx[0] == 0xA6)) {
        const std::size_t first = tx[0] == 0xA6 ? 4 : 0;
        for (std::size_t i = 0; i < 4; ++i) debounce_[first + i] = tx[1 + i];
    }
    advance(now);
    rx[0] =
        ok ? module_wire::kSlowInputStatusGood : static_cast<std::uint8_t>(module_wire::kSlowInputStatusGood & 0x3F);
    rx[1] = tx[0];
    rx[2] = raw_;
    rx[3] = debounced_;
    rx[4] = pulses_;
    rx[5] = xorK(rx, 5);
    // Cleared only after the checksum has covered them, and even when the command's own check
    // failed.
    pulses_ = 0;
}

}  // namespace hw
