// The shared-data and calibration functions of the I/O function interface.
#include "io_spi/io_data.h"

#include "io_spi/qio_module.h"
#include "tasks/preemption_lock.h"

namespace {

// A calibration record's request word is read back as well as written. These values are compared
// with what the word holds, while the QIO_AI_CAL_ and QIO_AO_CAL_ constants are what the functions
// below store in it.
constexpr u32 kAiCalRestoring = 10;
constexpr u32 kAoCalRestoring = 9;
constexpr u32 kAiCalMeasuring = 5;
constexpr u32 kAiCalMeasured = 6;
// The same number that resetMeasuredData in io_functions.cpp stores as the frequency input status,
// so both ways of resetting a point leave it in one state.
constexpr u32 kIoFiStatusReset = 5;

// Stores v into w when it differs; answers whether it did (the caller holds the lock).
template <typename Word, typename T>
bool store(Word& w, T v) {
    if (w.load() == v) return false;
    w = v;
    return true;
}

// Runs inside the caller's lock, so the values go back to zero together with the statuses that
// mark them as initialising, and in the same step as the configuration change that made them
// stale.
void resetMeasured(QioAIMeasuredValueRecord& r) {
    r.value = 0.0f;
    r.secondValue = 0.0f;
    r.status = QIO_AI_INITIALISING;
    r.secondStatus = QIO_AI2_INITIALISING;
    r.userCalibrated = 0;
}

// A digital output configuration word of record i (the change counter counted in record c).
void setDoConfigWord(QioWord QioDoPointConfigRecord::*word, u8 m, u8 wordPoint, u8 counterPoint, u32 value) {
    // The word and the counter may belong to different points. For point 3 of a valve pair the
    // word goes into record 2 while the change is counted in record 3; for the other settings both
    // are the same record.
    QioDoPointConfigRecord* target = qioQ5100DoPointConfig(m, wordPoint);
    QioDoPointConfigRecord* counted = qioQ5100DoPointConfig(m, counterPoint);
    // Both records must exist before anything is written, so a word is never stored without its
    // change being counted. An equal value returns here and leaves the counter alone, so a caller
    // may repeat its settings each cycle without signalling a change.
    if (target == nullptr || counted == nullptr || (target->*word).load() == value) return;
    PreemptionLock lock;
    // The new value goes in before the counter moves, under one lock, so whoever acts on the
    // counter finds the word already in place.
    target->*word = value;
    ++counted->changeCounter;
}

// Commands take no lock, since a single word is written, and no comparison is made: an equal value
// is stored again. There is no counter to mark a change, and a point without a record ignores the
// command.
void setDoRuntimeWord(QioWord QioDoPointRuntimeRecord::*word, u8 m, u8 p, u32 value) {
    if (QioDoPointRuntimeRecord* r = qioQ5100DoPointRuntime(m, p)) r->*word = value;
}

// Clears the lowest bit to find the first point of a pair: 2 stays 2 and 3 becomes 2.
u8 evenOf(u8 p) { return static_cast<u8>(p & ~1u); }

// For requests that carry no data. Requests with a parameter are written out in their own
// functions, because the parameter and the request must be stored under one lock.
void aiCalRequest(u8 m, u8 p, u32 request) {
    if (QioAICalDataRecord* r = qioQ5100AICalData(m, p)) {
        PreemptionLock lock;
        r->request = request;
    }
}

void aoCalRequest(u8 m, u8 p, u32 request) {
    if (QioAOCalDataRecord* r = qioQ5100AOCalData(m, p)) {
        PreemptionLock lock;
        r->request = request;
    }
}

// A calibration start or restore also makes the driver re-read the point's configuration.
void aiCalRequestWithConfig(u8 m, u8 p, u32 request, const u32* calType) {
    // Both records are looked up before the lock is taken, and if either is missing neither is
    // touched, so a request cannot be posted without the configuration re-read that goes with it.
    QioAICalDataRecord* cal = qioQ5100AICalData(m, p);
    QioAIPointConfigRecord* config = qioQ5100AIPointConfig(m, p);
    if (cal == nullptr || config == nullptr) return;
    PreemptionLock lock;
    // A null calType keeps the type already in the record; the restore of defaults uses this,
    // while a start always passes one.
    if (calType != nullptr) cal->calType = *calType;
    ++config->changeCounter;
    // The request is stored last, after the data it depends on. The other calibration functions
    // with a parameter keep the same order.
    cal->request = request;
}

}  // namespace

