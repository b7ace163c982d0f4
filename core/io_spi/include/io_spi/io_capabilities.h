#pragma once
// What each module type can do, and what a module will really use for a requested time: the
// capability and quantisation answers of the I/O function interface. Pure functions of their
// arguments; a type, point, sub-type or range they do not know answers 0 or 0.0.
#include "io_spi/module_types.h"

// ---- Analogue inputs (aiType: QioAIInputType) ----
// One calibration range: its kind (QioCalRangeType), limits, nominal points and how many are used.
struct QioAICalRange {
    u32 type;
    f32 low, high, nominal1, nominal2;
    u8 points;
};
// The eight-channel modules' calibration ranges 0..5 (ranges 6..9 are the module's own).
inline constexpr u32 kAi8CalRanges = 6;
extern const QioAICalRange ai8CalRangeTable[kAi8CalRanges];

u8 qioQ5100AIIsTypeSupported(const QioSystem* system, u32 type, u8 p, u32 aiType);
u8 qioQ5100AIIsCJSupported(const QioSystem* system, u32 type, u8 p);
f32 qioQ5100AIGetHighestMeasureableValue(const QioSystem* system, u32 type, u8 p, u32 aiType);
f32 qioQ5100AIGetLowestMeasureableValue(const QioSystem* system, u32 type, u8 p, u32 aiType);
f32 qioQ5100AIGetInputImpedence(const QioSystem* system, u32 type, u8 p, u32 aiType, f32 low, f32 high);
u32 qioQ5100AIGetMaxFilterTimeuS(const QioSystem* system, u32 type);
u8 qioQ5100AIIsBreakResponseSupported(const QioSystem* system, u32 type, u8 p, u32 aiType, u32 response, f32 low,
                                      f32 high);
u8 qioQ5100AIIsAdaptiveFilterSupported(const QioSystem* system, u32 type);
u8 qioQ5100AIUserShuntResistorSupported(const QioSystem* system, u32 type);
u8 qioQ5100AICalIsVREFCalRequired(const QioSystem* system, u32 type);
u8 qioQ5100AICalIsCalibrationTypeSupported(const QioSystem* system, u32 type, u8 p);
u8 qioQ5100AICalIsCustomCalibrationPointSupported(const QioSystem* system, u32 type, u8 p);
u8 qioQ5100AICalGetNumberOfCalibrationRanges(const QioSystem* system, u32 type, u8 p);
u8 qioQ5100AICalGetNumberOfCalibrationPoints(const QioSystem* system, u32 type, u8 p, u32 calType, u8 range);
u32 qioQ5100AICalGetRangeType(const QioSystem* system, u32 type, u8 p, u32 calType, u8 range);
f32 qioQ5100AICalGetRangeLowLimit(const QioSystem* system, u32 type, u8 p, u32 calType, u8 range);
f32 qioQ5100AICalGetRangeHighLimit(const QioSystem* system, u32 type, u8 p, u32 calType, u8 range);
f32 qioQ5100AICalGetNominalCalibrationPoint(const QioSystem* system, u32 type, u8 p, u32 calType, u8 range, u8 second);

// ---- Analogue outputs (only AO2 answers) ----
u8 qioQ5100AOIsTypeSupported(const QioSystem* system, u32 type, u8 p, u32 aoType);
f32 qioQ5100AOGetMinimumOutput(const QioSystem* system, u32 type, u8 p, u32 aoType);
f32 qioQ5100AOGetMaximumOutput(const QioSystem* system, u32 type, u8 p, u32 aoType);
u8 qioQ5100AOCalIsCalibrationTypeSupported(const QioSystem* system, u32 type, u8 p, u32 x, u32 calType);
u8 qioQ5100AOCalGetNumberOfCalibrationRanges(const QioSystem* system, u32 type);
u8 qioQ5100AOCalGetNumberOfCalibrationPoints(const QioSystem* system, u32 type);
u8 qioQ5100AOCalIsCustomCalibrationPointSupported(const QioSystem* system, u32 type);
u32 qioQ5100AOCalGetRangeType(const QioSystem* system, u32 type, u8 p, u32 x, u32 calType, u8 range);
f32 qioQ5100AOCalGetRangeLowLimit(const QioSystem* system, u32 type, u8 p, u32 x, u32 calType, u8 range);
f32 qioQ5100AOCalGetRangeHighLimit(const QioSystem* system, u32 type, u8 p, u32 x, u32 calType, u8 range);
f32 qioQ5100AOCalGetNominalCalibrationPoint(const QioSystem* system, u32 type, u8 p, u32 x, u32 calType, u8 range,
                                            u8 second);

