#pragma once
// The shared data areas through which the channel blocks and the module drivers exchange values:
// one record per point, per module slot 8 AI, 2 AO, 16 DI, 16 DO and 2 FI records. The areas are
// held for all 16 slots whatever the backplane size, and every accessor checks the slot and the
// point: out of range it answers null, so no caller can reach past an area.
//
// The drivers touch the areas only inside the I/O task's buffer exchange (task preemption locked);
// other callers lock task preemption around any access of more than one word. Each word is an atomic
// so the unlocked single-word accesses are well defined.
#include <atomic>

#include "base/types.h"

// Codes used inside the areas.
enum QioAIInputType : u32 {
    QIO_AI_OFF = 0,
    QIO_AI_MILLIVOLTS = 1,
    QIO_AI_MILLIAMPS = 2,
    QIO_AI_OHMS_2WIRE = 3,
    QIO_AI_OHMS_3WIRE = 4,
    QIO_AI_OHMS_4WIRE = 5,
    QIO_AI_POTENTIOMETER = 7,
};
enum QioAIBreakResponse : u32 { QIO_AI_BREAK_NONE = 0, QIO_AI_BREAK_HIGH = 1, QIO_AI_BREAK_LOW = 2 };
enum QioAIStatus : u32 {
    QIO_AI_GOOD = 0,
    QIO_AI_OVER_RANGE = 1,
    QIO_AI_UNDER_RANGE = 2,
    QIO_AI_INITIALISING = 3,
    QIO_AI_CONFIG_NOT_SUPPORTED = 4,
    QIO_AI_NO_READING = 5,
    QIO_AI_NOT_CALIBRATED = 6,
    QIO_AI_CALIBRATING = 7,
    QIO_AI_NO_DATA = 8,
    QIO_AI_SENSOR_BREAK = 9,
};
enum QioAISecondStatus : u32 {
    QIO_AI2_GOOD = 0,
    QIO_AI2_NOT_APPLICABLE = 1,
    QIO_AI2_MEASUREMENT_FAILED = 2,
    QIO_AI2_SATURATED_OR_FAULTED = 3,
    QIO_AI2_NOT_CALIBRATED = 4,
    QIO_AI2_CALIBRATING = 5,
    QIO_AI2_LEAD_FROM_CONFIG = 6,
    QIO_AI2_LEAD_ESTIMATED = 7,
    QIO_AI2_INITIALISING = 8,
};
enum QioAOOutputType : u32 { QIO_AO_NONE = 0, QIO_AO_VOLTAGE = 1, QIO_AO_CURRENT = 2 };
enum QioDOMode : u32 {
    QIO_DO_ON_OFF = 0,
    QIO_DO_ONE_SHOT = 1,
    QIO_DO_PULSE_TRAIN = 2,
    QIO_DO_TPO = 3,
    QIO_DO_VP_RAISE = 4,
    QIO_DO_VP_LOWER = 5,
};
enum QioDIStatus : u32 { QIO_DI_GOOD = 0, QIO_DI_FAILED = 1, QIO_DI_DEBOUNCE_RANGE = 2, QIO_DI_RESET = 3 };
enum QioDOStatus : u32 {
    QIO_DO_GOOD = 0,
    QIO_DO_MODULE_FAILED = 1,
    QIO_DO_CONFIG_REJECTED = 2,
    QIO_DO_NOT_RUNNING = 3,
    QIO_DO_UNHEALTHY = 4,
};
enum QioCalRangeType : u32 { QIO_CAL_MILLIVOLTS = 0, QIO_CAL_MILLIAMPS = 1, QIO_CAL_OHMS = 2 };
// Calibration requests as the calibration functions write them; drivers answer in the same word.
enum QioAiCalibrationRequest : u32 {
    QIO_AI_CAL_IDLE = 0,  // written by the driver, as are 4, 6 and 10
    QIO_AI_CAL_ABORT = 1,
    QIO_AI_CAL_START = 2,
    QIO_AI_CAL_RANGE_SET = 3,
    QIO_AI_CAL_RANGE_ACTIVE = 4,
    QIO_AI_CAL_RESTART = 5,
    QIO_AI_CAL_MEASURED = 6,
    QIO_AI_CAL_ACTUAL_SET = 7,
    QIO_AI_CAL_COMPLETE = 8,
    QIO_AI_CAL_RESTORE_DEFAULTS = 9,
    QIO_AI_CAL_RESTORING = 10,
    QIO_AI_CAL_WRITE_PROCESS_WORD = 11,
};
enum QioAoCalibrationRequest : u32 {
    QIO_AO_CAL_ABORT = 1,
    QIO_AO_CAL_START = 2,
    QIO_AO_CAL_RANGE_SET = 3,
    QIO_AO_CAL_OUTPUT_SET = 5,
    QIO_AO_CAL_MEASURED_SET = 6,
    QIO_AO_CAL_COMPLETE = 7,
    QIO_AO_CAL_RESTORE_DEFAULTS = 8,
};

