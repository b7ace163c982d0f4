#pragma once
// SIGINT, SIGTERM and SIGHUP (its terminal closed) end the process cleanly. They are blocked
// before any other thread exists, so every thread inherits the mask and no task's system call is
// interrupted; the main thread takes them with sigwait.

// Blocks the three signals in the calling thread and every thread it creates afterwards.
bool blockStopSignals();
// Waits until SIGINT, SIGTERM or SIGHUP arrives; returns the signal number.
int waitForStopSignal();
// The stop signal sent but not yet taken (the start-up asks while it puts the memories back), or 0.
int pendingStopSignal();
