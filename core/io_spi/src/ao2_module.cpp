// The two-channel analogue output driver: its messages, the driver states, the counts, the point
// statuses and LEDs, and the buffer exchange. Calibration is in ao2_calibration.cpp.
#include "io_spi/ao2_module.h"

#include <cmath>

#include "base/module_wire.h"
#include "board/spi_scheduler.h"
#include "io_spi/ai_chain.h"
#include "io_spi/io_functions.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace {

constexpr u8 kPinLit = 6, kPinDark = 7;
constexpr f32 kVoltsTop = 10500.0f, kVoltsBottom = -500.0f;
constexpr f32 kMilliampsTop = 20.5f, kMilliampsBottom = -0.1f;
// A last clamp on the counts after calibration, separate from the demand limits: large trims can
// reach it with a demand in range.
constexpr f32 kCountTop = 54591.0f, kCountBottom = 10945.0f;
constexpr u8 kFilterDivisor = 1;
// The toggle bit reads 0 or 0x80, so this value differs from both and the first comparison of a
// run cannot fail on it.
constexpr u8 kToggleUnknown = 0x7F;
// The ends of the hold counter. From -10, eleven passes in the starting state bring it to 1, and
// above 0 the point is shown as failed; at 5 it stops climbing, so five passes in other states
// bring it back to 0.
constexpr i8 kHoldLow = -10, kHoldHigh = 5;

ScheduledMessage* msg(ScheduledMessage* m) { return m; }

}  // namespace

// Both tables are indexed by range, 0 for voltage and 1 for current. They fix the two points of
// the count scale and the setpoints a calibration begins with.
const std::array<f32, QioQ5100AO2Module::kCalRanges> QioQ5100AO2Module::m_calibrationRefLow = {1000.0f, 2.0f};
const std::array<f32, QioQ5100AO2Module::kCalRanges> QioQ5100AO2Module::m_calibrationRefHigh = {9000.0f, 18.0f};
const std::array<u32, 3> QioQ5100AO2Module::m_calType = {0, 0, 1};
const std::array<u32, QioQ5100AO2Module::kCalRanges> QioQ5100AO2Module::m_calOutputType = {QIO_AO_VOLTAGE,
                                                                                           QIO_AO_CURRENT};

QioQ5100AO2Module::QioQ5100AO2Module(u8 slot) : QioQ5100Module(slot, QIO_MODULE_AO2, QIO_CYCLE_SLOW) {
    m_delayA = std::make_unique<DfcDelaySpiScheduledMessage>(slot);
    m_delayB = std::make_unique<DfcDelaySpiScheduledMessage>(slot);
    m_reset = std::make_unique<ResetSpiScheduledMessage>(slot);
    m_dataReady = std::make_unique<DfcDataReadySpiScheduledMessage>(slot, static_cast<DfcDataReadyState>(kPinLit));
    m_vwire = std::make_unique<DfcVWireSpiScheduledMessage>(slot, static_cast<DfcVwireState>(kPinLit));
    m_totalConfig = std::make_unique<DfcTotalConfigSpiScheduledMessage>(slot);
    for (unsigned port = 0; port < 2; ++port) {
        m_totalConfig->setPortABDMode(port, static_cast<DfcABDModeEnum>(module_wire::kFilterPortOutputMode));
        m_totalConfig->setPortFilterTimeDivisor(port, static_cast<DfcFilterClockDivisorEnum>(kFilterDivisor));
    }
    m_checkConfig = std::make_unique<DfcCheckTotalConfigSpiScheduledMessage>(slot, m_totalConfig.get());
    m_eeWriteEnable = std::make_unique<EEWriteEnableSpiScheduledMessage>(slot);
    m_eeWrite = std::make_unique<EEWriteSpiScheduledMessage>(slot, kTrimAddress, 2, m_writeData.data(), SCI_MODE);
    m_led = std::make_unique<LedSpiScheduledMessage>(slot);
    for (int c = 0; c < kChannels; ++c) {
        const unsigned port = static_cast<unsigned>(channelToPort(c));
        // 24 bytes are the whole image of a channel: two factory and two trim records of three
        // 2-byte words each.
        m_eeRead[c] = std::make_unique<EEReadSpiScheduledMessage>(
            slot, static_cast<u8>(kBlockAddress + kBlockStride * c), 24, SCI_MODE);
        m_eeRead[c]->setEnable(0);
        m_iocConfig[c] = std::make_unique<DfcIocTotalConfigSpiScheduledMessage>(slot, port);
        m_limit[c] = std::make_unique<DfcIocLimitOutputSpiScheduledMessage>(slot, port);
        m_drive[c] = std::make_unique<DfcIocDriveOutputSpiScheduledMessage>(slot, port);
        m_readCount[c] = std::make_unique<DfcReadFilterCountSpiScheduledMessage>(slot, port);
    }
    m_eeWriteEnable->setEnable(0);
    m_eeWrite->setEnable(0);
    m_reset->setEnable(0);
    m_led->setEnable(0);
    PreemptionLock lock;
    for (int c = 0; c < kChannels; ++c) {
        copyConfiguration(c);
        if (const QioAODataRecord* data = qioQ5100AOData(slot, static_cast<u32>(c))) {
            m_ch[c].demand = m_ch[c].type == QIO_AO_NONE ? 0.0f : data->demand.load();
        }
    }
}

