// The two-channel analogue input driver: its tables, its messages, the driver states of both
// half-cycles and the buffer exchange. Conversion is in ai2_convert.cpp, calibration in
// ai2_calibration.cpp.
#include "io_spi/ai2_module.h"

#include "board/spi_scheduler.h"
#include "io_spi/io_capabilities.h"
#include "io_spi/io_functions.h"
#include "kernel/kernel.h"
#include "tasks/preemption_lock.h"

namespace {

using Config = DsmTotalConfigDataType;
using Sequence = std::array<Config, QioQ5100AI2Module::kSteps>;

// A multiplexer sequence repeated over the twelve steps with the range's misc and gain.
template <std::size_t N>
constexpr Sequence seq(const u8 (&mux)[N], u8 misc, u8 gain) {
    Sequence out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {static_cast<DsmMuxEnum>(mux[i % N]), static_cast<DsmMiscEnum>(misc), static_cast<DsmClockEnum>(0),
                  static_cast<DsmGainEnum>(gain)};
    }
    return out;
}

constexpr u8 kCj[] = {0, 1, 0, 3};
constexpr u8 kDiff[] = {0, 1};
constexpr u8 k2W[] = {3, 1};
constexpr u8 k3W[] = {3, 1, 3, 0};
constexpr u8 k4W[] = {3, 1, 3, 0, 3, 2};
constexpr u8 kPot[] = {3, 0, 1, 0};

constexpr QioAIMeasuredValue kFault{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, 0};
constexpr QioAIMeasuredValue kStarting{0.0f, 0.0f, QIO_AI_INITIALISING, QIO_AI2_INITIALISING, 0};
constexpr int kMaxStartAttempts = 4;
// Both channels' active tables, the constants, then both defaults tables.
constexpr AiEepromImage::Plan kImagePlan{{16, 136, 72, 192, 0, 0}, 4, 2, 5, 6};

using ai_cal::fetch;
using ai_cal::publish;

}  // namespace

const std::array<Sequence, QioQ5100AI2Module::kRanges> QioQ5100AI2Module::m_rangeTotalConfig = {
    seq(kCj, 3, 5),  seq(kDiff, 3, 0), seq(kDiff, 1, 5), seq(kDiff, 7, 2), seq(kCj, 1, 5), seq(kCj, 3, 5),
    seq(kCj, 2, 5),  seq(kDiff, 1, 5), seq(kDiff, 3, 5), seq(kDiff, 2, 5), seq(k2W, 3, 5), seq(k2W, 3, 2),
    seq(k3W, 2, 5),  seq(k3W, 3, 5),   seq(k3W, 1, 5),   seq(k4W, 2, 5),   seq(k4W, 3, 5), seq(k4W, 1, 5),
    seq(k3W, 2, 2),  seq(k3W, 3, 2),   seq(k3W, 1, 2),   seq(k4W, 2, 2),   seq(k4W, 3, 2), seq(k4W, 1, 2),
    seq(kPot, 1, 2), seq(kPot, 3, 2),  seq(kPot, 2, 2),  seq(kCj, 3, 5),
};
const std::array<u8, QioQ5100AI2Module::kRanges> QioQ5100AI2Module::m_rangeRepeatCycles = {
    2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 2, 3, 3, 3, 2, 2, 2, 2};
const std::array<u32, QioQ5100AI2Module::kRanges> QioQ5100AI2Module::m_calibrationRange = {
    1, 0, 1, 2, 1, 1, 1, 1, 1, 1, 3, 4, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1};
const std::array<u32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calType = {0, 0, 0, 1, 1};
const std::array<f32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calibrationRefLow = {2000.0f, 20.0f, 800.0f,
                                                                                               200.0f, 1200.0f};
const std::array<f32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calibrationRefHigh = {8000.0f, 80.0f, 1200.0f,
                                                                                                400.0f, 4800.0f};
const std::array<u32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calOperatingRange = {1, 5, 3, 16, 22};

