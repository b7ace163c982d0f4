#include "ds3231.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/durable_file.h"
#include "hw/regs/ds3231.h"
#include "kernel/clock.h"
#include "state_text.h"

namespace hw {
namespace {

using namespace regs::ds3231;

constexpr std::int64_t kYear1900 = -2208988800;  // 1900-01-01 00:00:00 UTC
constexpr std::int64_t kYear2000 = 946684800;
constexpr std::int64_t kYear2100 = 4102444800;

std::uint8_t toBcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }
int fromBcd(std::uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

// The oscillator stops only while the chip is unpowered and restarts with the board's supply, so
// the 32 kHz output follows its enable alone; the stopped flag merely records that it was stopped.
bool outputRunning(std::uint8_t status) { return (status & kStatusEnable32kHz) != 0; }

constexpr std::uint64_t kNsPerSecond = 1000000000u;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// rtc.toml's keys, in the order the chip writes them.
constexpr const char* kOffsetKey = "offset_seconds";
constexpr const char* kStatusKey = "status";
constexpr const char* kControlKey = "control";
constexpr const char* kWeekdayKey = "weekday_offset";

// The file's values: every key the file holds is an integer (keys the chip does not know are left
// alone), absent ones take their defaults.
std::optional<toml::table> integerKeys(const std::string& text) {
    state_text::Fault fault;
    std::optional<toml::table> t = state_text::read(text, &fault);
    if (!t) return std::nullopt;
    for (const auto& [key, node] : *t) {
        if (!node.is_integer()) return std::nullopt;
    }
    return t;
}

std::optional<SavedClock> parse(const std::string& text, std::int64_t hostSeconds) {
    const std::optional<toml::table> values = integerKeys(text);
    if (!values) return std::nullopt;
    const auto value = [&](const char* key, std::int64_t absent) {
        return (*values)[key].value<std::int64_t>().value_or(absent);
    };
    SavedClock c;
    c.offsetSeconds = value(kOffsetKey, 0);
    const std::int64_t status = value(kStatusKey, 0);
    const std::int64_t control = value(kControlKey, kControlAtReset);
    const std::int64_t weekday = value(kWeekdayKey, 0);
    // The chip's calendar runs from 1900 to 2099 (year register and century bit).
    std::int64_t chip = 0;
    if (__builtin_add_overflow(hostSeconds, c.offsetSeconds, &chip) || chip < kYear1900 || chip >= kYear2100 ||
        status < 0 || status > 0xFF || control < 0 || control > 0xFF || weekday < 0 || weekday > 6) {
        return std::nullopt;
    }
    c.status = static_cast<std::uint8_t>(status);
    c.control = static_cast<std::uint8_t>(control);
    c.weekdayOffset = static_cast<int>(weekday);
    return c;
}

}  // namespace

std::optional<SavedClock> parseSavedClock(const std::string& text, std::int64_t hostSeconds) {
    return parse(text, hostSeconds);
}

std::optional<SavedClock> loadSavedClock(const std::string& path, std::int64_t hostSeconds) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), hostSeconds);
}

Ds3231::Ds3231(std::string statePath, std::int64_t hostSeconds, bool batteryRemoved, std::uint32_t hostNanoseconds)
    : statePath_(std::move(statePath)),
      baseSeconds_(hostSeconds),
      baseNs_(kernel::clockNowNs()),
      phaseNs_(hostNanoseconds % kNsPerSecond),
      hostAtOpen_(hostSeconds),
      nsAtOpen_(baseNs_),
      hostPhaseAtOpen_(phaseNs_) {
    durable_file::removeLeftover(statePath_);
    const std::optional<SavedClock> saved = loadSavedClock(statePath_, hostSeconds);
    std::int64_t offset = 0;
    if (saved) {
        offset = saved->offsetSeconds;
        status_ = saved->status;
        control_ = saved->control;
        dowBase_ = saved->weekdayOffset;
    }
    baseSeconds_ = hostSeconds + offset;
    if (batteryRemoved) {
        // The registers' power-on values: 2000-01-01 00:00:00, the stop recorded, the output on.
        baseSeconds_ = kYear2000;
        phaseNs_ = 0;
        status_ = kStatusOscillatorStopped | kStatusEnable32kHz;
        control_ = kControlAtReset;
        dowBase_ = 0;
    }
    // The weekday register counts on its own; kept as an offset from the calendar weekday.
    const std::int64_t days = floorDiv(baseSeconds_, 86400);
    const int calendarDow = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    dowBase_ = ((calendarDow + dowBase_) % 7 + 7) % 7 + 1;
}

void Ds3231::setOutputChanged(OutputChanged callback) {
    std::lock_guard<std::mutex> guard(lock_);
    outputChanged_ = std::move(callback);
}

std::uint64_t Ds3231::clockNs() const {
    const std::uint64_t now = kernel::clockNowNs();
    if (now > lastNs_) lastNs_ = now;
    return lastNs_;
}

std::int64_t Ds3231::nowSeconds() const {
    return baseSeconds_ + static_cast<std::int64_t>((clockNs() - baseNs_ + phaseNs_) / kNsPerSecond);
}

