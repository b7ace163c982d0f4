// The analogue input drivers' shared core: the driver states of both half-cycles, the buffer
// exchange and the calibration steps, over the hooks of each driver.
#include "io_spi/ai_driver.h"

#include "io_spi/io_capabilities.h"
#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

QioQ5100AIDriver::QioQ5100AIDriver(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle, const Shape& shape)
    : QioQ5100Module(slot, type, cycle), m_shape(shape), m_ee(slot, shape.eeprom) {}

void QioQ5100AIDriver::loadPoints() {
    const u8 slot = getSlot();
    {
        // The lock covers only the copying from shared records. The derived values below need
        // nothing but the local copies, so they are worked out after it is released.
        PreemptionLock lock;
        for (u32 p = 0; p < m_shape.points; ++p) {
            local(p).record = m_shape.starting;
            copyConfiguration(p);
        }
        for (u32 unit = 0; unit < m_shape.calUnits; ++unit) {
            // A unit's calibration record is that of its first point: with a stride of 2, unit 1
            // uses point 2.
            if (const QioAICalDataRecord* cal = qioQ5100AICalData(slot, unit * m_shape.calStride)) {
                AiCalWork& w = calWork(unit);
                w.range = static_cast<u8>(cal->range.load());
                w.calType = cal->calType.load();
                w.request = cal->request.load();
                w.actualValue = cal->actualValue.load();
            }
        }
    }
    for (u32 p = 0; p < m_shape.points; ++p) {
        local(p).range = getOperatingRange(p);
        local(p).filterLength = ai_cal::filterLength(local(p).filterUs);
    }
}

// The caller must hold the lock, or the change counter could be copied with fields from another
// configuration, and updateBuffers125ms() would then take that mix as current. Without a shared
// record the local copy stays as it is.
void aiCopyPointConfiguration(u8 slot, u32 point, AiPointLocal& c) {
    const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(slot, point);
    if (cfg == nullptr) return;
    c.inputType = cfg->inputType.load();
    c.breakResponse = cfg->breakResponse.load();
    c.filterUs = cfg->filterTimeUs.load();
    c.changeCounter = cfg->changeCounter.load();
    c.low = cfg->rangeLow.load();
    c.high = cfg->rangeHigh.load();
    c.lead = cfg->leadResistance.load();
    c.word7 = cfg->passedThrough.load();
    c.coldJunction = cfg->internalColdJunction.load();
}

void QioQ5100AIDriver::copyConfiguration(u32 point) { aiCopyPointConfiguration(getSlot(), point, local(point)); }

void QioQ5100AIDriver::setFaultValues() {
    for (u32 p = 0; p < m_shape.points; ++p) local(p).record = m_shape.fault;
}

bool QioQ5100AIDriver::modCjRequired() const {
    for (u32 p = 0; p < m_shape.points; ++p) {
        if (local(p).coldJunction != 0) return true;
    }
    return false;
}

// Raises the repeat count to at least one and leaves a longer hold alone.
void QioQ5100AIDriver::holdPoints() {
    for (u32 p = 0; p < m_shape.points; ++p) {
        if (local(p).repeat == 0) local(p).repeat = 1;
    }
}

bool QioQ5100AIDriver::anyMeasuring() const {
    for (u32 p = 0; p < m_shape.points; ++p) {
        if (local(p).record.status != QIO_AI_NO_READING) return true;
    }
    return false;
}

bool QioQ5100AIDriver::breakResponseSupported(u32 point, QioModuleType type) {
    AiPointLocal& c = local(point);
    c.breakThreshold = 0.0f;
    return qioQ5100AIIsBreakResponseSupported(&Q5810IOSystem_16w, type, static_cast<u8>(point), c.inputType,
                                              c.breakResponse, c.low, c.high) != 0;
}

// The LED follows the published status, not the local record. A missing record or any status not
// listed here gives a steady light.
bool QioQ5100AIDriver::pointLedLit(u32 point, u32 goodLed) const {
    const QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(getSlot(), point);
    const u32 status = shared != nullptr ? shared->status.load() : QIO_AI_NO_READING;
    u32 led = LED_STATE_ON;
    if (status == QIO_AI_GOOD) {
        led = goodLed;
    } else if (status == QIO_AI_NOT_CALIBRATED) {
        led = LED_STATE_BLINK;
    } else if (status == QIO_AI_CALIBRATING) {
        led = LED_STATE_FLASH;
    }
    return ledMapState(led) != 0;
}

// Taking the exchanges uses them up, so ask once a cycle: a second call would report Unsent
// although the chip had answered.
QioQ5100AIDriver::ChipAnswer QioQ5100AIDriver::chipAnswerOf(DfcTotalConfigSpiScheduledMessage& configuration) {
    if (configuration.takeExchanges() == 0) return ChipAnswer::Unsent;
    return configuration.wasCommandOk() ? ChipAnswer::Acknowledged : ChipAnswer::Refused;
}