const QioQ5100AI2Module::Family& QioQ5100AI2Module::ai2Family() {
    static const QioQ5100AI2Module::Family family{QIO_MODULE_AI2,
                                                  QioQ5100AI2Module::m_rangeTotalConfig[0].data(),
                                                  QioQ5100AI2Module::kSteps,
                                                  QioQ5100AI2Module::kRanges,
                                                  QioQ5100AI2Module::m_rangeRepeatCycles.data(),
                                                  QioQ5100AI2Module::m_calibrationRange.data(),
                                                  QioQ5100AI2Module::m_calOperatingRange.data(),
                                                  3,
                                                  false,
                                                  true};
    return family;
}

QioQ5100AI2Module::QioQ5100AI2Module(u8 slot, QioQ5100CycleEnum cycle) : QioQ5100AI2Module(slot, cycle, ai2Family()) {}

QioQ5100AI2Module::QioQ5100AI2Module(u8 slot, QioQ5100CycleEnum cycle, const Family& family)
    : QioQ5100Module(slot, family.type, cycle),
      m_family(family),
      m_ee(slot, kImagePlan),
      m_msg(slot, static_cast<DsmMiscEnum>(3)) {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        c.record = kStarting;
        PreemptionLock lock;
        copyConfiguration(ch);
        if (const QioAICalDataRecord* cal = qioQ5100AICalData(slot, ch)) {
            c.cal.range = static_cast<u8>(cal->range.load());
            c.cal.calType = cal->calType.load();
            c.cal.request = cal->request.load();
            c.cal.actualValue = cal->actualValue.load();
        }
    }
    for (u32 ch = 0; ch < kChannels; ++ch) {
        m_ch[ch].range = getOperatingRange(ch);
        m_ch[ch].filterLength = ai_cal::filterLength(m_ch[ch].filterUs);
    }
}

QioQ5100AI2Module::~QioQ5100AI2Module() {
    m_msg.deschedule(true, getFirstSlot62_5mS());
    m_msg.deschedule(false, getFirstSlot125mS());
    m_ee.deschedule(getFirstSlot125mS());
}

void QioQ5100AI2Module::scheduleHalf(bool fast) {
    m_msg.schedule(fast, fast ? getFirstSlot62_5mS() : getFirstSlot125mS());
    if (!fast) m_ee.schedule(getFirstSlot125mS());
}

bool QioQ5100AI2Module::typeRight() const {
    const QioModuleType fitted = qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot());
    return fitted == QIO_MODULE_AI2 || fitted == QIO_MODULE_AI4;
}

void QioQ5100AI2Module::adjustSetting(u32, DsmTotalConfigDataType&) const {}

void QioQ5100AI2Module::faultRecords() {
    for (Channel& c : m_ch) c.record = kFault;
}

void QioQ5100AI2Module::clearCounts() {
    for (Channel& c : m_ch) {
        c.count.fill(0);
        c.statusByte.fill(0xBF);
    }
}

void QioQ5100AI2Module::disableAll62_5mS() { m_msg.disableFast(typeRight()); }

void QioQ5100AI2Module::disableAll125mS() { m_msg.enableHalf(false, false); }

void QioQ5100AI2Module::advanceSequence(bool fast) {
    const u32 half = fast ? 0 : 1;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        const u32 steps = m_family.steps;
        const Config* s = m_family.sequences + (m_ch[ch].range % m_family.ranges) * steps;
        Config setting = s[m_step % steps];
        adjustSetting(ch, setting);
        m_msg.dsm[half][ch]->setTotalConfig(ch, setting);
        m_ch[ch].dueNext = s[(m_step + steps - 2) % steps].mux;
    }
    ++m_step;
    if (!fast && m_step >= m_family.steps) m_step = 0;
}

bool QioQ5100AI2Module::fileReading(bool fast, u32 ch, bool checkToggle) {
    const u32 half = fast ? 0 : 1;
    Channel& c = m_ch[ch];
    const u8 status = m_msg.read[half][ch]->getFilterStatus();
    const u32 input = c.dueNext % kInputs;
    c.count[input] = m_msg.read[half][ch]->getRawFilterCount();
    c.statusByte[input] = status;
    bool ok = (status & 0x60) == 0x40 && m_msg.dsm[half][ch]->wasCommandOk();
    const u8 toggle = status & 0x80;
    if (checkToggle && toggle == c.toggle) ok = false;
    c.toggle = toggle;
    return ok;
}