QioQ5100AO2Module::~QioQ5100AO2Module() { descheduleAll(); }

// The messages of the driver's four 125 ms slots, in their order within each slot.
template <typename Fn>
void QioQ5100AO2Module::forEachScheduled(Fn fn) {
    // Scheduling and descheduling both walk this list, so a message is taken out of the same slot
    // it was put in. The order within a slot matters as well: the EEPROM write enable stands
    // before the write, and a channel's configuration before its count read.
    const unsigned l = getFirstSlot125mS();
    fn(l, msg(m_delayB.get()));
    for (ScheduledMessage* m :
         {msg(m_delayA.get()), msg(m_led.get()), msg(m_eeWriteEnable.get()), msg(m_eeWrite.get()), msg(m_reset.get()),
          msg(m_eeRead[0].get()), msg(m_drive[0].get()), msg(m_eeRead[1].get()), msg(m_drive[1].get())}) {
        fn(l + 1, m);
    }
    for (ScheduledMessage* m :
         {msg(m_dataReady.get()), msg(m_vwire.get()), msg(m_limit[0].get()), msg(m_limit[1].get())})
        fn(l + 2, m);
    for (ScheduledMessage* m : {msg(m_totalConfig.get()), msg(m_checkConfig.get()), msg(m_iocConfig[0].get()),
                                msg(m_readCount[0].get()), msg(m_iocConfig[1].get()), msg(m_readCount[1].get())}) {
        fn(l + 3, m);
    }
}

void QioQ5100AO2Module::schedule() {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    forEachScheduled([&](unsigned slot, ScheduledMessage* m) {
        // The delay goes to this module's own subslot; the others are appended, which keeps the
        // order of the list.
        if (m == m_delayB.get()) {
            s->scheduleMessageAtSubslot(slot, getSubslot(), m);
        } else {
            s->scheduleMessageAtEnd(slot, m);
        }
    });
}

// Whatever path deletes the driver, none of its messages stays in the scheduler.
void QioQ5100AO2Module::descheduleAll() {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr || m_messagesScheduled == 0) return;
    // Cleared so that a second call, as from the destructor after a rebuild, does nothing.
    m_messagesScheduled = 0;
    forEachScheduled([&](unsigned slot, ScheduledMessage* m) { s->descheduleMessage(slot, m); });
}

bool QioQ5100AO2Module::slotIsAo2() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_AO2;
}

bool QioQ5100AO2Module::rawIsAo2() const {
    return qioQ5100ModuleGetRawType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_AO2;
}

void QioQ5100AO2Module::disableAllDfcMessages() {
    for (ScheduledMessage* m : {msg(m_delayA.get()), msg(m_delayB.get()), msg(m_reset.get()), msg(m_dataReady.get()),
                                msg(m_vwire.get()), msg(m_totalConfig.get()), msg(m_checkConfig.get())}) {
        m->setEnable(0);
    }
    for (int c = 0; c < kChannels; ++c) {
        for (ScheduledMessage* m :
             {msg(m_iocConfig[c].get()), msg(m_limit[c].get()), msg(m_drive[c].get()), msg(m_readCount[c].get())}) {
            m->setEnable(0);
        }
    }
}

