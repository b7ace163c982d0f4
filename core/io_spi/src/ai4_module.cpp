// The four-channel analogue input driver: its tables, the driver states of both half-cycles and
// the buffer exchange. Conversion is in ai4_convert.cpp, calibration in ai4_calibration.cpp.
#include "io_spi/ai4_module.h"

#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

namespace {

using Sequence = std::array<DsmTotalConfigDataType, QioQ5100AI4Module::kSteps>;

constexpr Sequence seq(u8 last, u8 misc) {
    Sequence out{};
    const u8 mux[] = {0, 1, 2, last};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {static_cast<DsmMuxEnum>(mux[i]), static_cast<DsmMiscEnum>(misc), static_cast<DsmClockEnum>(0),
                  static_cast<DsmGainEnum>(5)};
    }
    return out;
}

constexpr QioAIMeasuredValue kFault{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, 0};
constexpr QioAIMeasuredValue kStarting{0.0f, 0.0f, QIO_AI_INITIALISING, QIO_AI2_INITIALISING, 0};
constexpr int kMaxStartAttempts = 4;
constexpr u8 kRepeat = 3, kAveraging = 2;
// Both pairs' active tables, the constants, then both defaults tables (the AI2's layout).
constexpr AiEepromImage::Plan kImagePlan{{16, 136, 72, 192, 0, 0}, 4, 2, 5, 6};

}  // namespace

// Sequences 0, 1, 2, 1 read no junction; 0, 1, 2, 3 read it through input 3 of channel 0.
const std::array<Sequence, QioQ5100AI4Module::kRanges> QioQ5100AI4Module::m_rangeTotalConfig = {
    seq(3, 2), seq(1, 2), seq(1, 1), seq(1, 3), seq(1, 2), seq(3, 2), seq(3, 1), seq(3, 3), seq(3, 2), seq(3, 2),
};
const std::array<f32, QioQ5100AI4Module::kCalRanges> QioQ5100AI4Module::m_calibrationRefLow = {20.0f, 200.0f};
const std::array<f32, QioQ5100AI4Module::kCalRanges> QioQ5100AI4Module::m_calibrationRefHigh = {80.0f, 400.0f};
const std::array<u32, QioQ5100AI4Module::kCalRanges> QioQ5100AI4Module::m_calAI2Range = {1, 3};

QioQ5100AI4Module::QioQ5100AI4Module(u8 slot, QioQ5100CycleEnum cycle)
    : QioQ5100Module(slot, QIO_MODULE_AI4, cycle), m_ee(slot, kImagePlan), m_msg(slot, static_cast<DsmMiscEnum>(2)) {
    {
        PreemptionLock lock;
        for (u32 p = 0; p < kPoints; ++p) {
            m_points[p].record = kStarting;
            copyConfiguration(p);
        }
        for (u32 pair = 0; pair < kPairs; ++pair) {
            if (const QioAICalDataRecord* cal = qioQ5100AICalData(slot, 2 * pair)) {
                AiCalWork& w = m_pairs[pair].cal;
                w.range = static_cast<u8>(cal->range.load());
                w.calType = cal->calType.load();
                w.request = cal->request.load();
                w.actualValue = cal->actualValue.load();
            }
        }
    }
    for (u32 p = 0; p < kPoints; ++p) {
        m_points[p].range = getOperatingRange(p);
        m_points[p].filterLength = ai_cal::filterLength(m_points[p].filterUs);
    }
}

QioQ5100AI4Module::~QioQ5100AI4Module() {
    m_msg.deschedule(true, getFirstSlot62_5mS());
    m_msg.deschedule(false, getFirstSlot125mS());
    m_ee.deschedule(getFirstSlot125mS());
}

void QioQ5100AI4Module::scheduleHalf(bool fast) {
    m_msg.schedule(fast, fast ? getFirstSlot62_5mS() : getFirstSlot125mS());
    if (!fast) m_ee.schedule(getFirstSlot125mS());
}

bool QioQ5100AI4Module::typeRight() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_AI4;
}

