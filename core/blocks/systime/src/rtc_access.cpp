/*
 * Translates between the board driver's std::tm and BrokenDownTime, and hands the driver's result
 * codes back unchanged for the caller to test.
 */
#include "rtc_access.h"

#include <ctime>

#include "board/rtc.h"

namespace rtc_access {
namespace {

// std::tm counts years from 1900, so 2024 is held there as 124.
constexpr int kTmYearBase = 1900;

}  // namespace

bool oscillatorStopped() { return sysRtcOscillatorStopped() != 0; }

int read(BrokenDownTime& bd) {
    std::tm t{};
    const int result = sysRtcGet(&t);
    // A failed read returns before any field is stored, so bd keeps its former contents.
    if (result != 0) return result;
    // The driver hands back only real dates within its years, so each field fits.
    bd.second = static_cast<u8>(t.tm_sec);
    bd.minute = static_cast<u8>(t.tm_min);
    bd.hour = static_cast<u8>(t.tm_hour);
    bd.day = static_cast<u8>(t.tm_mday);
    bd.month = static_cast<u8>(t.tm_mon);
    bd.weekday = static_cast<u8>(t.tm_wday);
    bd.year = static_cast<i16>(t.tm_year + kTmYearBase);
    return 0;
}

int write(const BrokenDownTime& bd) {
    // Value-initialised so that the fields not set below, such as tm_isdst, reach the driver as
    // zero.
    std::tm t{};
    t.tm_sec = bd.second;
    t.tm_min = bd.minute;
    t.tm_hour = bd.hour;
    t.tm_mday = bd.day;
    t.tm_mon = bd.month;
    t.tm_wday = bd.weekday;
    t.tm_year = bd.year - kTmYearBase;
    return sysRtcSet(&t);
}

int seconds(int* value) { return board::rtcSeconds(value); }

}  // namespace rtc_access
