// A server's replies to the FTP client: the bytes wait on the control connection, closed behind
// them, and the client alternates commands and reply reads (preliminary replies skipped or not, as
// the first byte says) until a reply is missing or malformed. Every read must end, never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/ftp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than the socket holds would block the writer; the client reads lines of at most 1 KiB.
    if (size < 1 || size > 65536) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    if (write(ends[0], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
    shutdown(ends[0], SHUT_WR);
    const bool expecteom = (data[0] & 1) != 0;
    for (std::size_t k = 0; k <= size; ++k) {
        const int code = k % 2 == 0 ? ftpReplyGet(ends[1], expecteom) : ftpCommand(ends[1], "TYPE I");
        if (code < 0) break;
    }
    close(ends[0]);
    close(ends[1]);
    return 0;
}