bool QioQ5100AI4Module::modCjRequired() const {
    for (const Point& p : m_points) {
        if (p.coldJunction != 0) return true;
    }
    return false;
}

void QioQ5100AI4Module::setFaultValues() {
    for (Point& p : m_points) p.record = kFault;
}

void QioQ5100AI4Module::clearCounts() {
    for (Pair& pair : m_pairs) pair.counts.clear();
}

void QioQ5100AI4Module::disableAll62_5mS() { m_msg.disableFast(typeRight()); }

void QioQ5100AI4Module::disableAll125mS() { m_msg.enableHalf(false, false); }

void QioQ5100AI4Module::advanceSequence(bool fast) {
    const u32 half = fast ? 0 : 1;
    for (u32 pair = 0; pair < kPairs; ++pair) {
        const Sequence& s = m_rangeTotalConfig[m_points[2 * pair].range % kRanges];
        m_msg.dsm[half][pair]->setTotalConfig(pair, s[m_step % kSteps]);
        m_pairs[pair].dueNext = s[(m_step + kSteps - 2) % kSteps].mux;
        m_pairs[pair].current = s[m_step % kSteps].mux;
    }
    ++m_step;
    if (!fast && m_step >= kSteps) m_step = 0;
}

void QioQ5100AI4Module::update62_5mS() {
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
    if (getExpectedChanged() != 0) m_driverState = 3;
    if (!m_fast62Scheduled) {
        scheduleHalf(true);
        m_fast62Scheduled = true;
    }
    const bool right = typeRight();
    switch (m_driverState) {
        case 0:
            disableAll62_5mS();
            m_msg.moduleLed->setOff();
            if (right) {
                clearCounts();
                m_msg.startFast();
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
            } else if (m_msg.chipConfig->wasCommandOk()) {
                m_startAttempts = 0;
                m_skipCount = 0;
                m_msg.measureFast();
                for (Pair& pair : m_pairs) pair.toggle = 0xFF;
                m_driverState = 2;
            } else if (m_startAttempts >= kMaxStartAttempts) {
                setFaultValues();
            } else {
                ++m_startAttempts;
            }
            break;
        case 2: {
            bool ok = right;
            for (u32 pair = 0; pair < kPairs && ok; ++pair) {
                if (pair == 0 && m_skipCount > 0) {
                    --m_skipCount;
                    continue;
                }
                ok = fileReading(true, pair, true);
            }
            if (!ok) {
                disableAll62_5mS();
                setFaultValues();
                m_driverState = 0;
            }
            break;
        }
        case 3: m_msg.deschedule(true, getFirstSlot62_5mS()); break;
        case 4:
            disableAll62_5mS();
            m_msg.moduleLed->setEnable(0);
            m_ee.setIdle();
            clearCounts();
            for (Point& p : m_points) p.valid.fill(0);
            break;
        case 5: {
            m_skipCount = 0;
            bool measuring = false;
            for (const Point& p : m_points) measuring = measuring || p.record.status != QIO_AI_NO_READING;
            if (right && measuring) {
                m_msg.measureFast();
                m_step = 0;
            } else {
                m_driverState = 0;
                setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
                setFaultValues();
            }
            break;
        }
        case 6:
            if (!right) {
                disableAll62_5mS();
                m_driverState = 0;
                setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
                setFaultValues();
            }
            break;
        default: break;
    }
    advanceSequence(true);
    driveChannelLeds();
}

