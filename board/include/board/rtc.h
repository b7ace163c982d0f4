#pragma once
// The battery-backed clock chip (DS3231 type) on I2C unit 0.
//
// The record is the standard calendar-time record: tm_sec 0..59, tm_min 0..59, tm_hour 0..23,
// tm_mday 1..31, tm_mon 0..11, tm_year years since 1900, tm_wday 0..6, tm_yday 0..365, tm_isdst 0.
// Only years 2000..2099 (tm_year 100..199) and real dates are accepted.
#include <ctime>

int sysRtcInit();
// 0, or -1 on a bus failure, a stopped oscillator or a field out of range.
int sysRtcGet(std::tm* time);
// 0, or -1 for a field out of range (nothing written) or a bus failure.
int sysRtcSet(const std::tm* time);
int sysRtcEnable32kHz();
// 1 when the oscillator had stopped (time not to be trusted) or the flag cannot be read, else 0.
int sysRtcOscillatorStopped();

namespace board {
// The seconds register alone, 0..59 (a read at the turn of a second polls it): 0, or -1 on a bus
// failure or a value out of range.
int rtcSeconds(int* seconds);
}  // namespace board

// Calendar helpers of the driver (also used by its tests).
int rtcDayOfYear(int mday, int mon, int yearsSince1900);
bool rtcDateValid(int mday, int mon, int yearsSince1900);
