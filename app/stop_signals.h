#pragma once
// SIGINT and SIGTERM end the process cleanly: the handlers only write to a pipe, and the main
// thread waits on its other end.

// Installs the handlers. False (with errno) when the pipe or a handler cannot be set up.
bool installStopSignals();
// Blocks until SIGINT or SIGTERM arrives; returns the signal number.
int waitForStopSignal();
