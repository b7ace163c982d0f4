#pragma once
// Software watchdog over the processor and FPGA watchdogs, the watchdog relay, the power-fail
// interrupt and the battery test.
#include <atomic>
#include <cstdint>

using BoardHook = int (*)();

// Counters in FPGA ticks (1/1024 s); 0 means expired, and an expired counter never recovers.
extern std::atomic<std::uint32_t> sysQuillmereWatchdogCount;
extern std::atomic<std::uint32_t> sysQuillmereWatchdogReload;
extern std::atomic<std::uint32_t> sysQuillmereWatchdogIdleCount;
extern std::atomic<std::uint32_t> sysQuillmereWatchdogIdleReload;

int sysQuillmereWatchdogInit();  // -1 when its tick hook could not be added
// Application period in microseconds (125000 gives 128 ticks). -1 and nothing changed for a period
// below one tick (976 us) or negative; ignored (0) once the counter has expired.
int sysQuillmereWatchdogSetPeriod(int microseconds);
void sysQuillmereWatchdogPat();
void sysQuillmereWatchdogIdlePat();
// The FPGA-tick hook that serves both hardware watchdogs while both counters run.
void sysQuillmereWatchdogActualPat();
// Serves both hardware watchdogs unconditionally (power-fail paths, long non-volatile writes).
void SysQuillmereWatchdogPowerPat();
// Restarts the board: reset LEDs, the hook, then the hardware restart (the process ends with exit
// code 75 after syncing the images). Returns only to a test whose injected reset handler returns.
void sysQuillmereWatchdogResetNow();
void sysQuillmereWatchdogHookAdd(BoardHook routine);
void sysQuillmereWatchdogSetRelay(int value);
void sysQuillmereWatchdogForceRelay();
// Copies the latched reason text into buffer (at most length bytes, always terminated; nothing
// written for a length of 0 or less).
void sysQuillmereWatchdogGetReasonString(char* buffer, int length);

void sysQuillmerePfiInit();
void sysQuillmerePfiHookAdd(BoardHook routine);
int sysQuillmerePfiP1PsuFail();
int sysQuillmerePfiP2PsuFail();
// The routine the power-fail interrupt uses to power the backplane down (installed by the I/O
// module system's sender; none by default).
void sysQuillmerePfiPowerDownRoutineSet(void (*routine)());
// Stops the processor for good, as the power-fail interrupt does without a hook: the watchdog policy
// decides between a restart and staying halted. Returns only when a halted processor is let go.
void sysQuillmereProcessorHalt();
// Waits in steps of 100 system ticks while the power-status flag is set (it never clears).
void sysQuillmerePowerStatusWait();

constexpr int QUILLMERE_BATTERY_FAULT = 0;
constexpr int QUILLMERE_BATTERY_NOT_TESTED = 1;
constexpr int QUILLMERE_BATTERY_GOOD = 2;
int sysQuillmereBatteryInit(int priority, int intervalMinutes);
// The last result; QUILLMERE_BATTERY_NOT_TESTED (never blocks) before the first test completes.
int sysQuillmereBatteryGetStatus();
