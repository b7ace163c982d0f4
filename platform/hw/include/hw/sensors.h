#pragma once
// The sensors' published reference equations: thermocouple voltages (NIST ITS-90 polynomials)
// and resistance thermometers (Callendar-Van Dusen, DIN 43760). The simulated analogue modules
// produce their signals from them, and the linearisation tables are checked against them.
#include <optional>
#include <string_view>

namespace hw::sensors {

enum class Thermocouple { B, E, J, K, N, R, S, T };
enum class Rtd { Pt100, Pt1000, Jpt100, Ni100, Ni120 };

// Thermoelectric voltage in mV at t degrees Celsius (reference junction at 0 C); nullopt outside
// the curve's published range.
std::optional<double> thermocoupleMillivolts(Thermocouple type, double t);
// Resistance in ohm at t degrees Celsius; nullopt outside the published range.
std::optional<double> rtdOhms(Rtd type, double t);

// The lowest and highest temperature of each published curve.
double thermocoupleLow(Thermocouple type);
double thermocoupleHigh(Thermocouple type);
double rtdLow(Rtd type);
double rtdHigh(Rtd type);

// By name ("K", "pt100" ...), as board.toml writes them.
std::optional<Thermocouple> thermocoupleByName(std::string_view name);
std::optional<Rtd> rtdByName(std::string_view name);

}  // namespace hw::sensors
