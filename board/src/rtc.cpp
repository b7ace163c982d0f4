// The DS3231-type clock chip on I2C unit 0.
#include "board/rtc.h"

#include <atomic>

#include "board/i2c.h"
#include "driver_state.h"
#include "hw/regs/ds3231.h"

namespace {

constexpr int kUnit = 0;
// The 7-bit I2C address moved up one place, which leaves bit 0 for the read/write flag.
constexpr std::uint8_t kDevice = hw::regs::ds3231::kAddress7 << 1;
constexpr int kStatusRegister = hw::regs::ds3231::kStatus;
constexpr std::uint8_t kOscillatorStopped = hw::regs::ds3231::kStatusOscillatorStopped;
constexpr std::uint8_t kEnable32kHz = hw::regs::ds3231::kStatusEnable32kHz;

// Written to the status register after setting the time: clears the oscillator-stopped flag and
// keeps the 32 kHz output as it was enabled.
std::atomic<std::uint8_t> g_savedStatus{0};

constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

std::uint8_t toBcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }
int fromBcd(std::uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

bool leap(int yearsSince1900) { return yearsSince1900 % 4 == 0; }  // exact for 1901..2099

// Years 100 to 199 stand for 2000 to 2099, where a leap year falls every fourth year without
// exception. Both reading and setting the clock go through this check.
bool fieldsValid(const std::tm& t) {
    return t.tm_sec >= 0 && t.tm_sec <= 59 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_hour >= 0 && t.tm_hour <= 23 &&
           t.tm_wday >= 0 && t.tm_wday <= 6 && t.tm_year >= 100 && t.tm_year <= 199 &&
           rtcDateValid(t.tm_mday, t.tm_mon, t.tm_year);
}

int readStatus(std::uint8_t* status) {
    return i2cRead(kUnit, kDevice, I2C_TRANSACTION_REGISTER, kStatusRegister, 1, status);
}

}  // namespace

// Counts from 0, as tm_yday does: 1 March 2024 gives 0 + 59 + 1 = 60. The day is not checked here,
// so validate the date first.
int rtcDayOfYear(int mday, int mon, int yearsSince1900) {
    if (mon < 0 || mon > 11) return -1;
    return mday - 1 + kDaysBefore[mon] + (mon >= 2 && leap(yearsSince1900) ? 1 : 0);
}

bool rtcDateValid(int mday, int mon, int yearsSince1900) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 0 || mon > 11 || mday < 1) return false;
    const int days = kDays[mon] + (mon == 1 && leap(yearsSince1900) ? 1 : 0);
    return mday <= days;
}

int sysRtcInit() { return i2cDrvInit(kUnit); }

// The caller's struct is written only after every check has passed, so a failed read leaves it as
// it was.
int sysRtcGet(std::tm* time) {
    if (time == nullptr) return -1;
    std::uint8_t status = 0;
    // After an oscillator stop the time registers may be wrong, so they are not even read.
    if (readStatus(&status) != 0 || (status & kOscillatorStopped) != 0) return -1;
    std::uint8_t r[7] = {};
    if (i2cRead(kUnit, kDevice, I2C_TRANSACTION_REGISTER, hw::regs::ds3231::kSeconds, hw::regs::ds3231::kTimeRegisters,
                r) != 0)
        return -1;
    std::tm t{};
    t.tm_sec = fromBcd(r[0] & 0x7F);
    t.tm_min = fromBcd(r[1] & 0x7F);
    t.tm_hour = fromBcd(r[2] & 0x3F);
    // The chip counts weekdays and months from 1, struct tm from 0.
    t.tm_wday = r[3] - 1;
    t.tm_mday = fromBcd(r[4] & 0x3F);
    t.tm_mon = fromBcd(r[5] & 0x1F) - 1;
    // With the century bit set, a year register of 0x24 becomes 124, that is 2024. With it clear
    // the year stays below 100 and the check below refuses it.
    t.tm_year = fromBcd(r[6]) + ((r[5] & hw::regs::ds3231::kMonthCentury) != 0 ? 100 : 0);
    if (!fieldsValid(t)) return -1;
    t.tm_yday = rtcDayOfYear(t.tm_mday, t.tm_mon, t.tm_year);
    t.tm_isdst = 0;
    *time = t;
    return 0;
}

int board::rtcSeconds(int* seconds) {
    std::uint8_t r = 0;
    if (seconds == nullptr || i2cRead(kUnit, kDevice, I2C_TRANSACTION_REGISTER, hw::regs::ds3231::kSeconds, 1, &r) != 0)
        return -1;
    // Bad BCD can pass the mask: 0x5A decodes to 60 and is refused.
    const int value = fromBcd(r & 0x7F);
    if (value > 59) return -1;
    *seconds = value;
    return 0;
}

// The status goes out after the time, so the stopped flag is cleared only once a new time is in
// the chip. If that second write fails the result is -1, although the time has been set.
int sysRtcSet(const std::tm* time) {
    if (time == nullptr || !fieldsValid(*time)) return -1;
    const std::tm& t = *time;
    const std::uint8_t r[7] = {
        toBcd(t.tm_sec),
        toBcd(t.tm_min),
        toBcd(t.tm_hour),
        static_cast<std::uint8_t>(t.tm_wday + 1),
        toBcd(t.tm_mday),
        static_cast<std::uint8_t>(toBcd(t.tm_mon + 1) | (t.tm_year > 99 ? hw::regs::ds3231::kMonthCentury : 0)),
        toBcd(t.tm_year > 99 ? t.tm_year - 100 : t.tm_year)};
    if (i2cWrite(kUnit, kDevice, I2C_TRANSACTION_REGISTER, hw::regs::ds3231::kSeconds, hw::regs::ds3231::kTimeRegisters,
                 r) != 0)
        return -1;
    const std::uint8_t status = g_savedStatus.load();
    return i2cWrite(kUnit, kDevice, I2C_TRANSACTION_REGISTER, kStatusRegister, 1, &status) == 0 ? 0 : -1;
}

int sysRtcEnable32kHz() {
    // Saved before the bus is used, so a later sysRtcSet still writes the enable bit even if the
    // transfers here fail.
    g_savedStatus.store(kEnable32kHz);
    std::uint8_t status = 0;
    if (readStatus(&status) != 0) return -1;
    status = static_cast<std::uint8_t>(status | kEnable32kHz);
    return i2cWrite(kUnit, kDevice, I2C_TRANSACTION_REGISTER, kStatusRegister, 1, &status);
}

// Accepts the flag once two reads in a row agree, trying up to five pairs. If no pair agrees, it
// reports the oscillator as stopped.
int sysRtcOscillatorStopped() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint8_t first = 0, second = 0;
        // A flag that cannot be read is as untrustworthy as a set one.
        if (readStatus(&first) != 0 || readStatus(&second) != 0) return 1;
        if ((first & kOscillatorStopped) == (second & kOscillatorStopped))
            return (first & kOscillatorStopped) != 0 ? 1 : 0;
    }
    return 1;
}

void rtcResetForTest() { g_savedStatus.store(0); }
