/*
 * Owns the shared per-module, per-point records for analogue, digital and frequency I/O, held in
 * one static object of fixed arrays. Accessors turn a module and point into a pointer straight
 * into those arrays, or null when either index is out of range, and callers then work on the
 * record directly. Because the storage never moves, a pointer stays valid across
 * qioDataAreasReset(), which overwrites the records in place through overloads picked by record
 * type.
 */
#include "io_spi/data_areas.h"

#include <array>

#include "io_spi/module_types.h"

namespace {

template <typename Record, u32 PointsPerModule>
struct Area {
    std::array<Record, QIO_MAX_MODULES * PointsPerModule> records;

    // Points of one module lie side by side: with 4 points per module, module 2 point 1 is record
    // 9. Checking p on its own matters, since p = 4 would otherwise land on point 0 of the next
    // module. The unsigned type turns a negative argument into a huge one, so it is refused too.
    Record* at(u32 m, u32 p) {
        if (m >= QIO_MAX_MODULES || p >= PointsPerModule) return nullptr;
        return &records[m * PointsPerModule + p];
    }
};

struct Areas {
    Area<QioAIMeasuredValueRecord, QIO_AI_POINTS> aiMeasured;
    Area<QioAIPointConfigRecord, QIO_AI_POINTS> aiConfig;
    Area<QioAICalDataRecord, QIO_AI_POINTS> aiCal;
    Area<QioAODataRecord, QIO_AO_POINTS> aoData;
    Area<QioAOConfigRecord, QIO_AO_POINTS> aoConfig;
    Area<QioAOCalDataRecord, QIO_AO_POINTS> aoCal;
    Area<QioDiDataRecord, QIO_DI_POINTS> diData;
    Area<QioWord, QIO_DI_POINTS> diDebounce;
    Area<QioDoPointConfigRecord, QIO_DO_POINTS> doConfig;
    Area<QioDoPointRuntimeRecord, QIO_DO_POINTS> doRuntime;
    Area<QioFIDataRecord, QIO_FI_POINTS> fiData;
    Area<QioFIConfigRecord, QIO_FI_POINTS> fiConfig;
    Area<QioWord, QIO_FI_POINTS> fiSecondary;
    Area<QioWord, 1> expected;
};

Areas g_areas;

constexpr u32 kAoStatusReset = 8;
constexpr u32 kFiStatusReset = 5;
constexpr u32 kCalTypeReset = 1;
constexpr u32 kFilterTimeResetUs = 1000;
constexpr f32 kAiRangeHighReset = 10.0f;
constexpr f32 kLeadResistanceReset = 5.0f;
constexpr f32 kAoRangeHighReset = 1.0f;

void reset(QioAIMeasuredValueRecord& r) {
    r.value = 0.0f;
    r.secondValue = 0.0f;
    r.status = QIO_AI_INITIALISING;
    r.secondStatus = QIO_AI2_INITIALISING;
    r.userCalibrated = 0;
}

void reset(QioAIPointConfigRecord& r) {
    r.inputType = QIO_AI_OFF;
    r.breakResponse = QIO_AI_BREAK_NONE;
    r.filterTimeUs = kFilterTimeResetUs;
    // Goes back to 1, not 0, as it does in the digital output and frequency configuration records.
    r.changeCounter = 1;
    r.rangeLow = 0.0f;
    r.rangeHigh = kAiRangeHighReset;
    r.leadResistance = kLeadResistanceReset;
    r.passedThrough = 0;
    r.internalColdJunction = 0;
}

// The process word is not part of the reset: it belongs to the module, not to the point.
void reset(QioAICalDataRecord& r) {
    r.range = 0;
    r.calType = kCalTypeReset;
    r.request = 0;
    r.actualValue = 0.0f;
}

void reset(QioAODataRecord& r) {
    r.demand = 0.0f;
    r.status = kAoStatusReset;
    r.userCalibrated = 0;
}

void reset(QioAOConfigRecord& r) {
    r.outputType = QIO_AO_NONE;
    r.rangeLow = 0.0f;
    r.rangeHigh = kAoRangeHighReset;
}

void reset(QioAOCalDataRecord& r) {
    r.range = 0;
    r.calType = kCalTypeReset;
    r.request = 0;
    r.outputValue = 0.0f;
    r.measuredCurrent = 0.0f;
}

void reset(QioDiDataRecord& r) {
    r.edgeCount = 0;
    r.state = 0;
    r.changeLatch = 0;
    r.status = QIO_DI_RESET;
}

void reset(QioDoPointConfigRecord& r) {
    r.mode = QIO_DO_ON_OFF;
    r.oneShotInvert = 0;
    r.pulseTrainInvert = 0;
    r.pulseTrainPeriodUs = 0;
    r.tpoMinimumPulseUs = 0;
    r.vpBacklashUs = 0;
    r.vpInertiaUs = 0;
    r.vpMinimumOnUs = 0;
    r.changeCounter = 1;
}

void reset(QioDoPointRuntimeRecord& r) {
    // The demands, triggers and counts set here return to zero along with the status, so a demand
    // from before the reset is not carried over.
    r.onOffDemand = 0;
    r.oneShotReset = 0;
    r.oneShotPulse = 0;
    r.pulseTrainReset = 0;
    r.pulseTrainCount = 0;
    r.tpoDemand = 0.0f;
    r.vpDemand = 0.0f;
    r.status = QIO_DO_NOT_RUNNING;
}

void reset(QioFIDataRecord& r) {
    r.pulseTotal = 0;
    r.frequency = 0.0f;
    r.edgeTime = 0;
    r.pulseRecord = 0;
    r.status = kFiStatusReset;
}

void reset(QioFIConfigRecord& r) {
    r.inputType = 0;
    r.threshold = 0.0f;
    r.sensorSupplyMv = 0.0f;
    r.stored = 0.0f;
    r.debounceUs = 0;
    r.filterUs = 0;
    r.sensorBreakEnable = 0;
    r.shortCircuitEnable = 0;
    r.changeCounter = 1;
}

// Lets the plain-word areas go through resetArea() like the structured ones.
void reset(QioWord& w) { w = 0; }

template <typename A>
void resetArea(A& area) {
    // The overload is chosen from the record type and must be declared above this template; a new
    // record type without one does not compile.
    for (auto& record : area.records) reset(record);
}

}  // namespace