void QioQ5100AI2Module::update62_5mS() {
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_STANDBY) m_driverState = 4;
    if (mode == QIO_STATE_CHANGING_TO_PRIMARY && m_driverState == 4) {
        m_driverState = 5;
        m_ee.setState(0);
    }
    if (mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
        m_driverState = 4;
        faultRecords();
    }
    if (getExpectedChanged() != 0) m_driverState = 3;
    if (!m_fast62Scheduled) {
        scheduleHalf(true);
        m_fast62Scheduled = true;
    }
    const bool right = typeRight();
    switch (m_driverState) {
        case 0:
            if (m_family.faultAtOnce) m_startAttempts = 0;
            disableAll62_5mS();
            m_msg.moduleLed->setOff();
            if (right) {
                clearCounts();
                m_msg.startFast();
                m_driverState = 1;
            } else {
                faultRecords();
                m_ee.setState(0);
            }
            break;
        case 1:
            if (!right) {
                faultRecords();
                m_ee.setState(0);
                m_driverState = 0;
            } else if (m_msg.chipConfig->wasCommandOk()) {
                m_skipCount = 0;
                m_msg.measureFast();
                m_ch[1].toggle = 0xFF;
                m_driverState = 2;
            } else if (m_startAttempts >= kMaxStartAttempts) {
                faultRecords();
            } else {
                ++m_startAttempts;
            }
            break;
        case 2: {
            if (!right) {
                disableAll62_5mS();
                faultRecords();
                m_driverState = 0;
                break;
            }
            bool ok = true;
            for (u32 ch = 0; ch < kChannels; ++ch) {
                if (ch == 0 && m_skipCount > 0) {
                    --m_skipCount;
                    m_ch[0].toggle ^= 0x80;
                    continue;
                }
                if (!fileReading(true, ch, true)) ok = false;
            }
            if (!ok) {
                disableAll62_5mS();
                m_driverState = 0;
                if (m_family.faultAtOnce) {
                    for (Channel& c : m_ch)
                        c.record = {0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED,
                                    c.record.userCalibrated};
                } else if (m_startAttempts >= kMaxStartAttempts) {
                    faultRecords();
                } else {
                    ++m_startAttempts;
                }
            } else if (!m_family.faultAtOnce) {
                m_startAttempts = kMaxStartAttempts;
            }
            break;
        }
        case 3: m_msg.deschedule(true, getFirstSlot62_5mS()); break;
        case 4:
            disableAll62_5mS();
            m_msg.moduleLed->setEnable(0);
            m_ee.setIdle();
            clearCounts();
            for (Channel& c : m_ch) c.valid.fill(0);
            break;
        case 5: {
            m_skipCount = 0;
            const bool measuring =
                m_ch[0].record.status != QIO_AI_NO_READING || m_ch[1].record.status != QIO_AI_NO_READING;
            if (right && measuring) {
                m_msg.measureFast();
                m_step = 0;
            } else {
                m_driverState = 0;
                setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
                faultRecords();
            }
            break;
        }
        case 6:
            if (!right) {
                disableAll62_5mS();
                m_driverState = 0;
                setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
                faultRecords();
            }
            break;
        default: break;
    }
    advanceSequence(true);
    driveChannelLeds();
}