std::unique_ptr<QioQ5100Module> QioQ5100AI4Module::update125mS() {
    if (m_messagesScheduled == 0) {
        scheduleHalf(false);
        m_messagesScheduled = 1;
        for (Point& p : m_points) p.record = kStarting;
        m_ee.setState(0);
    }
    m_ee.update(
        typeRight(), [this] { decipherCalibration(); }, [this] { checkUserCalibration(); });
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
    std::unique_ptr<QioQ5100Module> replacement;
    switch (m_driverState) {
        case 0:
            m_restartCountdown = 0;
            disableAll125mS();
            if (right) {
                baseResetOff();
            } else {
                missing();
            }
            break;
        case 1:
            disableAll125mS();
            baseResetOff();
            if (right) {
                m_msg.enableHalf(false, true);
                for (Point& p : m_points) {
                    p.repeat = kRepeat;
                    p.averaging = kAveraging;
                }
            } else {
                missing();
            }
            break;
        case 2: {
            bool ok = true;
            for (u32 pair = 0; pair < kPairs; ++pair) ok = fileReading(false, pair, false) && ok;
            if (ok) {
                convertPoints();
            } else {
                m_driverState = 0;
                setFaultValues();
            }
            break;
        }
        case 3:
            m_msg.deschedule(false, getFirstSlot125mS());
            m_ee.deschedule(getFirstSlot125mS());
            if (baseReset != nullptr) baseReset->setEnable(1);
            replacement = rebuild();
            break;
        case 4:
            disableAll125mS();
            baseResetOff();
            m_ee.disableAll();
            m_ee.setIdle();
            break;
        case 5:
            m_driverState = 6;
            baseResetOff();
            m_msg.enableHalf(false, true);
            for (Point& p : m_points) {
                p.averaging = kAveraging;
                p.repeat = 0;
                p.valueFilter = 0;
                p.secondFilter = 0;
            }
            break;
        case 6:
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
            m_driverState = 2;
            for (u32 pair = 0; pair < kPairs; ++pair) {
                // One reading taken as newest, previous and averaged count at once.
                Pair& pr = m_pairs[pair];
                const u8 status = m_msg.read[1][pair]->getFilterStatus();
                const u32 count = m_msg.read[1][pair]->getRawFilterCount();
                const u32 due = pr.dueNext % kInputs;
                pr.counts.newest[due] = pr.counts.previous[due] = pr.counts.averaged[due] = count;
                pr.counts.newestStatus[due] = pr.counts.previousStatus[due] = pr.counts.averagedStatus[due] = status;
                pr.toggle = status & 0x80;
            }
            m_restartCountdown = 2;
            break;
        default: break;
    }
    if (replacement == nullptr) advanceSequence(false);
    updateCalibrationState();
    return replacement;
}

void QioQ5100AI4Module::copyConfiguration(u32 p) {
    const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(getSlot(), p);
    if (cfg == nullptr) return;
    Point& c = m_points[p];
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

void QioQ5100AI4Module::updateBuffers125ms() {
    const u8 m = getSlot();
    const bool active = getModuleState() == QIO_STATE_ACTIVE;
    for (u32 p = 0; p < kPoints; ++p) {
        PreemptionLock lock;
        Point& c = m_points[p];
        const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(m, p);
        QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(m, p);
        QioAICalDataRecord* cal = qioQ5100AICalData(m, p);
        if (cfg == nullptr || shared == nullptr || cal == nullptr) continue;
        if (c.changeCounter == cfg->changeCounter.load()) {
            if (active) {
                ai_cal::publish(shared, c.record);
            } else {
                c.record = ai_cal::fetch(shared);
            }
        } else if (cal->request.load() == QIO_AI_CAL_IDLE) {
            const bool cjBefore = modCjRequired();
            copyConfiguration(p);
            c.range = getOperatingRange(p);
            if (p != 0) m_points[0].range = getOperatingRange(0);
            if (cjBefore != modCjRequired()) m_skipCount = 2;
            c.repeat = kRepeat;
            c.averaging = kAveraging;
            c.filterLength = ai_cal::filterLength(c.filterUs);
            if (active) {
                QioAIMeasuredValue fresh = kStarting;
                fresh.userCalibrated = m_pairs[p / 2].userCalibrated;
                ai_cal::publish(shared, fresh);
            }
            c.record = ai_cal::fetch(shared);
        } else if (active) {
            if (p % 2 == 0) {
                aiCalibrationHandshake(*this, p / 2, cal, shared, c.record);
            } else {
                // Only a pair's first point calibrates.
                cal->request.store(QIO_AI_CAL_IDLE);
            }
        }
    }
}
