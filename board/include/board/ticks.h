#pragma once
// The two 1024 Hz interrupt-level tick tables and the free-running 1/1024 s counter.
#include <cstdint>

using TickHook = void (*)();

constexpr int QUILLMERE_MAX_NUMBER_OF_PTI_HOOKS = 5;
constexpr int QUILLMERE_MAX_NUMBER_OF_FPGA_RTC_PTI_HOOKS = 3;

// Processor tick (periodic interval timer).
void sysQuillmerePtiInit(int frequency);
// 0 when added, -1 when the table is full (the routine is not added).
int sysQuillmerePtiHookAdd(TickHook routine);
int sysQuillmerePtiGetFrequency();
// The next tick period is shortened once (bus clock / 1298 counts); the one after is normal again.
void sysQuillmerePtiRestart();
// For the hooks of the tick being served: the ticks that passed before it while the host held the
// board up (a stopped process), which did not run. A hook that counts time adds them; one that
// judges the work done in time (a watchdog) does not. 0 outside a tick.
std::uint32_t sysQuillmerePtiLapsed();

// FPGA RTC tick: divided from the clock chip's 32.768 kHz output, which this enables.
int sysQuillmereFpgaRTCPtiInit(int frequency);
// 0 when added, -1 when the table is full.
int sysQuillmereFpgaRTCPtiHookAdd(TickHook routine);
// As sysQuillmerePtiLapsed, for the FPGA tick.
std::uint32_t sysQuillmereFpgaRTCPtiLapsed();

// Processor-tick hook counting 1/1024 s (not milliseconds), the ticks a stall let pass included;
// wraps at 2^32, so take unsigned differences.
std::uint32_t sysMillisecondCounter();
std::uint32_t MessageSchedulerGetMSCounter();
