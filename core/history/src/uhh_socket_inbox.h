#pragma once
// Bytes read ahead from a stream socket: one read takes whatever has arrived, so the requests (or
// replies) that a peer sent together cost one kernel call between them, not two each.
#include <cstddef>
#include <functional>
#include <vector>

#include "base/types.h"

namespace history {

class UhhSocketInbox {
public:
    explicit UhhSocketInbox(std::size_t capacity) : buffer_(capacity) {}

    // n bytes into `to`, those read ahead first. When nothing has arrived, wait() is asked to wait
    // for the socket and gives false to give up; the end of the stream or an error gives false too.
    bool read(int socket, u8* to, std::size_t n, const std::function<bool()>& wait);

    // Something the peer answers was just sent: its answer cannot be here yet, so the next read
    // that finds nothing ahead waits before it reads, sparing a read that would find nothing.
    void sent() { answerDue_ = true; }

    // n bytes read ahead, taken where they lie (good until the next read), or null when fewer have
    // arrived.
    const u8* takeInPlace(std::size_t n) {
        if (aheadCount() < n) return nullptr;
        begin_ += n;
        return buffer_.data() + begin_ - n;
    }

    // The bytes read ahead and not yet taken.
    const u8* ahead() const { return buffer_.data() + begin_; }
    std::size_t aheadCount() const { return end_ - begin_; }

private:
    std::size_t take(u8* to, std::size_t n);

    std::vector<u8> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool answerDue_ = false;
};

}  // namespace history
