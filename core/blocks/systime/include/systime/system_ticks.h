#pragma once
// The instrument's clock: SystemTicks, 125 ms ticks since 1970-01-01 00:00:00 UTC, advanced once
// per engine cycle so every block sees one time per cycle. Every jump of the clock starts a new
// time segment whose number survives restarts in FRAM.
#include <atomic>

#include "base/types.h"
#include "kernel/kernel.h"
#include "systime/time_conversion.h"

// 1 until the I/O task has run initialise_system_ticks; the database start-up waits for 0.
extern std::atomic<u8> g_system_time_init;

// FRAM record of the segment counter: u32 big-endian, then (0xA5 + sum of those bytes) mod 256.
inline constexpr u32 kSegmentRecordFramOffset = 0x7FE0;
inline constexpr u32 kSegmentRecordSize = 5;
// Elapsed ticks start one year (365.25 days) in.
inline constexpr f64 kElapsedTicksAtStart = static_cast<f64>(get_ticks_per_second()) * 31557600.0;
inline constexpr char kClockFailureFile[] = "/system/ClockFailure.txt";

// Services of the I/O system the clock steps; each may be left unset.
struct SystemTimeIoHooks {
    void (*timeSlip)();               // one step of the I/O scheduler's drift correction
    void (*clearAccumulatedTicks)();  // drop ticks the I/O task has counted for the next cycle
};
void system_ticks_set_io_hooks(const SystemTimeIoHooks& hooks);
const SystemTimeIoHooks& system_ticks_io_hooks();

// Given once per engine cycle that advances the clock; the SNTP client takes it to run.
extern SEM_ID g_sntp_wake_sem;

// Start-up: restores the segment counter, loads the clock from the RTC (or defaults the RTC after
// a stopped oscillator, leaving the clock at the epoch) and starts elapsed time.
void initialise_system_ticks();

// Once per engine cycle with the 125 ms ticks accumulated since the previous cycle: loads a pending
// set (adding nothing this cycle) or advances the clock; elapsed time always advances. The count is
// 32 bits wide: after a host suspended for hours the first cycle takes every tick that passed.
void maintain_system_ticks(u32 ticks);

f64 get_ticks();
f64 get_elapsed_ticks();
// A consistent pair of ticks and the segment they belong to.
void get_ticks_and_seg(f64* ticks, u32* segment);

// Sets the clock: the RTC now, the system ticks at the next engine cycle. 0, or 1 when the RTC
// refused the time (the clock fault is then raised; the ticks are still set).
int set_system_time(u32 utcSeconds);

// Sets the clock at once (RTC, system ticks, operating-system clock) and normalises bd (weekday).
// -1 when bd is not a real date and time within 1970-2099: nothing changes. 1 when the RTC refused
// it (clock fault raised; the ticks are still set), else 0.
int write_to_rtc(BrokenDownTime& bd);

// Reads the RTC into bd (month 0-11, full year); the driver's result (0 when read).
int read_from_rtc(BrokenDownTime& bd);

// The clock fault flag, or the clock failure file exists.
bool system_ticks_clock_failure();
bool system_ticks_does_clock_fault_file_exist();
// Creates the clock failure file holding "rtc".
void system_ticks_create_clock_failure_file();

// The operating-system clock in whole UTC seconds (the kernel's calendar): provisional from the
// board's start-up, set from the system ticks whenever they jump, running on the kernel's clock.
// The host's own clock is never changed.
u32 system_os_clock_seconds();
