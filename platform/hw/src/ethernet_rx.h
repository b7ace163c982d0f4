#pragma once
// The Ethernet controller's receive ring: frames arrive from the wire side in any thread and wait
// for the driver; each arrival raises the controller's receive interrupt. A full ring loses the
// frame, as the controller does when its driver falls behind.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace hw {

class EthernetRx {
public:
    static constexpr std::size_t kRingFrames = 256;
    static constexpr std::size_t kMaxFrame = 1518;

    // False when the frame is too long or the ring is full (counted as an overrun).
    bool deliver(const std::uint8_t* frame, std::size_t length);
    // The oldest frame copied into buffer (cut to capacity); its length, 0 when the ring is empty.
    std::size_t take(std::uint8_t* buffer, std::size_t capacity);
    std::uint64_t overruns();

private:
    std::mutex lock_;
    std::deque<std::vector<std::uint8_t>> ring_;
    std::uint64_t overruns_ = 0;
};

}  // namespace hw
