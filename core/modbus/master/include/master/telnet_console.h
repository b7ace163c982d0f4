#pragma once
// The network console: the command shell over a plain TCP connection (no telnet negotiation).
// A client first answers "User: " and "Password: "; only a user with Full Configuration whose
// password the user table accepts (never an empty one) gets the shell, others "Login incorrect".
// Three failures or 60 s without a login close the connection. Failed logins are slowed per peer
// address (access/login_throttle.h): the wait is spent in the connection's own login task (at most
// four at once; one more connection is closed at once), so the listening task and other peers go
// on. A logged-in connection replaces the previous one and receives the console output from then on.
#include "base/types.h"

// The port the console listens on (23 unless the board moves it); set before setTelnetConsole.
void setTelnetConsolePort(u16 port);
// Spawns the console task "CONSOLE" once; later calls do nothing.
void setTelnetConsole();
// The console task's body: listens on every local address and hands each client to a login task.
void telnetConsoleTask();
// Ends the console task's wait and the logged-in session (system stop, tests).
void telnetConsoleStop();