std::unique_ptr<QioQ5100Module> QioQ5100AI2Module::update125mS() {
    if (m_messagesScheduled == 0) {
        scheduleHalf(false);
        m_messagesScheduled = 1;
        for (Channel& c : m_ch) c.record = kStarting;
        m_ee.setState(0);
    }
    updateEepromImage125mS();
    const bool right = typeRight();
    ResetSpiScheduledMessage* baseReset = getResetMessage(getSlot());
    auto baseResetOff = [&] {
        if (baseReset != nullptr) baseReset->setEnable(0);
    };
    auto missing = [&] {
        faultRecords();
        updateResetEnable125mS();
        m_ee.setState(0);
    };
    std::unique_ptr<QioQ5100Module> replacement;
    switch (m_driverState) {
        case 0:
            m_startupCountdown = 0;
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
                for (u32 ch = 0; ch < kChannels; ++ch) {
                    m_ch[ch].repeat = static_cast<u8>(repeatCycles(m_ch[ch].range) + 1);
                }
            } else {
                missing();
            }
            break;
        case 2: {
            bool failed = false;
            for (u32 ch = 0; ch < kChannels; ++ch) {
                if (!fileReading(false, ch, m_ch[ch].repeat == 0)) failed = true;
            }
            if (failed) m_driverState = 0;
            convertChannels(failed);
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
            break;
        case 6:
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
            m_driverState = 2;
            for (u32 ch = 0; ch < kChannels; ++ch) {
                Channel& c = m_ch[ch];
                c.valueFilter = 0;
                c.secondFilter = 0;
                c.repeat = 0;
                fileReading(false, ch, false);
            }
            if (m_ch[1].range == m_family.heldRange) m_ch[1].valueFilter = -2;
            m_startupCountdown = 2;
            break;
        default: break;
    }
    if (m_driverState != 3 || replacement == nullptr) advanceSequence(false);
    updateCalibrationState();
    return replacement;
}

void QioQ5100AI2Module::driveChannelLeds() {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        const Channel& c = m_ch[ch];
        const QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(getSlot(), ch);
        const u32 status = shared != nullptr ? shared->status.load() : QIO_AI_NO_READING;
        u32 led = LED_STATE_ON;
        if (status == QIO_AI_GOOD) {
            led = c.record.secondStatus != 0 && c.inputType == QIO_AI_MILLIVOLTS && c.coldJunction != 0
                      ? LED_STATE_BLINK
                      : LED_STATE_OFF;
        } else if (status == QIO_AI_NOT_CALIBRATED) {
            led = LED_STATE_BLINK;
        } else if (status == QIO_AI_CALIBRATING) {
            led = LED_STATE_FLASH;
        }
        const u8 wire = ledMapState(led) != 0 ? 6 : 7;
        if (ch == 0) {
            m_msg.leds->setVwireState(static_cast<DfcVwireState>(wire));
        } else {
            m_msg.leds->setDataReadyState(static_cast<DfcDataReadyState>(wire));
        }
    }
}

void QioQ5100AI2Module::copyConfiguration(u32 ch) {
    const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(getSlot(), ch);
    if (cfg == nullptr) return;
    Channel& c = m_ch[ch];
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

void QioQ5100AI2Module::updateBuffers125ms() {
    const u8 m = getSlot();
    const bool active = getModuleState() == QIO_STATE_ACTIVE;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        PreemptionLock lock;
        Channel& c = m_ch[ch];
        const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(m, ch);
        QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(m, ch);
        const QioAICalDataRecord* cal = qioQ5100AICalData(m, ch);
        if (cfg == nullptr || shared == nullptr || cal == nullptr) continue;
        if (c.changeCounter == cfg->changeCounter.load()) {
            if (active) {
                publish(shared, c.record);
            } else {
                c.record = fetch(shared);
            }
        } else if (cal->request.load() == 0) {
            const bool cjBefore = m_ch[0].coldJunction != 0 || m_ch[1].coldJunction != 0;
            copyConfiguration(ch);
            c.range = getOperatingRange(ch);
            if (m_family.sharedJunction) {
                if (ch == 1) m_ch[0].range = getOperatingRange(0);
                if (cjBefore != (m_ch[0].coldJunction != 0 || m_ch[1].coldJunction != 0)) m_skipCount = 2;
            }
            c.repeat = static_cast<u8>(repeatCycles(c.range) + 1);
            c.filterLength = ai_cal::filterLength(c.filterUs);
            if (active) {
                QioAIMeasuredValue fresh = kStarting;
                fresh.userCalibrated = c.userCalibrated[calibrationRangeOf(c.range)];
                publish(shared, fresh);
            }
            c.record = fetch(shared);
        } else if (active) {
            aiCalibrationHandshake(*this, ch, qioQ5100AICalData(m, ch), shared, c.record);
        }
    }
}