// The run messages of both channels, from a configured chip (a start or a takeover), and the
// read-back that shows the chip still holds its configuration.
void QioQ5100AO2Module::enableRun() {
    m_led->setOn();
    m_led->setEnable(1);
    m_dataReady->setDeselectAction(SPI_DESELECT_NORMAL);
    m_vwire->setDeselectAction(SPI_DESELECT_NORMAL);
    m_dataReady->setEnable(1);
    m_vwire->setEnable(1);
    m_checkConfig->setEnable(1);
    for (int c = 0; c < kChannels; ++c) {
        for (ScheduledMessage* m :
             {msg(m_iocConfig[c].get()), msg(m_limit[c].get()), msg(m_drive[c].get()), msg(m_readCount[c].get())}) {
            m->setEnable(1);
        }
        m_ch[c].lastToggle = kToggleUnknown;
        m_ch[c].checkFailed = 0;
        // The age of the last check counts from now, so a new run has its full time before it is
        // shown as unverified.
        m_ch[c].checkedAt = ai_chain::now();
    }
    configureRuntimeMessages();
    forgetExchanges();
    // The first checks of a run are judged more loosely; runCheck sets these flags as conclusive
    // checks come in.
    m_firstRunDone = 0;
    m_secondRunDone = 0;
}

// What went out before the run (or its restart) is no answer to it.
void QioQ5100AO2Module::forgetExchanges() {
    qio::IntLockGuard lock;
    m_checkConfig->takeExchanges();
    for (int c = 0; c < kChannels; ++c) {
        for (ScheduledMessage* m :
             {msg(m_iocConfig[c].get()), msg(m_limit[c].get()), msg(m_drive[c].get()), msg(m_readCount[c].get())}) {
            m->takeExchanges();
        }
    }
}

// Turns the demand into counts on the line through the two trimmed calibration points. With the
// default voltage record, no trims and a demand of 5000, f is (5000 - 1000) / 8000 = 0.5 and the
// result is 0.5 * 22550 + 21253 = 32528. As a side effect it records under, over and nanDemand for
// the next point status.
u16 QioQ5100AO2Module::getCounts(int channel) {
    Channel& c = m_ch[channel & 1];
    c.under = 0;
    c.over = 0;
    f32 d = c.demand;
    // A demand that is not a number has no place on the scale: the point drives 0.0 in its own
    // type and says its configuration is not usable.
    c.nanDemand = std::isnan(d) ? 1 : 0;
    if (c.nanDemand != 0) d = 0.0f;
    const bool volts = c.type == QIO_AO_VOLTAGE;
    const u32 k = volts ? 0 : 1;
    const f32 top = volts ? kVoltsTop : kMilliampsTop, bottom = volts ? kVoltsBottom : kMilliampsBottom;
    if (d > top) {
        d = top;
        c.over = 1;
    } else if (d < bottom) {
        d = bottom;
        c.under = 1;
    }
    // 0 at the low reference and 1 at the high one; demands outside them give values below 0 or
    // above 1 and follow the same line.
    const f32 f = (d - m_calibrationRefLow[k]) / (m_calibrationRefHigh[k] - m_calibrationRefLow[k]);
    const AOC_CAL_DATA_T& fr = factory(channel, k);
    const AOC_CAL_DATA_T& tr = trim(channel, k);
    // Trims are signed, so 65507 in the record means -29 counts.
    const i32 lowCount = static_cast<i32>(fr.a.get()) + static_cast<i16>(tr.a.get());
    const i32 highCount = static_cast<i32>(fr.b.get()) + static_cast<i16>(tr.b.get());
    f32 n = f * static_cast<f32>(highCount - lowCount) + static_cast<f32>(lowCount);
    if (n < kCountBottom) {
        n = kCountBottom;
        c.under = 1;
    } else if (n > kCountTop) {
        n = kCountTop;
        c.over = 1;
    }
    return static_cast<u16>(static_cast<i32>(n));
}

void QioQ5100AO2Module::configureRuntimeMessages() {
    for (int c = 0; c < kChannels; ++c) {
        const u16 count = getCounts(c);
        m_limit[c]->setDemandCount(count);
        m_drive[c]->setDemandCount(count);
        m_iocConfig[c]->setDout(m_ch[c].type != QIO_AO_VOLTAGE);
    }
}