// State 0 is seen by both half-cycles, and the next 62.5 ms update starts the module from the
// beginning. Without disable the messages run on until that update, which switches them off
// itself.
void QioQ5100AIDriver::restart(bool disable) {
    if (disable) disableAll62_5mS();
    m_driverState = 0;
    setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
    setFaultValues();
}

// The order of the conditions matters: lost() uses up the check's exchanges, so it is asked only
// when the module is right and this half files readings.
void QioQ5100AIDriver::restartIfConfigurationLost(bool fast, bool right) {
    if (right && filesReadings(m_driverState, fast) && configCheck().lost(fast)) restart(true);
}

// A module swapped for another before the rack sees the slot empty (about 1.6 s) shows only as
// failed readings: the constants are read from the EEPROM of the module now fitted before it is
// measured again. Not while a calibration's new constants are on their way to the EEPROM: reading
// would put back the constants the calibration replaces.
void QioQ5100AIDriver::readModuleMemoryAgain() {
    for (u32 unit = 0; unit < m_shape.calUnits; ++unit) {
        if (aiCalibrationStoring(calWork(unit))) return;
    }
    m_ee.setState(0);
}

// A slot that reads empty keeps its debounced ident for a dozen cycles, and its EEPROM would read as
// erased.
bool QioQ5100AIDriver::moduleAnswers() const {
    return qioQ5100ModuleGetRawType(&Q5810IOSystem_16w, getSlot()) ==
           qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot());
}

void QioQ5100AIDriver::resumeMeasuring() {
    setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
    m_driverState = 2;
    m_startupCountdown = 2;
}

// Works the fast half and makes most changes of m_driverState, which update125mS() also acts on. A
// fitted module goes from 0 (start) to 1 (waiting for the chip's acknowledgement) to 2
// (measuring). State 3 gives way to a replacement driver, 4 is standby, and 5 and 6 take over from
// standby.
void QioQ5100AIDriver::update62_5mS() {
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_STANDBY) m_driverState = 4;
    if (mode == QIO_STATE_CHANGING_TO_PRIMARY && m_driverState == 4) {
        m_driverState = 5;
        m_ee.setState(0);
    }
    if (mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
        m_driverState = 4;
        setFaultValues();
    }
    // Tested after the operating modes, so a changed expected module overrides standby and
    // takeover.
    if (getExpectedChanged() != 0) m_driverState = 3;
    if (!m_fast62Scheduled) {
        scheduleHalf(true);
        m_fast62Scheduled = true;
    }
    const bool right = typeRight();
    restartIfConfigurationLost(true, right);
    // The state as it was before the switch decides whether readings are passed over below. When
    // state 1 becomes 2 in this call, fileFast() has not run yet, so the new state would give the
    // wrong answer.
    const u32 entry = m_driverState;
    switch (m_driverState) {
        case 0:
            disableAll62_5mS();
            restarting62_5mS();
            if (right) {
                readModuleMemoryAgain();
                clearCounts();
                startFast();
                m_driverState = 1;
            } else {
                setFaultValues();
                m_ee.setState(0);
            }
            break;
        case 1:
            if (!right) {
                setFaultValues();
                m_ee.setState(0);
                m_driverState = 0;
            } else if (const ChipAnswer answer = chipAnswer(); answer == ChipAnswer::Acknowledged) {
                measureFast();
                m_driverState = 2;
            } else if (answer == ChipAnswer::Unsent) {
                // Sent again in the next cycle.
            } else if (m_startAttempts >= kMaxStartAttempts) {
                startFailed();
            } else {
                // Only refusals count, not cycles in which nothing was sent. Counting from 0 with
                // a limit of 3, three refusals are retried and the fourth calls startFailed().
                ++m_startAttempts;
            }
            break;
        case 2:
            if (!right) {
                disableAll62_5mS();
                setFaultValues();
                m_driverState = 0;
            } else if (!fileFast()) {
                disableAll62_5mS();
                m_driverState = 0;
                // Called after the state is set, so a state chosen by fastFailed() would stand.
                fastFailed();
            }
            break;
        // Only the fast half is taken out here; update125mS() takes out the slow half and builds
        // the replacement. m_fast62Scheduled stays true, so the fast half is not scheduled again.
        case 3: descheduleHalf(true); break;
        case 4:
            disableAll62_5mS();
            m_ee.setIdle();
            clearCounts();
            standby62_5mS();
            break;
        case 5:
            // The state stays 5 so that update125mS() sees the takeover too and moves it to 6. If
            // no point has a reading to carry on from, or the module is wrong, the driver starts
            // afresh instead.
            if (right && anyMeasuring()) {
                resumeFast();
            } else {
                restart(m_shape.refusedResumeDisables);
            }
            break;
        case 6:
            if (!right) restart(true);
            break;
        default: moreStates62_5mS(right); break;
    }
    if (!filesReadings(entry, true)) passReadings(true);
    advanceSequence(true);
    driveChannelLeds();
}