// ---- Analogue inputs ----

QioAIMeasuredValueRecord* qioQ5100AIGetMeasuredValueDataPtr(const QioSystem*, u8 m, u8 p) {
    // Hands out the shared record itself, not a copy. Reads through this pointer are outside the
    // lock, so a caller who needs value and status to match should use
    // qioQ5100AIGetMeasuredValueData.
    return qioQ5100AIMeasuredValueData(m, p);
}

void qioQ5100AIGetMeasuredValueData(const QioSystem*, u8 m, u8 p, QioAIMeasuredValue* out) {
    const QioAIMeasuredValueRecord* r = qioQ5100AIMeasuredValueData(m, p);
    // With no record or no destination nothing is written, so the caller's structure keeps its
    // former contents and should be initialised beforehand.
    if (r == nullptr || out == nullptr) return;
    // The five fields are copied under the lock that the writers in this file also take, so a
    // value is not paired with the status of another update.
    PreemptionLock lock;
    *out = {r->value, r->secondValue, r->status, r->secondStatus, r->userCalibrated};
}

void qioQ5100AISetConfiguration(const QioSystem*, u8 m, u8 p, u32 aiType, u32 breakResponse, u32 filterUs, u32 word7,
                                u32 cjFlag, f64 low, f64 high, f64 lead) {
    QioAIPointConfigRecord* c = qioQ5100AIPointConfig(m, p);
    QioAIMeasuredValueRecord* measured = qioQ5100AIMeasuredValueData(m, p);
    if (c == nullptr || measured == nullptr) return;
    // The limits are narrowed once, and the same f32 values are compared and stored. Compared as
    // f64, a limit such as 0.1 would differ from its own f32 copy, and an unchanged configuration
    // would look new on each call.
    const f32 lo = static_cast<f32>(low), hi = static_cast<f32>(high), ld = static_cast<f32>(lead);
    // All eight settings must match for the call to do nothing. This matters because going on
    // would also throw away the present measured value.
    if (c->inputType == aiType && c->breakResponse == breakResponse && c->filterTimeUs == filterUs &&
        c->passedThrough == word7 && c->internalColdJunction == cjFlag && c->rangeLow == lo && c->rangeHigh == hi &&
        c->leadResistance == ld) {
        return;
    }
    PreemptionLock lock;
    c->inputType = aiType;
    c->breakResponse = breakResponse;
    c->filterTimeUs = filterUs;
    c->passedThrough = word7;
    c->internalColdJunction = cjFlag;
    c->rangeLow = lo;
    c->rangeHigh = hi;
    c->leadResistance = ld;
    // Counted once for the whole set, after the last word is stored and before the lock is
    // released, so eight changed settings appear as one change.
    ++c->changeCounter;
    // A reading taken with the old type or range means nothing under the new one, so the point
    // shows initialising until it is measured again.
    resetMeasured(*measured);
}

// Overwrites the local reading with one supplied by the caller. The userCalibrated field is not
// copied and keeps its local value.
void qioQ5100AISecondarySetMeasuredValueData(const QioSystem*, u8 m, u8 p, const QioAIMeasuredValue* in) {
    QioAIMeasuredValueRecord* r = qioQ5100AIMeasuredValueData(m, p);
    if (r == nullptr || in == nullptr) return;
    PreemptionLock lock;
    r->value = in->value;
    r->secondValue = in->secondValue;
    r->status = in->status;
    r->secondStatus = in->secondStatus;
}

// ---- Analogue outputs ----

QioAODataRecord* qioQ5100AOGetDataPtr(const QioSystem*, u8 m, u8 p) { return qioQ5100AOData(m, p); }

u32 qioQ5100AOGetStatus(const QioSystem*, u8 m, u8 p) {
    const QioAODataRecord* r = qioQ5100AOData(m, p);
    // A missing record gives 0, which a caller cannot tell from a stored status of 0.
    return r != nullptr ? r->status.load() : 0;
}

// One word is written, so there is no lock; the latest demand replaces the one before it.
void qioQ5100AOSetDemand(const QioSystem*, u8 m, u8 p, f32 demand) {
    if (QioAODataRecord* r = qioQ5100AOData(m, p)) r->demand = demand;
}

