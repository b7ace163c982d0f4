#pragma once
// The pool of four general-purpose microsecond timers (0 I2C delays, 1 Modbus RTU frames, 2 flash
// erase-suspend pacing, 3 free) and the RS-485 line enables.
#include <cstdint>

using TimerCallback = void (*)(std::uint16_t arg);

constexpr int QUILLMERE_TIMER_I2C = 0;
constexpr int QUILLMERE_TIMER_MODBUS = 1;
constexpr int QUILLMERE_TIMER_FLASH = 2;
constexpr int QUILLMERE_TIMER_FREE = 3;

int sysQuillmereTimerPoolInit();
// 0 when armed; -1 for a timer of 4 or more, a busy timer, or a period of 0 or longer than the
// timer can count at this bus clock (101,680 us at 165 MHz). The callback runs at interrupt level;
// a one-shot timer is free again before its callback runs.
int sysQuillmereTimerPoolAttach(unsigned timer, std::uint32_t periodUs, TimerCallback routine, int periodic,
                                std::uint16_t arg);
// The longest period the timers take, in microseconds.
std::uint32_t sysQuillmereTimerPoolMaxPeriod();
// Frees timer 1 and arms it as a one-shot (replacing a pending time-out).
int setupModbusTimer(std::uint32_t periodUs, TimerCallback routine, std::uint16_t arg);

int fpgaUartEnableInit();
int fpgaUartRxEnable(int on);
int fpgaUartTxEnable(int on);
