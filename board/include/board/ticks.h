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

// FPGA RTC tick: divided from the clock chip's 32.768 kHz output, which this enables.
int sysQuillmereFpgaRTCPtiInit(int frequency);
// 0 when added, -1 when the table is full.
int sysQuillmereFpgaRTCPtiHookAdd(TickHook routine);

// Processor-tick hook counting 1/1024 s (not milliseconds); wraps at 2^32, so take unsigned differences.
std::uint32_t sysMillisecondCounter();
std::uint32_t MessageSchedulerGetMSCounter();