QioAIMeasuredValueRecord* qioQ5100AIMeasuredValueData(u32 m, u32 p) { return g_areas.aiMeasured.at(m, p); }
QioAIPointConfigRecord* qioQ5100AIPointConfig(u32 m, u32 p) { return g_areas.aiConfig.at(m, p); }
QioAICalDataRecord* qioQ5100AICalData(u32 m, u32 p) { return g_areas.aiCal.at(m, p); }
QioAODataRecord* qioQ5100AOData(u32 m, u32 p) { return g_areas.aoData.at(m, p); }
QioAOConfigRecord* qioQ5100AOConfig(u32 m, u32 p) { return g_areas.aoConfig.at(m, p); }
QioAOCalDataRecord* qioQ5100AOCalData(u32 m, u32 p) { return g_areas.aoCal.at(m, p); }
QioDiDataRecord* qioQ5100DiData(u32 m, u32 p) { return g_areas.diData.at(m, p); }
QioWord* qioQ5100DiDebounceuS(u32 m, u32 p) { return g_areas.diDebounce.at(m, p); }
QioDoPointConfigRecord* qioQ5100DoPointConfig(u32 m, u32 p) { return g_areas.doConfig.at(m, p); }
QioDoPointRuntimeRecord* qioQ5100DoPointRuntime(u32 m, u32 p) { return g_areas.doRuntime.at(m, p); }
QioFIDataRecord* qioQ5100FIData(u32 m, u32 p) { return g_areas.fiData.at(m, p); }
QioFIConfigRecord* qioQ5100FIConfig(u32 m, u32 p) { return g_areas.fiConfig.at(m, p); }
QioWord* qioQ5100FISecondaryUpdate(u32 m, u32 p) { return g_areas.fiSecondary.at(m, p); }
// The area has one entry per module, so the point is fixed at 0 and only m can make the result
// null.
QioWord* qioQ5100ExpectedModules(u32 m) { return g_areas.expected.at(m, 0); }

void qioDataAreasReset() {
    // Areas are named one by one, so one added to the struct is reset only if it is listed here;
    // expected is left out and keeps its words.
    resetArea(g_areas.aiMeasured);
    resetArea(g_areas.aiConfig);
    resetArea(g_areas.aiCal);
    resetArea(g_areas.aoData);
    resetArea(g_areas.aoConfig);
    resetArea(g_areas.aoCal);
    resetArea(g_areas.diData);
    resetArea(g_areas.diDebounce);
    resetArea(g_areas.doConfig);
    resetArea(g_areas.doRuntime);
    resetArea(g_areas.fiData);
    resetArea(g_areas.fiConfig);
    resetArea(g_areas.fiSecondary);
}
