#pragma once
// The shared-data and calibration functions of the I/O function interface: what the channel
// blocks and the instrument write for the drivers and read back. A slot or point outside the
// areas does nothing and answers 0 (a null pointer for the pointer getters). Ranges, modes and
// types are stored as given: each driver checks them against its own tables.
//
// Configuration setters compare first and store only a change (under the preemption lock, with
// the area's change counter counted up), so a block that sets its configuration on every
// initialise does not restart its channel.
#include "io_spi/data_areas.h"
#include "io_spi/module_types.h"

// ---- Analogue inputs ----
QioAIMeasuredValueRecord* qioQ5100AIGetMeasuredValueDataPtr(const QioSystem* system, u8 m, u8 p);
struct QioAIMeasuredValue {
    f32 value = 0.0f;
    f32 secondValue = 0.0f;
    u32 status = 0;
    u32 secondStatus = 0;
    u32 userCalibrated = 0;
};
void qioQ5100AIGetMeasuredValueData(const QioSystem* system, u8 m, u8 p, QioAIMeasuredValue* out);
// Also resets the point's measured record, so no reader sees a value of the old configuration.
void qioQ5100AISetConfiguration(const QioSystem* system, u8 m, u8 p, u32 aiType, u32 breakResponse, u32 filterUs,
                                u32 word7, u32 cjFlag, f64 low, f64 high, f64 lead);
void qioQ5100AISecondarySetMeasuredValueData(const QioSystem* system, u8 m, u8 p, const QioAIMeasuredValue* in);

// ---- Analogue outputs ----
QioAODataRecord* qioQ5100AOGetDataPtr(const QioSystem* system, u8 m, u8 p);
u32 qioQ5100AOGetStatus(const QioSystem* system, u8 m, u8 p);
void qioQ5100AOSetDemand(const QioSystem* system, u8 m, u8 p, f32 demand);
void qioQ5100AOSetConfiguration(const QioSystem* system, u8 m, u8 p, u32 aoType, f64 low, f64 high);
void qioQ5100AOSecondarySetStatus(const QioSystem* system, u8 m, u8 p, u32 status);

// ---- Digital inputs ----
QioDiDataRecord* qioQ5100DIGetDataPtr(const QioSystem* system, u8 m, u8 p);
struct QioDIData {
    u32 edgeCount = 0;
    u32 state = 0;
    u32 changeLatch = 0;
    u32 status = 0;
};
// Copies the record and clears its edge count and change latch.
void qioQ5100DIGetData(const QioSystem* system, u8 m, u8 p, QioDIData* out);
void qioQ5100DISetDebounceTimeuS(const QioSystem* system, u8 m, u8 p, u32 us);
void qioQ5100DISecondarySetData(const QioSystem* system, u8 m, u8 p, const QioDIData* in);

// ---- Digital outputs ----
void qioQ5100DOSetMode(const QioSystem* system, u8 m, u8 p, u32 mode);
void qioQ5100DOOSSetInvert(const QioSystem* system, u8 m, u8 p, u32 invert);
void qioQ5100DOPTSetInvert(const QioSystem* system, u8 m, u8 p, u32 invert);
void qioQ5100DOPTSetPerioduS(const QioSystem* system, u8 m, u8 p, u32 us);
void qioQ5100DOTPOSetMinimumPulseTimeuS(const QioSystem* system, u8 m, u8 p, u32 us);
// Valve-positioning settings live in the even point of a raise/lower pair.
void qioQ5100DOVPSetBacklashuS(const QioSystem* system, u8 m, u8 p, u32 us);
void qioQ5100DOVPSetInertiauS(const QioSystem* system, u8 m, u8 p, u32 us);
void qioQ5100DOVPSetStaticTimeuS(const QioSystem* system, u8 m, u8 p, u32 us);
u32 qioQ5100DOGetStatus(const QioSystem* system, u8 m, u8 p);
void qioQ5100DOSecondarySetStatus(const QioSystem* system, u8 m, u8 p, u32 status);
void qioQ5100DOOOSetState(const QioSystem* system, u8 m, u8 p, u32 on);
void qioQ5100DOOSOutputPulse(const QioSystem* system, u8 m, u8 p, u32 value);
void qioQ5100DOOSReset(const QioSystem* system, u8 m, u8 p);
void qioQ5100DOPTSendPulses(const QioSystem* system, u8 m, u8 p, u32 count);
void qioQ5100DOPTReset(const QioSystem* system, u8 m, u8 p);
void qioQ5100DOTPOSetDemand(const QioSystem* system, u8 m, u8 p, f32 percent);
void qioQ5100DOVPSetDemand(const QioSystem* system, u8 m, u8 p, f32 percent);

