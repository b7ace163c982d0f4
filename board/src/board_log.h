#pragma once
// Console output of the board drivers (safe at interrupt level on this host).
namespace board {
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Stops the processor (a failed start-up step, a hookless watchdog or power-fail spin).
void halt();
}  // namespace board