void qioQ5100AOSetConfiguration(const QioSystem*, u8 m, u8 p, u32 aoType, f64 low, f64 high) {
    QioAOConfigRecord* c = qioQ5100AOConfig(m, p);
    if (c == nullptr) return;
    const f32 lo = static_cast<f32>(low), hi = static_cast<f32>(high);
    // Same narrowing and comparison as for the analogue inputs, but this record has no change
    // counter to step here, and neither the demand nor the status is reset.
    if (c->outputType == aoType && c->rangeLow == lo && c->rangeHigh == hi) return;
    PreemptionLock lock;
    c->outputType = aoType;
    c->rangeLow = lo;
    c->rangeHigh = hi;
}

void qioQ5100AOSecondarySetStatus(const QioSystem*, u8 m, u8 p, u32 status) {
    if (QioAODataRecord* r = qioQ5100AOData(m, p)) r->status = status;
}

// ---- Digital inputs ----

QioDiDataRecord* qioQ5100DIGetDataPtr(const QioSystem*, u8 m, u8 p) { return qioQ5100DiData(m, p); }

// Reading is destructive: the edge count and the change latch start again from zero. If 3 edges
// were counted, the first call returns 3 and the next returns just those that came after it, so
// two independent readers would split the count between them.
void qioQ5100DIGetData(const QioSystem*, u8 m, u8 p, QioDIData* out) {
    QioDiDataRecord* r = qioQ5100DiData(m, p);
    if (r == nullptr || out == nullptr) return;
    // Copy and clear share one lock. If it were released between them, an edge counted in the gap
    // would be wiped without having been reported.
    PreemptionLock lock;
    *out = {r->edgeCount, r->state, r->changeLatch, r->status};
    r->edgeCount = 0;
    r->changeLatch = 0;
}

void qioQ5100DISetDebounceTimeuS(const QioSystem*, u8 m, u8 p, u32 us) {
    QioWord* w = qioQ5100DiDebounceuS(m, p);
    // An unchanged time returns before the lock. No change counter is involved, as the debounce
    // time is a word of its own.
    if (w == nullptr || w->load() == us) return;
    PreemptionLock lock;
    *w = us;
}

// The count and the latch are replaced, not added to or merged, so the supplied data becomes the
// whole state of the point.
void qioQ5100DISecondarySetData(const QioSystem*, u8 m, u8 p, const QioDIData* in) {
    QioDiDataRecord* r = qioQ5100DiData(m, p);
    if (r == nullptr || in == nullptr) return;
    PreemptionLock lock;
    r->edgeCount = in->edgeCount;
    r->state = in->state;
    r->changeLatch = in->changeLatch;
    r->status = in->status;
}

// ---- Digital outputs ----

void qioQ5100DOSetMode(const QioSystem*, u8 m, u8 p, u32 mode) {
    // Here and in the four functions that follow, p is given twice because the word and its change
    // counter sit in the same point's record.
    setDoConfigWord(&QioDoPointConfigRecord::mode, m, p, p, mode);
}
void qioQ5100DOOSSetInvert(const QioSystem*, u8 m, u8 p, u32 invert) {
    setDoConfigWord(&QioDoPointConfigRecord::oneShotInvert, m, p, p, invert);
}
void qioQ5100DOPTSetInvert(const QioSystem*, u8 m, u8 p, u32 invert) {
    setDoConfigWord(&QioDoPointConfigRecord::pulseTrainInvert, m, p, p, invert);
}
void qioQ5100DOPTSetPerioduS(const QioSystem*, u8 m, u8 p, u32 us) {
    setDoConfigWord(&QioDoPointConfigRecord::pulseTrainPeriodUs, m, p, p, us);
}
void qioQ5100DOTPOSetMinimumPulseTimeuS(const QioSystem*, u8 m, u8 p, u32 us) {
    setDoConfigWord(&QioDoPointConfigRecord::tpoMinimumPulseUs, m, p, p, us);
}
void qioQ5100DOVPSetBacklashuS(const QioSystem*, u8 m, u8 p, u32 us) {
    // The three valve timing words are kept once per output pair, in the even point's record,
    // while the change is counted for the point that was named. A call for point 5 writes record 4
    // and steps the counter of record 5.
    setDoConfigWord(&QioDoPointConfigRecord::vpBacklashUs, m, evenOf(p), p, us);
}
void qioQ5100DOVPSetInertiauS(const QioSystem*, u8 m, u8 p, u32 us) {
    setDoConfigWord(&QioDoPointConfigRecord::vpInertiaUs, m, evenOf(p), p, us);
}
void qioQ5100DOVPSetStaticTimeuS(const QioSystem*, u8 m, u8 p, u32 us) {
    setDoConfigWord(&QioDoPointConfigRecord::vpMinimumOnUs, m, evenOf(p), p, us);
}

