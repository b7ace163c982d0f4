#pragma once
// The FTP client the application fetches files with, and the remote identity it logs in with.
//
// Transfers are passive: the client opens the data connection to the port the server names after
// PASV, on the control connection's peer (the address in the reply is not followed, so a reply
// cannot send the data elsewhere), and no connection comes in from the server. Every wait (connect, replies, data)
// is bounded on the kernel's clock. Hosts are dotted IPv4 addresses, optionally followed by
// ":port" (21 without). Replies are answered as their three-digit code.
#include <cstddef>

// The port of a host text without one.
constexpr int FTP_DEFAULT_PORT = 21;

// Connects to host, logs in with user and password (and the account when the server asks for one),
// changes to dirname when it is not empty, sets binary type, opens a passive data connection and
// sends cmd, a format whose "%s" takes filename (e.g. "RETR %s"). On success the control and data
// sockets are stored and 0 is returned; the caller reads or writes the data socket, closes it, then
// collects the transfer's reply with ftpReplyGet. -1 on any failure, with nothing left open. Texts
// holding CR or LF are refused before anything is sent.
int ftpXfer(const char* host, const char* user, const char* passwd, const char* acct, const char* cmd,
            const char* dirname, const char* filename, int* ctrlSock, int* dataSock);

// Sends one command line (printf format) and answers the code of the server's reply, -1 when it
// could not be sent or no reply came in time.
int ftpCommand(int ctrlSock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The code of the next (possibly multi-line) reply, -1 when none came in time or it is malformed.
// With expecteom false a preliminary (1xx) reply is answered too; with it true such replies are
// skipped until a final one arrives.
int ftpReplyGet(int ctrlSock, bool expecteom);

// Waits until the data socket has bytes (or its end) and reads at most length of them: the count,
// 0 at its end, -1 on an error or when nothing came within the client's time-out.
long ftpDataRead(int dataSock, char* buffer, std::size_t length);
// Writes all length bytes to the data socket, each wait bounded by the client's time-out: length,
// or -1 on an error, a closed peer (no signal is raised) or a time-out.
long ftpDataWrite(int dataSock, const char* buffer, std::size_t length);

// The remote identity: user name and password used for FTP transfers, at most 100 characters each
// (longer texts are refused: -1). Get copies both into buffers of at least 101 bytes.
int remCurIdSet(const char* user, const char* passwd);
int remCurIdGet(char* user, char* passwd);

namespace net {
// The bound of each wait of the client, in seconds (30 unless set; tests shorten it).
void ftpClientSetTimeout(int seconds);
}  // namespace net
