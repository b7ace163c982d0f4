#pragma once
// What is wired to an analogue input module's terminals, as board.toml names it, and how the
// module's front end turns it into filter-chip counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hw/sensors.h"

namespace hw {

struct AnalogueSignal {
    enum class Kind { None, Millivolts, Volts, Milliamps, Ohms, Rtd, Thermocouple, Pot, Open };
    Kind kind = Kind::None;
    double value = 0.0;  // mV, V, mA, ohm, degrees Celsius or percent
    sensors::Rtd rtd = sensors::Rtd::Pt100;
    sensors::Thermocouple thermocouple = sensors::Thermocouple::K;
};

// "mV 4.25", "V 2.5", "mA 12", "ohm 138.5", "pt100 100", "tc K 500", "pot 40" or "open"; nullopt
// for anything else (with the reason in *why).
std::optional<AnalogueSignal> parseAnalogueSignal(std::string_view text, std::string* why);

namespace analogue {

// The front end's constants: the counts of a zero input, the resistance excitation and its series
// resistor, the potentiometer supply.
inline constexpr std::int32_t kZeroCount = 0x80000;
inline constexpr std::int32_t kFullCount = 0xFFFFF;
inline constexpr double kExcitationMv = 2500.0;
inline constexpr double kSeriesOhm = 8200.0;
inline constexpr double kPotSupplyMv = 1000.0;
inline constexpr double kShuntOhm = 5.0;

// Counts per millivolt of a modulator gain code.
double countsPerMillivolt(std::uint8_t gain);

struct Reading {
    std::uint32_t count = 0;
    bool saturated = false;
};

// One conversion of a modulator channel: the signal on its terminals, the multiplexer input, the
// misc and gain codes of the setting, the terminal temperature and the total lead resistance.
// channel 0's input 3 without a resistance on the point reads the terminal thermometer.
Reading convert(const AnalogueSignal& signal, int channel, std::uint8_t mux, std::uint8_t misc, std::uint8_t gain,
                double terminalC, double leadOhm);

// The three-channel milliamp module's inputs: its input resistance, its zero-current offset between
// the two inputs of a point, and a reading of either side (input 1 carries the current, input 0 is
// the reference).
inline constexpr double kMilliampInputOhm = 70.0;
inline constexpr std::int32_t kMilliampZeroOffset = 1200;
inline constexpr std::uint8_t kMilliampGain = 2;
Reading milliampInput(const AnalogueSignal& signal, int input);

// The zirconia module's junction thermometer: measured against this fixed resistor, input 2 across
// the thermometer and input 3 across both.
inline constexpr double kZirconiaReferenceOhm = 112.13;
Reading zirconiaJunction(double terminalC, int input);

// A sealed calibration word holding the sum of 200 readings of perReading counts.
std::uint32_t calibrationWord(double perReading);

// The factory calibration word (check nibble included) of a range's reference point: voltage
// ranges in mV, resistance ranges in ohm, at the gain the range is measured with.
std::uint32_t factoryWord(bool resistance, double reference, std::uint8_t gain);

}  // namespace analogue
}  // namespace hw
