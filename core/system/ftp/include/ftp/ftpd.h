#pragma once
// The FTP server: a PC fetches history files and reads and writes the configuration drive and the
// USB stick through one virtual tree, "/history", "/system" and "/usb". One listening task
// ("tFtpdTask") accepts control connections; each of at most four sessions runs its command loop
// in a task of its own ("tFtpdServ%d"). Logins go through a login routine over the instrument's
// user accounts; writes need a user with Full Configuration.
#include <atomic>

#include "base/types.h"

// Login routine: 0 admits (user name, password), any other value refuses.
using FtpLoginRoutine = int (*)(const char* user, const char* password);

// Settings, read when the server starts and when sessions are made.
extern int ftpdTaskPriority;  // the listening task runs one below it
extern int ftpdTaskOptions;
extern int ftpdWorkTaskPriority;  // each session task
extern int ftpdWorkTaskOptions;
extern int ftpdWorkTaskStackSize;  // each session task, and the listening task when ftpdInit gets 0
extern int ftpdWindowSize;         // line and transfer buffer, data socket buffers; above 65536 -> 10240
extern int ftpsMaxClients;         // sessions at a time
// Where the server listens: the port (21 unless board.toml moves it; 0 lets the stack choose) and
// the local address (host order; 0 every address).
extern int ftpdServerPort;
extern u32 ftpdServerAddress;

// The virtual roots: real path, the client's name for it, and whether "/" lists it.
struct FtpAlias {
    const char* realPath;
    const char* alias;
    bool listed;
};
inline constexpr int kFtpAliasCount = 4;
extern const FtpAlias alias[kFtpAliasCount];

// Starts the server; 0 when it started or already runs, -1 when it could not listen or spawn its
// task. A null login routine selects ftp_authentication_callback_method, a stack size of 0
// ftpdWorkTaskStackSize.
int ftpdInit(FtpLoginRoutine login, int stackSize);
// Stops the server and every session and waits until they are gone; 0.
int ftpdDelete();
// 1 while a session stores a file on the USB stick.
u8 ftpdUSBStatus();
// The port the server listens on; 0 while it is not listening.
u16 ftpdBoundPort();
// The number of sessions now.
int ftpdCurrentClients();

// The system's login routine: a known user with Remote Connection Enable (waived for user 4 in
// diagnostics mode) whose remote password matches. 0 admits, -1 refuses.
int ftp_authentication_callback_method(const char* user, const char* password);