// Takes the configured type and range, and replaces an unusable one by the full voltage range with
// configInvalid set. updateBuffers125ms then demands 0, which with the default record and no trims
// is -0.125 * 22550 + 21253, or 18434 counts.
void QioQ5100AO2Module::copyConfiguration(int channel) {
    Channel& c = m_ch[channel & 1];
    const QioAOConfigRecord* cfg = qioQ5100AOConfig(getSlot(), static_cast<u32>(channel));
    if (cfg == nullptr) return;
    c.type = cfg->outputType.load();
    c.low = cfg->rangeLow.load();
    c.high = cfg->rangeHigh.load();
    bool valid = false;
    switch (c.type) {
        case QIO_AO_NONE:
            c.low = kMilliampsBottom;
            c.high = kMilliampsTop;
            valid = true;
            break;
        // Each comparison is false for a NaN limit, so such a range is refused too.
        case QIO_AO_VOLTAGE: valid = c.low < c.high && c.low >= kVoltsBottom && c.high <= kVoltsTop; break;
        case QIO_AO_CURRENT: valid = c.low < c.high && c.low >= kMilliampsBottom && c.high <= kMilliampsTop; break;
        default: break;
    }
    c.configInvalid = valid ? 0 : 1;
    if (!valid) {
        c.type = QIO_AO_VOLTAGE;
        c.low = kVoltsBottom;
        c.high = kVoltsTop;
    }
}

// Exchanges one channel at a time under the preemption lock, then updates the counts once both are
// done. With no calibration request it takes configuration and demand from the buffers; with one,
// the calibration sets type and demand and the configured values wait.
void QioQ5100AO2Module::updateBuffers125ms() {
    const u8 m = getSlot();
    const u32 mode = getModuleState();
    for (int ch = 0; ch < kChannels; ++ch) {
        PreemptionLock lock;
        Channel& c = m_ch[ch];
        QioAODataRecord* data = qioQ5100AOData(m, static_cast<u32>(ch));
        const QioAOCalDataRecord* cal = qioQ5100AOCalData(m, static_cast<u32>(ch));
        if (data == nullptr || cal == nullptr) continue;
        // A failure seen since the last exchange is reported even if the status has changed
        // meanwhile; the latch is cleared at the end of the pass.
        if (c.latch != 0) c.status = AO_STATUS_FAILED;
        if (cal->request.load() == 0) {
            copyConfiguration(ch);
            c.demand = c.configInvalid != 0 || c.type == QIO_AO_NONE ? 0.0f : data->demand.load();
            if (mode == QIO_STATE_ACTIVE) {
                data->status.store(shownStatus(c));
                data->userCalibrated.store(c.type == QIO_AO_NONE ? 0 : c.userPresent[m_calType[c.type % 3]]);
            } else if (mode == QIO_STATE_STANDBY) {
                // In standby the buffer is the source: the status found there is what a takeover
                // starts from.
                c.status = data->status.load();
            }
        } else {
            calibrationHandshake(ch);
            if (mode == QIO_STATE_ACTIVE) data->status.store(shownStatus(c));
        }
        c.latch = 0;
    }
    configureRuntimeMessages();
}

void QioQ5100AO2Module::update62_5mS() {}

