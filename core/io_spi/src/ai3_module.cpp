// The three-channel milliamp input driver: its cycle table, messages, the driver states of both
// half-cycles and the buffer exchange. Conversion is in ai3_convert.cpp, calibration in
// ai3_calibration.cpp.
#include "io_spi/ai3_module.h"

#include "board/spi_scheduler.h"
#include "io_spi/io_functions.h"
#include "qio_state.h"

namespace {

constexpr QioAIMeasuredValue kAi3Fault{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_GOOD, 0};
constexpr QioAIMeasuredValue kUnacknowledged{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, 0};
constexpr QioAIMeasuredValue kAi3Starting{0.0f, 0.0f, QIO_AI_INITIALISING, QIO_AI2_GOOD, 0};
constexpr u8 kRepeat = 2;
constexpr u32 kBaud = 1000000;
constexpr u8 kFilterCommand = 132;
constexpr u8 kMeasuringLed = 0x80;
// Each point's active entry, the constants, then each point's defaults entry.
constexpr AiEepromImage::Plan kAi3ImagePlan{{16, 96, 176, 56, 136, 216}, 6, 3, 9, 7};
const QioQ5100AIDriver::Shape kAi3Shape{
    QioQ5100AI3Module::kPoints, QioQ5100AI3Module::kPoints, 1, kAi3Starting, kAi3Fault, true, kAi3ImagePlan};

}  // namespace

const std::array<QioQ5100AI3Module::CycleEntry, QioQ5100AI3Module::kSteps> QioQ5100AI3Module::m_cycleData = {{
    {0, 0, 0, 1, 2, 0},
    {2, 2, 1, 1, 2, 1},
    {1, 0, 0, 0, 2, 0},
    {3, 2, 1, 0, 2, 1},
}};

QioQ5100AI3Module::QioQ5100AI3Module(u8 slot, QioQ5100CycleEnum cycle)
    : QioQ5100AIDriver(slot, QIO_MODULE_AI3, cycle, kAi3Shape) {
    loadPoints();
    const u8 starts[] = {0x00, 0x00, 0x80, 0x00};
    for (std::size_t i = 0; i < m_latchStart.size(); ++i) {
        m_latchStart[i] = std::make_unique<SlaWriteSpiScheduledMessage>(slot, SLA_CHIP_0, starts[i]);
    }
    m_latchDirection = std::make_unique<SlaDDRSpiScheduledMessage>(slot, SLA_CHIP_0, 0xFF);
    m_chipConfig = std::make_unique<DfcTotalConfigSpiScheduledMessage>(slot);
    m_chipConfig->setDeselectAction(SPI_DESELECT_NORMAL);
    m_chipConfig->setVWireConfig(static_cast<DfcVwireState>(8));
    m_chipConfig->setDataReadyConfig(static_cast<DfcDataReadyState>(2));
    m_latchConfigured = std::make_unique<SlaWriteSpiScheduledMessage>(slot, SLA_CHIP_0, kMeasuringLed);
    m_ledLatch = std::make_unique<SlaWriteSpiScheduledMessage>(slot, SLA_CHIP_0, 0x00);
    for (u32 half = 0; half < 2; ++half) {
        m_dsm[half] = std::make_unique<DfcDsmTotalConfigSpiScheduledMessage>(
            slot, 0, static_cast<DsmMuxEnum>(half * 2), static_cast<DsmMiscEnum>(1), static_cast<DsmClockEnum>(0),
            static_cast<DsmGainEnum>(2));
        m_filterConfig[half] = std::make_unique<DfcFilterConfigSpiScheduledMessage>(
            slot, kFilterCommand, static_cast<DfcFilterClockDivisorEnum>(half * 2));
        for (u32 ch = 0; ch < 2; ++ch)
            m_read[half][ch] = std::make_unique<DfcReadFilterCountSpiScheduledMessage>(slot, ch);
    }
    // The filter configuration sets the filter time again with each step.
    m_configCheck = std::make_unique<AiConfigCheck>(slot, m_chipConfig.get(), kFilterCommand);
    m_chipConfig->setBaud(kBaud);
    m_chipConfig->setEnable(0);
    for (u32 half = 0; half < 2; ++half) {
        m_dsm[half]->setBaud(kBaud);
        m_filterConfig[half]->setBaud(kBaud);
        for (auto& read : m_read[half]) read->setBaud(kBaud);
    }
    disableAll62_5mS();
    enableSlowHalf(false);
}

QioQ5100AI3Module::~QioQ5100AI3Module() {
    descheduleHalf(true);
    descheduleHalf(false);
}