using QioWord = std::atomic<u32>;
using QioFloat = std::atomic<f32>;

struct QioAIMeasuredValueRecord {
    QioFloat value;
    QioFloat secondValue;  // cold-junction temperature or lead resistance
    QioWord status;
    QioWord secondStatus;
    QioWord userCalibrated;
};
struct QioAIPointConfigRecord {
    QioWord inputType;
    QioWord breakResponse;
    QioWord filterTimeUs;
    QioWord changeCounter;
    QioFloat rangeLow;
    QioFloat rangeHigh;
    QioFloat leadResistance;
    QioWord passedThrough;  // the channel passes 1; no driver reads it
    QioWord internalColdJunction;
};
struct QioAICalDataRecord {
    QioWord range;  // u8 range in a full word
    QioWord calType;
    QioWord request;
    QioFloat actualValue;
    QioWord processWord;  // u16, used in a module's first point record only
};
struct QioAODataRecord {
    QioFloat demand;
    QioWord status;
    QioWord userCalibrated;
};
struct QioAOConfigRecord {
    QioWord outputType;
    QioFloat rangeLow;
    QioFloat rangeHigh;
};
struct QioAOCalDataRecord {
    QioWord range;
    QioWord calType;
    QioWord request;
    QioFloat outputValue;
    QioFloat measuredCurrent;
};
struct QioDiDataRecord {
    QioWord edgeCount;
    QioWord state;
    QioWord changeLatch;
    QioWord status;
};
struct QioDoPointConfigRecord {
    QioWord mode;
    QioWord oneShotInvert;
    QioWord pulseTrainInvert;
    QioWord pulseTrainPeriodUs;
    QioWord tpoMinimumPulseUs;
    QioWord vpBacklashUs;  // the VP words live in the even point of a raise/lower pair
    QioWord vpInertiaUs;
    QioWord vpMinimumOnUs;
    QioWord changeCounter;
};
struct QioDoPointRuntimeRecord {
    QioWord onOffDemand;
    QioWord oneShotReset;
    QioWord oneShotPulse;
    QioWord pulseTrainReset;
    QioWord pulseTrainCount;
    QioFloat tpoDemand;
    QioFloat vpDemand;
    QioWord status;
};
struct QioFIDataRecord {
    QioWord pulseTotal;
    QioFloat frequency;
    QioWord edgeTime;
    QioWord pulseRecord;
    QioWord status;
};
struct QioFIConfigRecord {
    QioWord inputType;
    QioFloat threshold;
    QioFloat sensorSupplyMv;
    QioFloat stored;  // kept, never read by the drivers
    QioWord debounceUs;
    QioWord filterUs;
    QioWord sensorBreakEnable;
    QioWord shortCircuitEnable;
    QioWord changeCounter;
};

// The record of point p of module slot m, or null when m or p is out of range.
QioAIMeasuredValueRecord* qioQ5100AIMeasuredValueData(u32 m, u32 p);
QioAIPointConfigRecord* qioQ5100AIPointConfig(u32 m, u32 p);
QioAICalDataRecord* qioQ5100AICalData(u32 m, u32 p);
QioAODataRecord* qioQ5100AOData(u32 m, u32 p);
QioAOConfigRecord* qioQ5100AOConfig(u32 m, u32 p);
QioAOCalDataRecord* qioQ5100AOCalData(u32 m, u32 p);
QioDiDataRecord* qioQ5100DiData(u32 m, u32 p);
QioWord* qioQ5100DiDebounceuS(u32 m, u32 p);
QioDoPointConfigRecord* qioQ5100DoPointConfig(u32 m, u32 p);
QioDoPointRuntimeRecord* qioQ5100DoPointRuntime(u32 m, u32 p);
QioFIDataRecord* qioQ5100FIData(u32 m, u32 p);
QioFIConfigRecord* qioQ5100FIConfig(u32 m, u32 p);
QioWord* qioQ5100FISecondaryUpdate(u32 m, u32 p);
// The module type last expected in slot m (static, 0 at start), or null beyond slot 15.
QioWord* qioQ5100ExpectedModules(u32 m);

// Sets every point of every area to its reset values (the I/O system's start).
void qioDataAreasReset();