// The order is fixed: mode and scheduling first, then the EEPROM, the driver state, the
// calibration, and last the status and LEDs, which depend on the others. Returns null except on a
// rebuild, where the caller gets what rebuild returns.
std::unique_ptr<QioQ5100Module> QioQ5100AO2Module::update125mS() {
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_STANDBY || mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
        // 2 is EE_IDLE, which keeps the reads off; the 0 set further down is EE_START, which has
        // the records read again.
        m_eepromState = 2;
        m_driverState = AO_DRIVER_STANDBY;
    } else if (mode == QIO_STATE_CHANGING_TO_PRIMARY) {
        // A takeover from standby spans three passes: the first restarts the EEPROM read, the
        // second resumes the run messages, the third sets the active mode. A driver found in
        // another state goes active at once.
        if (m_driverState == AO_DRIVER_STANDBY) {
            m_driverState = AO_DRIVER_TAKEOVER_READING;
            m_eepromState = 0;
            for (Channel& c : m_ch) c.latch = 0;
        } else if (m_driverState == AO_DRIVER_TAKEOVER_READING) {
            m_driverState = AO_DRIVER_TAKEOVER_RESUME;
        } else {
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
        }
    }
    if (m_messagesScheduled == 0) {
        schedule();
        m_messagesScheduled = 1;
        disableAllDfcMessages();
        m_led->setOff();
        m_led->setEnable(0);
        m_eepromState = 0;
    }
    if (getExpectedChanged() != 0) m_driverState = AO_DRIVER_REBUILD;
    updateEepromData125mS();
    for (Channel& c : m_ch) c.outputFault = 0;
    ResetSpiScheduledMessage* baseReset = getResetMessage(getSlot());
    // Gives up the module: its chip messages go off, the base reset goes on, and the next pass
    // looks for a module from the start.
    auto lost = [&] {
        disableAllDfcMessages();
        if (baseReset != nullptr) baseReset->setEnable(1);
        m_driverState = AO_DRIVER_ABSENT;
    };
    switch (m_driverState) {
        // Start and absent are handled alike: both the raw and the reported type must say AO2
        // before the chip is configured. While they do not, the EEPROM state is held at its start,
        // so reading begins afresh with the module.
        case AO_DRIVER_START:
        case AO_DRIVER_ABSENT:
            m_led->setEnable(0);
            if (rawIsAo2() && slotIsAo2()) {
                m_led->setOff();
                m_led->setEnable(1);
                m_delayA->setEnable(1);
                m_reset->setEnable(1);
                m_totalConfig->takeExchanges();  // what it answered before this start is no answer to it
                m_totalConfig->setEnable(1);
                if (baseReset != nullptr) baseReset->setEnable(0);
                m_runCheckCounter = 0;
                m_driverState = AO_DRIVER_CONFIGURING;
            } else {
                disableAllDfcMessages();
                updateResetEnable125mS();
                m_eepromState = 0;
                m_driverState = AO_DRIVER_ABSENT;
            }
            break;
        case AO_DRIVER_CONFIGURING:
            if (!slotIsAo2()) {
                disableAllDfcMessages();
                m_eepromState = 0;
                m_driverState = AO_DRIVER_ABSENT;
            } else if (configurationAcknowledged()) {
                m_delayA->setEnable(0);
                m_reset->setEnable(0);
                m_totalConfig->setEnable(0);
                m_delayB->setEnable(1);
                enableRun();
                m_runCheckCounter = 0;
                m_driverState = AO_DRIVER_RUNNING;
            }
            break;
        case AO_DRIVER_RUNNING:
            m_delayB->setEnable(0);
            // A good check sets this to 2, so the next pass judges at 3, where a failure leads to
            // a restart. At 1 or 2, early in a run, a failure just marks the point.
            ++m_runCheckCounter;
            // A module re-seated or whose supply dipped between two ident reads answers as before,
            // but its chip has forgotten its configuration and drives nothing: configure it again.
            // A read-back the host let pass holds the one before it, and says nothing.
            if (!rawIsAo2() || !configurationKept()) {
                restartModule();
            } else {
                runCheck();
            }
            break;
        case AO_DRIVER_REBUILD:
            // No message may remain scheduled when this driver is replaced. The pass ends here,
            // without status or LEDs.
            descheduleAll();
            if (baseReset != nullptr) baseReset->setEnable(1);
            return rebuild();
        case AO_DRIVER_STANDBY:
            disableAllDfcMessages();
            for (ScheduledMessage* m : {msg(m_led.get()), msg(m_eeWriteEnable.get()), msg(m_eeWrite.get()),
                                        msg(m_eeRead[0].get()), msg(m_eeRead[1].get())}) {
                m->setEnable(0);
            }
            break;
        case AO_DRIVER_TAKEOVER_READING:
            if (!slotIsAo2() || (m_ch[0].status == AO_STATUS_FAILED && m_ch[1].status == AO_STATUS_FAILED)) lost();
            break;
        case AO_DRIVER_TAKEOVER_RESUME:
            if (!slotIsAo2()) {
                lost();
                break;
            }
            // This path skips the reset and the total configuration, because the chip is taken as
            // already configured; the read-back in the running state shows whether that holds.
            enableRun();
            // outputFault was cleared above, so it is rebuilt from the status the buffer gave, and
            // a fault known before the takeover stays visible.
            for (Channel& c : m_ch) c.outputFault = c.status == AO_STATUS_OUTPUT_FAULT ? 1 : 0;
            m_driverState = AO_DRIVER_RUNNING;
            break;
        default: break;
    }
    if (getModuleState() == QIO_STATE_ACTIVE) updateCalibrationState();
    // Comes after the calibration step, so mayProceed set here governs the step of the next pass.
    generatePointStatus();
    driveChannelLeds();
    return nullptr;
}