// ---- Digital inputs and outputs (times in microseconds) ----
u8 qioQ5100DIIsPulseCountingSupported(const QioSystem* system, u32 type);
u8 qioQ5100DIIsDebounceSupported(const QioSystem* system, u32 type);
u32 qioQ5100DIGetActualDebounceTimeuS(const QioSystem* system, u32 type, u8 p, u32 us, u8 cycle);
u8 qioQ5100DOIsModeSupported(const QioSystem* system, u32 type, u8 p, u32 mode);
u32 qioQ5100DOPTGetActualPerioduS(const QioSystem* system, u32 type, u8 p, u32 x, u32 us);
u32 qioQ5100DOTPOGetActualMinimumPulseTimeuS(const QioSystem* system, u32 type, u8 p, u8 cycle, u32 us);
u32 qioQ5100DOVPGetActualMinimumPulseTimeuS(const QioSystem* system, u32 type, u8 p, u8 cycle, u32 us);
u32 qioQ5100DOTPOGetActualCycleTimeuS(const QioSystem* system, u32 type, u8 p, u32 us);
u8 qioQ5100DOTPOIsCycleTimeConfigurable(const QioSystem* system, u32 type);
u8 qioQ5100DOVPIsPropertySupported(const QioSystem* system, u32 type, u8 p, u32 property);
u8 qioQ5100DOVPGetAssociatedPointOnModule(const QioSystem* system, u32 type, u8 p);

// ---- Frequency inputs (only FI2 answers) ----
u8 qioQ5100FIIsTypeSupported(const QioSystem* system, u32 type, u8 p, u32 fiType);
u8 qioQ5100FIIsDebounceSupported(const QioSystem* system, u32 type, u8 p, u32 fiType);
u8 qioQ5100FIIsThresholdSupported(const QioSystem* system, u32 type, u8 p, u32 fiType);
u8 qioQ5100FIIsSensorBreakDetectSupported(const QioSystem* system, u32 type, u8 p, u32 fiType);
u8 qioQ5100FIIsShortCircuitDetectSupported(const QioSystem* system, u32 type, u8 p, u32 fiType);
u8 qioQ5100FIIsPowerSupplySupported(const QioSystem* system, u32 type);
f32 qioQ5100FIGetMaximumSupportedFrequency(const QioSystem* system, u32 type);
f32 qioQ5100FIGetMinimumSupportedFrequency(const QioSystem* system, u32 type, u8 p, u32 fiType);
f32 qioQ5100FIGetActualThreshold(const QioSystem* system, u32 type, u8 p, u32 fiType, u32 x, f32 threshold);
u32 qioQ5100FIGetMaxFilterTimeuS(const QioSystem* system, u32 type);
u8 qioQ5100FIIsBurdenConfigurable(const QioSystem* system, u32 type);
f32 qioQ5100FIGetBurdenResistance(const QioSystem* system, u32 type);
u32 qioQ5100FIGetSlowestUpdateuS(const QioSystem* system, u32 type);
// The supply the module gives for the requested millivolts, and the debounce time it applies for
// the requested microseconds (pulse inputs of kinds 2 and 3 only).
f32 qioQ5100FIGetActualSupplyMillivolts(const QioSystem* system, u32 type, f32 millivolts);
u32 qioQ5100FIGetActualDebounceTimeuS(const QioSystem* system, u32 type, u8 p, u32 fiType, u32 microseconds);