u32 qioQ5100DOGetStatus(const QioSystem*, u8 m, u8 p) {
    const QioDoPointRuntimeRecord* r = qioQ5100DoPointRuntime(m, p);
    // As for analogue outputs, a missing record reads as status 0.
    return r != nullptr ? r->status.load() : 0;
}
void qioQ5100DOSecondarySetStatus(const QioSystem*, u8 m, u8 p, u32 status) {
    setDoRuntimeWord(&QioDoPointRuntimeRecord::status, m, p, status);
}
void qioQ5100DOOOSetState(const QioSystem*, u8 m, u8 p, u32 on) {
    setDoRuntimeWord(&QioDoPointRuntimeRecord::onOffDemand, m, p, on);
}
void qioQ5100DOOSOutputPulse(const QioSystem*, u8 m, u8 p, u32 value) {
    setDoRuntimeWord(&QioDoPointRuntimeRecord::oneShotPulse, m, p, value);
}
void qioQ5100DOOSReset(const QioSystem*, u8 m, u8 p) {
    // The reset is posted as a flag of 1, not carried out here. resetMeasuredData puts the flag
    // back to 0 when the slot's driver is replaced.
    setDoRuntimeWord(&QioDoPointRuntimeRecord::oneShotReset, m, p, 1);
}
// The count is stored, not accumulated: 3 followed by 5 leaves 5 in the word, not 8.
void qioQ5100DOPTSendPulses(const QioSystem*, u8 m, u8 p, u32 count) {
    setDoRuntimeWord(&QioDoPointRuntimeRecord::pulseTrainCount, m, p, count);
}
void qioQ5100DOPTReset(const QioSystem*, u8 m, u8 p) {
    setDoRuntimeWord(&QioDoPointRuntimeRecord::pulseTrainReset, m, p, 1);
}
void qioQ5100DOTPOSetDemand(const QioSystem*, u8 m, u8 p, f32 percent) {
    if (QioDoPointRuntimeRecord* r = qioQ5100DoPointRuntime(m, p)) r->tpoDemand = percent;
}
void qioQ5100DOVPSetDemand(const QioSystem*, u8 m, u8 p, f32 percent) {
    // The demand belongs to the pair, like its timing words, so calls for points 2 and 3 write the
    // same word and the later one wins.
    if (QioDoPointRuntimeRecord* r = qioQ5100DoPointRuntime(m, evenOf(p))) r->vpDemand = percent;
}

// ---- Frequency inputs ----

QioFIDataRecord* qioQ5100FIGetDataPtr(const QioSystem*, u8 m, u8 p) { return qioQ5100FIData(m, p); }

// Unlike the digital input read, nothing is cleared: pulseTotal stays as it is, so a caller who
// wants the pulses since its last read must subtract the earlier total.
void qioQ5100FIGetData(const QioSystem*, u8 m, u8 p, QioFIData* out) {
    const QioFIDataRecord* r = qioQ5100FIData(m, p);
    if (r == nullptr || out == nullptr) return;
    PreemptionLock lock;
    *out = {r->pulseTotal, r->frequency, r->edgeTime, r->pulseRecord, r->status};
}

