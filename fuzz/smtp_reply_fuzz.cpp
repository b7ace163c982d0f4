// A mail server's replies to the SMTP client: the bytes wait on the connection, closed behind them,
// and the client sends lines and reads replies, expecting the codes of a mail dialogue in turn,
// until a reply is missing or not the one expected. Every read must end, never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "email/email.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than the socket holds would block the writer.
    if (size > 65536) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    if (write(ends[0], data, size) != static_cast<ssize_t>(size)) std::abort();
    shutdown(ends[0], SHUT_WR);
    SmtpConnection c;
    c.socket = ends[1];
    static constexpr const char* kCodes[] = {"220", "250", "250", "250", "354", "250", "221"};
    if (getResponse(kCodes[0], c) == 0) {
        for (std::size_t k = 1; k < std::size(kCodes) && writeLine("NOOP", kCodes[k], c) == 0; ++k) {
        }
    }
    close(ends[0]);
    close(ends[1]);
    return 0;
}