void Ds3231::save() {
    std::lock_guard<std::mutex> guard(lock_);
    // The offset is kept relative to the host clock's view of "now": the chip's time minus the
    // host's time that the base was taken at, advanced by the same elapsed time.
    const std::int64_t now = nowSeconds();
    const std::int64_t days = floorDiv(now, 86400);
    const int calendarDow = static_cast<int>(((days + 4) % 7 + 7) % 7);
    const std::int64_t elapsedDays = floorDiv(now, 86400) - floorDiv(baseSeconds_, 86400);
    const int chipDow = static_cast<int>(((dowBase_ - 1 + elapsedDays) % 7 + 7) % 7);
    // The host's time now, as seen from when the chip was built (the kernel clock follows it).
    const std::int64_t host =
        hostAtOpen_ + static_cast<std::int64_t>((clockNs() - nsAtOpen_ + hostPhaseAtOpen_) / kNsPerSecond);
    const std::pair<const char*, std::int64_t> values[] = {
        {kOffsetKey, now - host},
        {kStatusKey, status_},
        {kControlKey, control_},
        {kWeekdayKey, ((chipDow - calendarDow) % 7 + 7) % 7},
    };
    std::ostringstream out;
    out << "# Simulated clock chip: its time is the host's time plus this offset.\n";
    // One table per key keeps the file's order (a table prints its keys sorted).
    for (const auto& [key, v] : values) out << toml::table{{key, v}} << "\n";
    durable_file::replace(statePath_, out.str());
    changed_ = false;
}

void Ds3231::saveIfChanged() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!changed_) return;
    }
    save();
}

bool Ds3231::select(std::uint8_t addressByte) {
    std::lock_guard<std::mutex> guard(lock_);
    if (nack_ || (addressByte >> 1) != kAddress7) return false;
    pointerNext_ = (addressByte & 1) == 0;
    return true;
}

bool Ds3231::write(std::uint8_t value) {
    bool outputBefore = false;
    bool outputAfter = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (nack_) return false;
        if (pointerNext_) {
            pointer_ = static_cast<std::uint8_t>(value % kRegisterCount);
            pointerNext_ = false;
            return true;
        }
        outputBefore = outputRunning(status_);
        writeRegister(pointer_, value);
        pointer_ = static_cast<std::uint8_t>((pointer_ + 1) % kRegisterCount);
        outputAfter = outputRunning(status_);
    }
    if (outputBefore != outputAfter) notifyOutput();
    return true;
}

std::uint8_t Ds3231::read() {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint8_t v = readRegister(pointer_);
    pointer_ = static_cast<std::uint8_t>((pointer_ + 1) % kRegisterCount);
    return v;
}

std::uint8_t Ds3231::readRegister(std::uint8_t reg) {
    const std::int64_t now = nowSeconds();
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    switch (reg) {
        case kSeconds: return toBcd(tm.tm_sec);
        case kMinutes: return toBcd(tm.tm_min);
        case kHours: return toBcd(tm.tm_hour);
        case kDayOfWeek: {
            const std::int64_t elapsedDays = floorDiv(now, 86400) - floorDiv(baseSeconds_, 86400);
            return static_cast<std::uint8_t>(((dowBase_ - 1 + elapsedDays) % 7 + 7) % 7 + 1);
        }
        case kDate: return toBcd(tm.tm_mday);
        case kMonth: return static_cast<std::uint8_t>(toBcd(tm.tm_mon + 1) | (tm.tm_year >= 100 ? kMonthCentury : 0));
        case kYear: return toBcd(tm.tm_year % 100);
        case kControl: return control_;
        case kStatus: return status_;
        default: return 0;
    }
}

void Ds3231::writeRegister(std::uint8_t reg, std::uint8_t value) {
    changed_ = true;
    if (reg > kYear) {
        if (reg == kControl) control_ = value;
        // The oscillator-stopped flag can only be cleared by software.
        if (reg == kStatus) {
            status_ = static_cast<std::uint8_t>((value & 0x0F) | (status_ & value & kStatusOscillatorStopped));
        }
        return;
    }
    // Change one field of the running time; the others keep counting from now.
    const std::int64_t now = nowSeconds();
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    int dow = readRegister(kDayOfWeek);
    switch (reg) {
        case kSeconds: tm.tm_sec = fromBcd(value & 0x7F); break;
        case kMinutes: tm.tm_min = fromBcd(value & 0x7F); break;
        case kHours: tm.tm_hour = fromBcd(value & 0x3F); break;
        case kDayOfWeek: dow = (value & 0x07) == 0 ? 1 : (value & 0x07); break;
        case kDate: tm.tm_mday = fromBcd(value & 0x3F); break;
        case kMonth:
            tm.tm_mon = fromBcd(value & 0x1F) - 1;
            tm.tm_year = (tm.tm_year % 100) + ((value & kMonthCentury) != 0 ? 100 : 0);
            break;
        case kYear: tm.tm_year = (tm.tm_year >= 100 ? 100 : 0) + fromBcd(value); break;
        default: break;
    }
    // Writing the seconds restarts the chip's second; other fields keep its phase.
    const std::uint64_t nowNs = clockNs();
    phaseNs_ = reg == kSeconds ? 0 : (nowNs - baseNs_ + phaseNs_) % kNsPerSecond;
    baseSeconds_ = static_cast<std::int64_t>(timegm(&tm));
    baseNs_ = nowNs;
    dowBase_ = dow;
}

void Ds3231::notifyOutput() {
    OutputChanged cb;
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        cb = outputChanged_;
        running = outputRunning(status_);
    }
    if (cb) cb(running);
}

void Ds3231::setNack(bool nack) {
    std::lock_guard<std::mutex> guard(lock_);
    nack_ = nack;
}

void Ds3231::stopOscillator() {
    std::lock_guard<std::mutex> guard(lock_);
    status_ |= kStatusOscillatorStopped;
    changed_ = true;
}

bool Ds3231::output32kHz() {
    std::lock_guard<std::mutex> guard(lock_);
    return outputRunning(status_);
}

}  // namespace hw