void qioQ5100FISetConfiguration(const QioSystem*, u8 m, u8 p, u32 fiType, u32 debounceUs, u32 filterUs, u32 breakDetect,
                                u32 shortDetect, f32 threshold, f32 supplyMv, f32 word3) {
    QioFIConfigRecord* c = qioQ5100FIConfig(m, p);
    QioFIDataRecord* data = qioQ5100FIData(m, p);
    if (c == nullptr || data == nullptr) return;
    // As with the analogue inputs, a repeated configuration must stop here, otherwise each call
    // would step the counter and could zero the running total.
    if (c->inputType == fiType && c->threshold == threshold && c->sensorSupplyMv == supplyMv && c->stored == word3 &&
        c->debounceUs == debounceUs && c->filterUs == filterUs && c->sensorBreakEnable == breakDetect &&
        c->shortCircuitEnable == shortDetect) {
        return;
    }
    PreemptionLock lock;
    c->inputType = fiType;
    c->threshold = threshold;
    c->sensorSupplyMv = supplyMv;
    c->stored = word3;
    c->debounceUs = debounceUs;
    c->filterUs = filterUs;
    c->sensorBreakEnable = breakDetect;
    c->shortCircuitEnable = shortDetect;
    ++c->changeCounter;
    // For an expected FI2 the data is left untouched, so its pulse total and status survive a
    // configuration change. For any other expected type the point goes back to its reset state at
    // once, under the same lock.
    if (qioQ5100ExpectedModules(m)->load() != QIO_MODULE_FI2) {
        data->pulseTotal = 0;
        data->frequency = 0.0f;
        data->edgeTime = 0;
        data->pulseRecord = 0;
        data->status = kIoFiStatusReset;
    }
}

// All three pointers must be valid before anything is stored, because the data and the flag that
// announces it belong together.
void qioQ5100FISecondarySetData(const QioSystem*, u8 m, u8 p, const QioFIData* in) {
    QioFIDataRecord* r = qioQ5100FIData(m, p);
    QioWord* updated = qioQ5100FISecondaryUpdate(m, p);
    if (r == nullptr || updated == nullptr || in == nullptr) return;
    PreemptionLock lock;
    r->pulseTotal = in->pulseTotal;
    r->frequency = in->frequency;
    r->edgeTime = in->edgeTime;
    r->pulseRecord = in->pulseRecord;
    // The update flag is raised after this last field, still under the lock, so a set flag means
    // the five fields are complete.
    r->status = in->status;
    *updated = 1;
}

// ---- Calibration ----

void qioQ5100AICalPointCalibrationStart(const QioSystem*, u8 m, u8 p, u32 calType) {
    // The type is passed by address so that it is stored ahead of the start request.
    aiCalRequestWithConfig(m, p, QIO_AI_CAL_START, &calType);
}

// The unnamed argument is ignored: the calibration type is the one stored at the start. The range
// is written before the request that tells of it.
void qioQ5100AICalSetCalibrationRange(const QioSystem*, u8 m, u8 p, u32, u8 range) {
    if (QioAICalDataRecord* r = qioQ5100AICalData(m, p)) {
        PreemptionLock lock;
        r->range = range;
        r->request = QIO_AI_CAL_RANGE_SET;
    }
}

void qioQ5100AICalRestartMeasurement(const QioSystem*, u8 m, u8 p) { aiCalRequest(m, p, QIO_AI_CAL_RESTART); }

// Of the arguments after the point, just the value is used; type, range and the third number are
// ignored.
void qioQ5100AICalSetActualCalibrationPoint(const QioSystem*, u8 m, u8 p, u32, u8, u32, f32 value) {
    if (QioAICalDataRecord* r = qioQ5100AICalData(m, p)) {
        PreemptionLock lock;
        r->actualValue = value;
        r->request = QIO_AI_CAL_ACTUAL_SET;
    }
}

void qioQ5100AICalPointCalibrationComplete(const QioSystem*, u8 m, u8 p) { aiCalRequest(m, p, QIO_AI_CAL_COMPLETE); }

void qioQ5100AICalPointCalibrationAbort(const QioSystem*, u8 m, u8 p) {
    const QioAICalDataRecord* r = qioQ5100AICalData(m, p);
    // A request word of 0 means nothing is in progress, so no abort is posted for an idle point.
    if (r != nullptr && r->request != 0) aiCalRequest(m, p, QIO_AI_CAL_ABORT);
}

void qioQ5100AICalSetDefaultCalibration(const QioSystem*, u8 m, u8 p) {
    const QioAICalDataRecord* r = qioQ5100AICalData(m, p);
    // While the word shows a restore in progress, another call is dropped. Otherwise it would
    // replace the running state with a new request and make the driver read the configuration
    // again.
    if (r != nullptr && r->request != kAiCalRestoring)
        aiCalRequestWithConfig(m, p, QIO_AI_CAL_RESTORE_DEFAULTS, nullptr);
}