// Works the slow half, the EEPROM and the calibrations. The result is null except when state 3 has
// built a driver to take this one's place, whose ownership passes to the caller.
std::unique_ptr<QioQ5100Module> QioQ5100AIDriver::update125mS() {
    if (m_messagesScheduled == 0) {
        scheduleHalf(false);
        m_messagesScheduled = 1;
        for (u32 p = 0; p < m_shape.points; ++p) local(p).record = m_shape.starting;
        m_ee.setState(0);
    }
    // Runs ahead of the switch, so constants finished in this cycle are already used by state 2. A
    // wrong or unanswering module is reported as such, so its bytes are not taken for constants.
    m_ee.updateEepromImage125mS(
        typeRight() && moduleAnswers(), [this] { decipherCalibration(); }, [this] { checkUserCalibration(); });
    const bool right = typeRight();
    ResetSpiScheduledMessage* baseReset = getResetMessage(getSlot());
    auto baseResetOff = [&] {
        if (baseReset != nullptr) baseReset->setEnable(0);
    };
    auto missing = [&] {
        setFaultValues();
        updateResetEnable125mS();
        m_ee.setState(0);
    };
    restartIfConfigurationLost(false, right);
    std::unique_ptr<QioQ5100Module> replacement;
    const u32 entry = m_driverState;
    switch (m_driverState) {
        case 0:
            m_startupCountdown = 0;
            enableSlowHalf(false);
            if (right) {
                baseResetOff();
            } else {
                missing();
            }
            break;
        case 1:
            enableSlowHalf(false);
            baseResetOff();
            if (right) {
                enableSlowHalf(true);
                startSlow();
            } else {
                missing();
            }
            break;
        case 2:
            // Readings are filed but not converted until the constants are the module's.
            if (!m_ee.constantsRead()) holdPoints();
            measureSlow();
            break;
        case 3:
            descheduleHalf(false);
            if (baseReset != nullptr) baseReset->setEnable(1);
            replacement = rebuild();
            break;
        case 4:
            enableSlowHalf(false);
            baseResetOff();
            m_ee.disableAll();
            m_ee.setIdle();
            break;
        case 5:
            // Set before resumeSlow(), so the next 62.5 ms update no longer repeats resumeFast()
            // and only watches the module type.
            m_driverState = 6;
            baseResetOff();
            enableSlowHalf(true);
            resumeSlow();
            break;
        case 6: firstSlowReading(right); break;
        default: moreStates125mS(right); break;
    }
    // A driver about to be replaced has its slow half descheduled, so its channel sequence is not
    // moved on.
    if (replacement == nullptr) {
        if (!filesReadings(entry, false)) passReadings(false);
        advanceSequence(false);
    }
    updateCalibrationState();
    return replacement;
}

void QioQ5100AIDriver::updateCalibrationState() {
    for (u32 unit = 0; unit < m_shape.calUnits; ++unit) {
        aiCalibrationStep(*this, unit, qioQ5100AICalData(getSlot(), unit * m_shape.calStride));
    }
}

// Each point goes one of three ways. With an unchanged counter readings are exchanged, with a
// changed counter and no request the new configuration is taken over, and with a changed counter
// and a request the calibration handshake runs. A calibration request is therefore noticed only
// while the change counter differs.
void QioQ5100AIDriver::updateBuffers125ms() {
    const u8 m = getSlot();
    const bool active = getModuleState() == QIO_STATE_ACTIVE;
    for (u32 p = 0; p < m_shape.points; ++p) {
        // Taken anew for each point, so other tasks can run between points while each point's
        // records stay consistent.
        PreemptionLock lock;
        AiPointLocal& c = local(p);
        const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(m, p);
        QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(m, p);
        QioAICalDataRecord* cal = qioQ5100AICalData(m, p);
        if (cfg == nullptr || shared == nullptr || cal == nullptr) continue;
        if (c.changeCounter == cfg->changeCounter.load()) {
            if (active) {
                ai_cal::publish(shared, c.record);
            } else {
                // When not active the driver adopts the shared readings, so a takeover has current
                // values to go on from.
                c.record = ai_cal::fetch(shared);
            }
        } else if (cal->request.load() == QIO_AI_CAL_IDLE) {
            // Must be taken before the copy, which overwrites the cold junction choice it is
            // computed from.
            const bool junctionBefore = modCjRequired();
            copyConfiguration(p);
            c.range = getOperatingRange(p);
            reconfigured(p, junctionBefore);
            c.filterLength = ai_cal::filterLength(c.filterUs);
            if (active) {
                QioAIMeasuredValue fresh = m_shape.starting;
                // The starting record replaces the old reading, but the user calibration flag is
                // looked up for the new configuration.
                fresh.userCalibrated = userCalibratedOf(p);
                ai_cal::publish(shared, fresh);
            }
            c.record = ai_cal::fetch(shared);
        } else if (active) {
            // With a stride of 2, point 2 serves unit 1, while a request on point 3 is reset to
            // idle.
            if (p % m_shape.calStride == 0) {
                aiCalibrationHandshake(*this, p / m_shape.calStride, cal, shared, c.record);
            } else {
                // Only a unit's first point calibrates.
                cal->request.store(QIO_AI_CAL_IDLE);
            }
        }
    }
}
