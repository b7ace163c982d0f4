/*
 * Reads exact byte counts from a socket while keeping surplus bytes for the next call. Bytes
 * already ahead are used first, then recv fills either the buffer or, for large remainders, the
 * caller's memory. The caller's wait function decides how long to block; if it returns false, or
 * the peer closes, the read fails.
 */
#include "uhh_socket_inbox.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace history {

std::size_t UhhSocketInbox::take(u8* to, std::size_t n) {
    const std::size_t k = std::min(n, aheadCount());
    if (k > 0) std::memcpy(to, buffer_.data() + begin_, k);
    begin_ += k;
    return k;
}

bool UhhSocketInbox::read(int socket, u8* to, std::size_t n, const std::function<bool()>& wait) {
    std::size_t got = take(to, n);
    // While answerDue_ is set, waits before the first recv instead of trying at once.
    bool waitFirst = answerDue_;
    while (got < n) {
        if (waitFirst && !wait()) return false;
        // Nothing is left ahead here. A large remainder goes straight to its place.
        const bool direct = n - got >= buffer_.size();
        const ssize_t r = direct ? recv(socket, to + got, n - got, MSG_DONTWAIT)
                                 : recv(socket, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (r > 0) {
            answerDue_ = false;
            waitFirst = false;
            if (direct) {
                got += static_cast<std::size_t>(r);
            } else {
                // For example, 20 bytes wanted and 300 received leave 280 ahead.
                begin_ = 0;
                end_ = static_cast<std::size_t>(r);
                got += take(to + got, n - got);
            }
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        } else {
            waitFirst = true;
        }
    }
    return true;
}

}  // namespace history
