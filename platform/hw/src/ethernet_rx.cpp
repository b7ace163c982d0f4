/*
 * Holds copies of received frames between the delivering threads and the driver, with one mutex
 * guarding the ring and the loss count.
 */
#include "ethernet_rx.h"

#include <algorithm>

#include "hw/interrupts.h"

namespace hw {

bool EthernetRx::deliver(const std::uint8_t* frame, std::size_t length) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (frame == nullptr || length == 0 || length > kMaxFrame || ring_.size() >= kRingFrames) {
            ++overruns_;
            return false;
        }
        ring_.emplace_back(frame, frame + length);
    }
    // Raised after the guard is gone, because a routine that calls take() from the interrupt needs
    // the same mutex.
    intRaise(kVectorTsec1Rx);
    return true;
}

std::size_t EthernetRx::take(std::uint8_t* buffer, std::size_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ring_.empty()) return 0;
    const std::vector<std::uint8_t>& frame = ring_.front();
    const std::size_t length = std::min(capacity, frame.size());
    std::copy_n(frame.begin(), length, buffer);
    // The whole frame goes, so a tail beyond capacity is lost.
    ring_.pop_front();
    return length;
}

std::uint64_t EthernetRx::overruns() {
    std::lock_guard<std::mutex> guard(lock_);
    return overruns_;
}

}  // namespace hw