void QioQ5100AI3Module::scheduleHalf(bool fast) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    const u32 half = fast ? 0 : 1;
    const unsigned first = fast ? getFirstSlot62_5mS() : getFirstSlot125mS();
    if (fast) {
        s->scheduleMessageAtEnd(first, m_latchStart[0].get());
        s->scheduleMessageAtEnd(first, m_latchDirection.get());
        for (std::size_t i = 1; i < m_latchStart.size(); ++i) s->scheduleMessageAtEnd(first, m_latchStart[i].get());
        s->scheduleMessageAtEnd(first + 1, m_chipConfig.get());
        s->scheduleMessageAtEnd(first + 1, m_latchConfigured.get());
        s->scheduleMessageAtEnd(first + 2, m_ledLatch.get());
    } else {
        m_ee.schedule(first);
    }
    s->scheduleMessageAtEnd(first + 2, m_dsm[half].get());
    s->scheduleMessageAtEnd(first + 2, m_filterConfig[half].get());
    for (auto& read : m_read[half]) s->scheduleMessageAtEnd(first + 3, read.get());
    m_configCheck->schedule(fast, first + 3);
}

void QioQ5100AI3Module::descheduleHalf(bool fast) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    const u32 half = fast ? 0 : 1;
    const unsigned first = fast ? getFirstSlot62_5mS() : getFirstSlot125mS();
    if (fast) {
        for (auto& latch : m_latchStart) s->descheduleMessage(first, latch.get());
        s->descheduleMessage(first, m_latchDirection.get());
        s->descheduleMessage(first + 1, m_chipConfig.get());
        s->descheduleMessage(first + 1, m_latchConfigured.get());
        s->descheduleMessage(first + 2, m_ledLatch.get());
    } else {
        m_ee.deschedule(first);
    }
    s->descheduleMessage(first + 2, m_dsm[half].get());
    s->descheduleMessage(first + 2, m_filterConfig[half].get());
    for (auto& read : m_read[half]) s->descheduleMessage(first + 3, read.get());
    m_configCheck->deschedule(fast, first + 3);
}

// The setting, filter configuration and reads of a half (and in the fast half the LED latch).
void QioQ5100AI3Module::enableHalf(bool fast, bool on) {
    const u32 half = fast ? 0 : 1;
    m_dsm[half]->setEnable(on ? 1 : 0);
    m_filterConfig[half]->setEnable(on ? 1 : 0);
    for (auto& read : m_read[half]) read->setEnable(on ? 1 : 0);
    m_configCheck->enable(fast, on);
    if (fast) m_ledLatch->setEnable(on ? 1 : 0);
}

void QioQ5100AI3Module::disableAll62_5mS() {
    for (auto& latch : m_latchStart) latch->setEnable(0);
    m_latchDirection->setEnable(0);
    m_chipConfig->setEnable(0);
    m_latchConfigured->setEnable(0);
    enableHalf(true, false);
}

bool QioQ5100AI3Module::typeRight() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_AI3;
}

void QioQ5100AI3Module::clearCounts() {
    for (AiChain& chain : m_chains) chain.restart();
    for (Point& p : m_points) {
        p.count.fill(0);
        p.statusByte.fill(0xBF);
        p.ages.restart();
    }
}

// Measuring starts or resumes: the LED byte's measuring bit, and a counter that looks for a
// range fault one cycle on.
void QioQ5100AI3Module::startMeasuring() {
    m_led |= kMeasuringLed;
    m_miscCounter = kMiscCounterStart;
}

void QioQ5100AI3Module::advanceSequence(bool fast) {
    u8 misc = 1;
    if (fast) {
        misc = m_fastMisc;
        m_fastMisc = 1;
    } else {
        // Every 128 cycles a point over or under range gets the other modulator setting once.
        bool outOfRange = false;
        for (const Point& p : m_points) {
            outOfRange = outOfRange || p.record.status == QIO_AI_OVER_RANGE || p.record.status == QIO_AI_UNDER_RANGE;
        }
        if (m_miscCounter % 128 == 0 && outOfRange) misc = 2;
        ++m_miscCounter;
    }
    stepSequence(fast, misc);
}

void QioQ5100AI3Module::stepSequence(bool fast, u8 misc) {
    const u32 half = fast ? 0 : 1;
    const CycleEntry& e = m_cycleData[m_step % kSteps];
    {
        // Whole before the slot sends them: a late callback may run while it goes out.
        qio::IntLockGuard lock;
        m_dsm[half]->setTotalConfig(0, static_cast<DsmMuxEnum>(e.mux), static_cast<DsmMiscEnum>(misc),
                                    static_cast<DsmClockEnum>(0), static_cast<DsmGainEnum>(2));
        m_filterConfig[half]->setDfcFilterConfig(kFilterCommand, static_cast<DfcFilterClockDivisorEnum>(e.filterValue));
    }
    for (AiChain& chain : m_chains) chain.loaded(0);  // one cycle serves every range
    m_fileEntry = (m_step + kSteps - 2) % kSteps;
    ++m_step;
    if (!fast && m_step >= kSteps) m_step = 0;
}