// The module is taken through its reset and configured again once it answers as an AO2.
void QioQ5100AO2Module::restartModule() {
    disableAllDfcMessages();
    m_reset->setEnable(1);
    m_eepromState = 0;
    m_driverState = AO_DRIVER_ABSENT;
}

bool QioQ5100AO2Module::configurationAcknowledged() {
    qio::IntLockGuard lock;
    return m_totalConfig->takeExchanges() != 0 && m_totalConfig->wasCommandOk();
}

bool QioQ5100AO2Module::configurationKept() {
    qio::IntLockGuard lock;
    return m_checkConfig->takeExchanges() == 0 || m_checkConfig->configurationKept();
}

QioQ5100AO2Module::RunReading QioQ5100AO2Module::takeRunReading(int channel) {
    const int ch = channel & 1;
    qio::IntLockGuard lock;
    bool conclusive = true;
    for (ScheduledMessage* m :
         {msg(m_iocConfig[ch].get()), msg(m_limit[ch].get()), msg(m_drive[ch].get()), msg(m_readCount[ch].get())}) {
        // takeExchanges stands first in the expression so that it runs for all four messages even
        // after one was inconclusive; otherwise an old count would spill into the next check.
        // Exactly one exchange is asked for, since after two the toggle bit could be back where it
        // was.
        conclusive = m->takeExchanges() == 1 && conclusive;
    }
    const bool echoed = m_iocConfig[ch]->wasCommandOk() && m_limit[ch]->wasCommandOk() && m_drive[ch]->wasCommandOk();
    return {conclusive, m_readCount[ch]->getFilterStatus(), m_readCount[ch]->getRawFilterCount(), echoed,
            m_readCount[ch]->lastExchangedAt()};
}

// Each channel's filter-count reply proves the chip is running (fixed pattern, toggling bit) and
// the echoes prove it took the channel's configuration and count. A check the host kept from
// telling anything (a message let pass or sent twice) counts neither way.
void QioQ5100AO2Module::runCheck() {
    const u8 counterBefore = static_cast<u8>(m_runCheckCounter - 1);
    bool anyConclusive = false;
    for (int ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        const RunReading r = takeRunReading(ch);
        const u8 toggle = r.status & 0x80;
        if (!r.conclusive) {
            // Even an inconclusive reply supplies the bit the next one is compared with.
            c.lastToggle = toggle;
            continue;
        }
        anyConclusive = true;
        bool acceptable = true;
        // Checks tighten in steps: the fixed pattern, bit 6 set and bit 5 clear, counts from the
        // second conclusive check of a run and the toggle from the third. Replies 0xC0 and then
        // 0x40 pass both; 0xC0 twice fails on the toggle.
        if (m_firstRunDone != 0) acceptable = (r.status & 0x60) == 0x40;
        if (m_secondRunDone != 0) acceptable = acceptable && toggle != c.lastToggle;
        c.lastToggle = toggle;
        if (r.echoed && acceptable) {
            // From the third conclusive check a nonzero filter count means an output fault; before
            // that the fault already in the status is carried on.
            c.outputFault =
                m_secondRunDone != 0 ? (r.count != 0 ? 1 : 0) : (c.status == AO_STATUS_OUTPUT_FAULT ? 1 : 0);
            c.checkFailed = 0;
            c.checkedAt = r.exchangedAt;
            // generatePointStatus shows the points as good at exactly 2. The value also spares the
            // module: if channel 0 passes, a failure of channel 1 finds 2 here and marks that
            // point instead of restarting both.
            m_runCheckCounter = 2;
        } else if (m_runCheckCounter > 2) {
            restartModule();
            return;
        } else {
            // A channel failing after a good one: the module keeps running, the point says so.
            c.checkFailed = 1;
        }
    }
    if (!anyConclusive) {
        // This cycle said nothing: as if it had not run.
        m_runCheckCounter = counterBefore;
        return;
    }
    // One conclusive channel is enough to advance the stage of the run for both.
    if (m_firstRunDone == 0) {
        m_firstRunDone = 1;
    } else {
        m_secondRunDone = 1;
    }
}