// ---- Frequency inputs ----
QioFIDataRecord* qioQ5100FIGetDataPtr(const QioSystem* system, u8 m, u8 p);
struct QioFIData {
    u32 pulseTotal = 0;
    f32 frequency = 0.0f;
    u32 edgeTime = 0;
    u32 pulseRecord = 0;
    u32 status = 0;
};
void qioQ5100FIGetData(const QioSystem* system, u8 m, u8 p, QioFIData* out);
void qioQ5100FISetConfiguration(const QioSystem* system, u8 m, u8 p, u32 fiType, u32 debounceUs, u32 filterUs,
                                u32 breakDetect, u32 shortDetect, f32 threshold, f32 supplyMv, f32 word3);
void qioQ5100FISecondarySetData(const QioSystem* system, u8 m, u8 p, const QioFIData* in);

// ---- Calibration requests (the request word tells the driver what to do next) ----
void qioQ5100AICalPointCalibrationStart(const QioSystem* system, u8 m, u8 p, u32 calType);
void qioQ5100AICalSetCalibrationRange(const QioSystem* system, u8 m, u8 p, u32 calType, u8 range);
void qioQ5100AICalRestartMeasurement(const QioSystem* system, u8 m, u8 p);
void qioQ5100AICalSetActualCalibrationPoint(const QioSystem* system, u8 m, u8 p, u32 calType, u8 range, u32 x,
                                            f32 value);
void qioQ5100AICalPointCalibrationComplete(const QioSystem* system, u8 m, u8 p);
// Only while a request is pending.
void qioQ5100AICalPointCalibrationAbort(const QioSystem* system, u8 m, u8 p);
// Refused while the driver is still restoring (request 10).
void qioQ5100AICalSetDefaultCalibration(const QioSystem* system, u8 m, u8 p);
void qioQ5100AICalSetProcessWord(const QioSystem* system, u8 m, u16 word);
// 0 measuring, 1 measured, 2 anything else.
u8 qioQ5100AICalGetCalState(const QioSystem* system, u8 m, u8 p);
u8 qioQ5100AICalIsPointRangeCalibrated(const QioSystem* system, u8 m, u8 p, u32 calType, u8 range);
void qioQ5100AICalSetVREFValue(const QioSystem* system, u8 m, u8 p, f32 value);
void qioQ5100AOCalPointCalibrationStart(const QioSystem* system, u8 m, u8 p, u32 calType);
void qioQ5100AOCalSetCalibrationRange(const QioSystem* system, u8 m, u8 p, u32 calType, u8 range);
void qioQ5100AOCalSetActualCalibrationPoint(const QioSystem* system, u8 m, u8 p, u32 calType, u8 range, u32 x,
                                            f32 value);
void qioQ5100AOCalSetOutput(const QioSystem* system, u8 m, u8 p, f32 value);
void qioQ5100AOCalSetCurrentOutputMeasurement(const QioSystem* system, u8 m, u8 p, f32 value);
void qioQ5100AOCalPointCalibrationComplete(const QioSystem* system, u8 m, u8 p);
void qioQ5100AOCalPointCalibrationAbort(const QioSystem* system, u8 m, u8 p);
// Refused while the driver is still restoring (request 9).
void qioQ5100AOCalDefaultCalibration(const QioSystem* system, u8 m, u8 p, u32 calType);
// Kept for the interface's table; no effect on this controller.
void qioQ5100DOTPOSetCycleTimeuS(const QioSystem* system, u8 m, u8 p, u32 us);
void qioQ5100ModuleSetSafe(const QioSystem* system, u8 m);