QioQ5100AI3Module::HalfReading QioQ5100AI3Module::takeReadings(bool fast) {
    const u32 half = fast ? 0 : 1;
    HalfReading r{};
    // All of one exchange, even when a late callback runs while the slot goes out. The half's
    // setting and filter configuration go out together, and so do its two reads.
    qio::IntLockGuard lock;
    const u32 other = 1 - half;
    const u32 writes = m_dsm[half]->takeExchanges(), configs = m_filterConfig[half]->takeExchanges();
    r.take = AiChain::Take::File;
    r.ok = m_dsm[half]->wasCommandOk() && m_filterConfig[half]->wasCommandOk();
    for (u32 ch = 0; ch < 2; ++ch) {
        DfcReadFilterCountSpiScheduledMessage& read = *m_read[half][ch];
        // Modulator 0 converts the other half's setting, modulator 1 the input its filter
        // configuration chose.
        const bool inTurn =
            aiOtherSettingInTurn(*m_dsm[other], read) && aiOtherSettingInTurn(*m_filterConfig[other], read);
        const AiChain::Take take = m_chains[ch].take(inTurn && writes == configs ? writes : 0, read.takeExchanges());
        if (take == AiChain::Take::Hold || r.take == AiChain::Take::File) r.take = take;
        r.status[ch] = read.getFilterStatus();
        r.count[ch] = read.getRawFilterCount();
        r.exchangedAt[ch] = read.lastExchangedAt();
        if ((r.status[ch] & 0x60) != 0x40) r.ok = false;
        // A chip that no longer converts answers its last count again, toggle and all.
        if (!m_chains[ch].toggled(half, r.status[ch] & AiChain::kDataReadyToggle, read.lastExchangeOrder(),
                                  m_read[other][ch]->lastExchangeOrder())) {
            r.ok = false;
        }
    }
    return r;
}

void QioQ5100AI3Module::passReadings(bool fast) { takeReadings(fast); }

bool QioQ5100AI3Module::fileReadings(bool fast) {
    const HalfReading r = takeReadings(fast);
    if (r.take == AiChain::Take::Hold) return true;
    if (!r.ok || r.take != AiChain::Take::File) return r.ok;
    const CycleEntry& e = m_cycleData[m_fileEntry];
    const u32 points[] = {e.point0, e.point1}, inputs[] = {e.input0, e.input1};
    for (u32 ch = 0; ch < 2; ++ch) {
        Point& p = m_points[points[ch] % kPoints];
        p.count[inputs[ch] & 1] = r.count[ch];
        p.statusByte[inputs[ch] & 1] = r.status[ch];
        p.ages.filed(inputs[ch] & 1, r.exchangedAt[ch]);
    }
    return true;
}

void QioQ5100AI3Module::startFast() {
    for (auto& latch : m_latchStart) latch->setEnable(1);
    m_latchDirection->setEnable(1);
    m_chipConfig->takeExchanges();  // what it answered before this start is no answer to it
    m_chipConfig->setEnable(1);
    m_latchConfigured->setEnable(1);
    enableHalf(true, true);
    startMeasuring();
    m_fastMisc = 2;
}

void QioQ5100AI3Module::measureFast() {
    m_startAttempts = 0;
    disableAll62_5mS();
    enableHalf(true, true);
    // What the chip answers the settings of its start is no reading.
    for (AiChain& chain : m_chains) chain.restart();
}

void QioQ5100AI3Module::startFailed() {
    for (Point& p : m_points) p.record = kUnacknowledged;
}

void QioQ5100AI3Module::standby62_5mS() {
    for (Point& p : m_points) {
        p.valueFilter = 0;
        p.repeat = 0;
        p.valid = 0;
    }
}

void QioQ5100AI3Module::resumeFast() {
    disableAll62_5mS();
    enableHalf(true, true);
    m_step = 0;
    startMeasuring();
    m_fastMisc = 2;
}

// State 7: the second reading after resuming.
void QioQ5100AI3Module::moreStates62_5mS(bool right) {
    if (m_driverState == 7 && (!right || !fileReadings(true))) restart(true);
}

std::unique_ptr<QioQ5100Module> QioQ5100AI3Module::update125mS() {
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_STANDBY || mode == QIO_STATE_CHANGING_TO_SECONDARY) m_ee.setIdle();
    return QioQ5100AIDriver::update125mS();
}

void QioQ5100AI3Module::startSlow() {
    m_miscCounter = kMiscCounterStart;
    for (Point& p : m_points) p.repeat = kRepeat;
}

void QioQ5100AI3Module::measureSlow() {
    if (fileReadings(false)) {
        convertPoints();
    } else {
        m_driverState = 0;
        setFaultValues();
    }
}

void QioQ5100AI3Module::firstSlowReading(bool right) {
    m_driverState = 7;
    // The first reading after a standby, whose messages did not go out, starts the sequence.
    for (AiChain& chain : m_chains) chain.takeNextAsItComes();
    if (!right || !fileReadings(false)) restart(false);
}

void QioQ5100AI3Module::moreStates125mS(bool right) {
    if (m_driverState != 7) return;
    if (!right || !fileReadings(false)) {
        restart(false);
    } else {
        resumeMeasuring();
    }
}