// Works by precedence, with later rules overriding earlier ones: driver state, configuration and
// measured faults, failed check, hold, unused point, calibration, and last the startup countdown.
void QioQ5100AO2Module::generatePointStatus() {
    for (Channel& c : m_ch) c.mayProceed = 1;
    if (m_startupCountdown != 0) --m_startupCountdown;
    auto failAll = [this] {
        for (Channel& c : m_ch) {
            c.status = AO_STATUS_FAILED;
            c.latch = 1;
        }
    };
    if (!slotIsAo2()) {
        failAll();
        return;
    }
    switch (m_driverState) {
        case AO_DRIVER_START:
        case AO_DRIVER_CONFIGURING:
        case AO_DRIVER_REBUILD:
            for (Channel& c : m_ch) c.status = AO_STATUS_FAILED;
            break;
        case AO_DRIVER_RUNNING:
            if (m_runCheckCounter == 2) {
                for (Channel& c : m_ch) c.status = AO_STATUS_GOOD;
            }
            break;
        case AO_DRIVER_STANDBY:
        case AO_DRIVER_TAKEOVER_READING:
        case AO_DRIVER_TAKEOVER_RESUME: break;
        default: failAll(); return;
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        if (c.configInvalid != 0 || c.nanDemand != 0) {
            c.status = AO_STATUS_CONFIG_INVALID;
        } else if (c.status == AO_STATUS_GOOD) {
            // A good status is refined by the first match: missing factory data hides a fault, and
            // a fault hides the range flags.
            if (m_ch[ch].factoryValid[rangeInUse(ch)] == 0) {
                if (getModuleState() == QIO_STATE_ACTIVE) c.status = AO_STATUS_NOT_CALIBRATED;
            } else if (c.outputFault != 0) {
                c.status = AO_STATUS_OUTPUT_FAULT;
            } else if (c.under != 0) {
                c.status = AO_STATUS_UNDER_RANGE;
            } else if (c.over != 0) {
                c.status = AO_STATUS_OVER_RANGE;
            }
        }
        // Overrides the configuration status too: without an accepted reply the point counts as
        // failed.
        if (m_driverState == AO_DRIVER_RUNNING && c.checkFailed != 0) c.status = AO_STATUS_FAILED;
        if (c.status == AO_STATUS_STARTING) {
            if (c.hold < kHoldHigh) ++c.hold;
        } else if (c.hold > kHoldLow) {
            --c.hold;
        }
        if (c.hold > 0) c.status = AO_STATUS_FAILED;
        if (c.type == QIO_AO_NONE) c.status = AO_STATUS_GOOD;
        if (c.calState != 0) {
            // Decided before the calibrating status hides the real one; calibrationStep aborts on
            // a measured value unless it finds 5.
            if (c.status == AO_STATUS_GOOD || c.status == AO_STATUS_NOT_CALIBRATED) c.mayProceed = 5;
            c.status = AO_STATUS_CALIBRATING;
        }
        if (m_startupCountdown != 0) c.status = AO_STATUS_STARTING;
        // Makes the failure survive until the next buffer exchange, even if a later pass changes
        // the status.
        if (c.status == AO_STATUS_FAILED) c.latch = 1;
        // A good run no check could look at for longer than a reading serves (a host that keeps it
        // from its cycles): the output is driven as before, but nothing shows it; it is shown as
        // starting until a check does.
        c.unverified = m_driverState == AO_DRIVER_RUNNING && c.status == AO_STATUS_GOOD &&
                               ai_chain::now() - c.checkedAt > ai_chain::staleTicks()
                           ? 1
                           : 0;
    }
}

void QioQ5100AO2Module::driveChannelLeds() {
    for (int ch = 0; ch < kChannels; ++ch) {
        u32 led = LED_STATE_OFF;
        switch (shownStatus(m_ch[ch])) {
            case AO_STATUS_FAILED:
            case AO_STATUS_CONFIG_INVALID:
            case AO_STATUS_OUTPUT_FAULT: led = LED_STATE_ON; break;
            case AO_STATUS_NOT_CALIBRATED: led = LED_STATE_BLINK; break;
            case AO_STATUS_CALIBRATING: led = LED_STATE_FLASH; break;
            default: break;
        }
        // On a module that is not active the LEDs stay dark, whatever the point status.
        if (getModuleState() != QIO_STATE_ACTIVE) led = LED_STATE_OFF;
        const u8 pin = ledMapState(led) != 0 ? kPinLit : kPinDark;
        // Channel 0 is shown on the data-ready pin and channel 1 on the V-wire pin.
        if (ch == 0) {
            m_dataReady->setState(static_cast<DfcDataReadyState>(pin));
        } else {
            m_vwire->setState(static_cast<DfcVwireState>(pin));
        }
    }
}
