#pragma once
// A DS3231-type clock chip on I2C (registers in hw/regs/ds3231.h): BCD time registers, and a
// status with the oscillator-stopped flag and the 32 kHz output enable. It keeps time as the host's
// calendar time plus a persisted offset; the host clock is never set.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hw/regs/ds3231.h"

namespace hw {

class I2cSlave {
public:
    virtual ~I2cSlave() = default;
    // The address byte after a START; true when the device acknowledges.
    virtual bool select(std::uint8_t addressByte) = 0;
    virtual bool write(std::uint8_t value) = 0;
    virtual std::uint8_t read() = 0;
};

// What rtc.toml keeps of the chip. A file that does not parse, or holds a value the chip cannot
// (a time outside 1900..2099 once the offset is added to the host's time, a register outside a
// byte, a weekday offset outside 0..6), is no saved clock: the chip starts from the host's time.
struct SavedClock {
    std::int64_t offsetSeconds = 0;
    std::uint8_t status = 0;
    std::uint8_t control = 0x1C;
    int weekdayOffset = 0;
};
std::optional<SavedClock> parseSavedClock(const std::string& text, std::int64_t hostSeconds);
std::optional<SavedClock> loadSavedClock(const std::string& path, std::int64_t hostSeconds);

class Ds3231 : public I2cSlave {
public:
    using OutputChanged = std::function<void(bool running)>;

    // statePath: the persisted clock (rtc.toml). hostSeconds, hostNanoseconds: host calendar time
    // now; the chip's seconds turn over when the host's do.
    Ds3231(std::string statePath, std::int64_t hostSeconds, bool batteryRemoved, std::uint32_t hostNanoseconds = 0);
    void setOutputChanged(OutputChanged callback);
    void save();
    // Saves only when the registers were written (or the oscillator stopped) since the last save.
    void saveIfChanged();

    bool select(std::uint8_t addressByte) override;
    bool write(std::uint8_t value) override;
    std::uint8_t read() override;

    void setNack(bool nack);
    void stopOscillator();  // a brief stop: the flag is set, the oscillator runs on
    bool output32kHz();

private:
    std::uint64_t clockNs() const;    // the kernel clock, never going back (it stops at shutdown)
    std::int64_t nowSeconds() const;  // chip time, seconds since 1970
    std::uint8_t readRegister(std::uint8_t reg);
    void writeRegister(std::uint8_t reg, std::uint8_t value);
    void notifyOutput();

    std::mutex lock_;
    std::string statePath_;
    std::int64_t baseSeconds_ = 0;  // chip time at baseNs_
    std::uint64_t baseNs_ = 0;      // kernel clock then
    std::uint64_t phaseNs_ = 0;     // how far into its second baseSeconds_ was at baseNs_
    std::int64_t hostAtOpen_ = 0;   // host calendar time when the chip was built
    std::uint64_t nsAtOpen_ = 0;
    std::uint64_t hostPhaseAtOpen_ = 0;  // nanoseconds into hostAtOpen_'s second
    mutable std::uint64_t lastNs_ = 0;
    int dowBase_ = 1;  // day-of-week register at baseSeconds_ (1..7)
    std::uint8_t status_ = 0;
    std::uint8_t control_ = regs::ds3231::kControlAtReset;
    std::uint8_t pointer_ = 0;
    bool pointerNext_ = false;
    bool nack_ = false;
    bool changed_ = false;  // written since the last save
    OutputChanged outputChanged_;
};

}  // namespace hw