void qioQ5100AICalSetProcessWord(const QioSystem*, u8 m, u16 word) {
    // The process word is per module, so it travels in point 0's record and shares that point's
    // request word: it takes the place of whatever request was there.
    if (QioAICalDataRecord* r = qioQ5100AICalData(m, 0)) {
        PreemptionLock lock;
        r->processWord = word;
        r->request = QIO_AI_CAL_WRITE_PROCESS_WORD;
    }
}

u8 qioQ5100AICalGetCalState(const QioSystem*, u8 m, u8 p) {
    const QioAICalDataRecord* r = qioQ5100AICalData(m, p);
    const u32 c = r != nullptr ? r->request.load() : 0;
    // 5 gives 0 for measuring and 6 gives 1 for measured. Everything else gives 2, including an
    // idle point and one without a record.
    return c == kAiCalMeasuring ? 0 : c == kAiCalMeasured ? 1 : 2;
}

u8 qioQ5100AICalIsPointRangeCalibrated(const QioSystem*, u8 m, u8 p, u32 calType, u8 range) {
    return QioQ5100Module::calIsPointRangeCalibrated(m, p, calType, range);
}

void qioQ5100AICalSetVREFValue(const QioSystem*, u8, u8, f32) {}

// In contrast to the analogue input start, no configuration change is counted; the type and the
// request are all that is posted.
void qioQ5100AOCalPointCalibrationStart(const QioSystem*, u8 m, u8 p, u32 calType) {
    if (QioAOCalDataRecord* r = qioQ5100AOCalData(m, p)) {
        PreemptionLock lock;
        r->calType = calType;
        r->request = QIO_AO_CAL_START;
    }
}

void qioQ5100AOCalSetCalibrationRange(const QioSystem*, u8 m, u8 p, u32, u8 range) {
    if (QioAOCalDataRecord* r = qioQ5100AOCalData(m, p)) {
        PreemptionLock lock;
        r->range = range;
        r->request = QIO_AO_CAL_RANGE_SET;
    }
}

void qioQ5100AOCalSetOutput(const QioSystem*, u8 m, u8 p, f32 value) {
    if (QioAOCalDataRecord* r = qioQ5100AOCalData(m, p)) {
        PreemptionLock lock;
        r->outputValue = value;
        r->request = QIO_AO_CAL_OUTPUT_SET;
    }
}

void qioQ5100AOCalSetActualCalibrationPoint(const QioSystem* system, u8 m, u8 p, u32, u8, u32, f32 value) {
    // The actual point is handled as an output setting: the value lands in outputValue with the
    // output request, and type, range and the third number are dropped.
    qioQ5100AOCalSetOutput(system, m, p, value);
}

// Stores a reading of the output as it stands now. It has its own field and request, so it does
// not overwrite the value set by qioQ5100AOCalSetOutput.
void qioQ5100AOCalSetCurrentOutputMeasurement(const QioSystem*, u8 m, u8 p, f32 value) {
    if (QioAOCalDataRecord* r = qioQ5100AOCalData(m, p)) {
        PreemptionLock lock;
        r->measuredCurrent = value;
        r->request = QIO_AO_CAL_MEASURED_SET;
    }
}

void qioQ5100AOCalPointCalibrationComplete(const QioSystem*, u8 m, u8 p) { aoCalRequest(m, p, QIO_AO_CAL_COMPLETE); }

void qioQ5100AOCalPointCalibrationAbort(const QioSystem*, u8 m, u8 p) {
    const QioAOCalDataRecord* r = qioQ5100AOCalData(m, p);
    // As for the inputs, an abort is posted just when some request or state is present.
    if (r != nullptr && r->request != 0) aoCalRequest(m, p, QIO_AO_CAL_ABORT);
}

void qioQ5100AOCalDefaultCalibration(const QioSystem*, u8 m, u8 p, u32 calType) {
    QioAOCalDataRecord* r = qioQ5100AOCalData(m, p);
    // A restore already in progress is left to finish. The type is then stored with the request,
    // whereas the input version keeps the type that was there.
    if (r == nullptr || r->request == kAoCalRestoring) return;
    PreemptionLock lock;
    r->calType = calType;
    r->request = QIO_AO_CAL_RESTORE_DEFAULTS;
}

void qioQ5100DOTPOSetCycleTimeuS(const QioSystem*, u8, u8, u32) {}
void qioQ5100ModuleSetSafe(const QioSystem*, u8) {}
