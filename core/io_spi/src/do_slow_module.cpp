// The 4-point output driver: its command word per channel, the exchange with its request words,
// and the driver states.
#include "io_spi/do_slow_module.h"

#include <algorithm>

#include "board/spi_scheduler.h"
#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

namespace {

// Drives four output channels by writing one command per channel into a single message every 125
// ms. exchangePoint copies settings, demands and one-time requests from the shared records, and
// adds the requests to per-channel counts. update125mS moves the driver state and enables the
// message, and cycleComplete125mS then fills it from those counts or makes every channel safe.
// Pulses and valve moves are decided for two halves of the cycle, which is why the valve
// generators tick at 62.5 ms. Status flows back through exchangePoint.
constexpr u32 kVpTickUs = 62500;

// Compares before adding, so the sum cannot wrap: 0xFFFFFFF0 plus 0x20 has room for only 0xF and
// gives 0xFFFFFFFF.
u32 saturatingAdd(u32 a, u32 b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; }

}  // namespace

// Maps a V2 type to its plain counterpart. typesMatch maps both sides, so a fitted DO4_24V2 serves
// where DO4_24 is expected, and the other way round.
QioModuleType SlowDOEquivalent(QioModuleType type) {
    switch (type) {
        case QIO_MODULE_DO4_LGV2: return QIO_MODULE_DO4_LG;
        case QIO_MODULE_DO4_24V2: return QIO_MODULE_DO4_24;
        case QIO_MODULE_RLY4V2: return QIO_MODULE_RLY4;
        default: return type;
    }
}

QioQ5100DoSlowModule::QioQ5100DoSlowModule(u8 slot, QioModuleType type)
    : QioQ5100Module(slot, type, QIO_CYCLE_SLOW),
      m_message(std::make_unique<DigitalOutputSlowSpiScheduledMessage>(slot)) {
    m_message->setEnable(0);
    for (auto& vp : m_vp) vp.setTickRate(kVpTickUs);
    PreemptionLock lock;
    for (int p = 0; p < kPoints; ++p) {
        if (const QioDoPointConfigRecord* c = qioQ5100DoPointConfig(slot, static_cast<u32>(p)))
            m_points[static_cast<std::size_t>(p)].changeCounter = c->changeCounter.load() - 1;
    }
    updateBuffers125ms();
}

// The scheduler was given a raw pointer, so the message must be taken out before it is freed, from
// the same slot it was put in.
QioQ5100DoSlowModule::~QioQ5100DoSlowModule() {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s != nullptr && m_scheduled != 0) s->descheduleMessage(getFirstSlot125mS() + 1, m_message.get());
}

// Raise needs an even point and lower the odd one after it, as the pair shares a generator. Other
// modes pass by comparison with QIO_DO_TPO, so the order of the mode values matters.
bool QioQ5100DoSlowModule::supported(u32 mode, int p) {
    if (mode == QIO_DO_VP_RAISE) return p % 2 == 0;
    if (mode == QIO_DO_VP_LOWER) return p % 2 == 1;
    return mode <= QIO_DO_TPO;
}

bool QioQ5100DoSlowModule::typesMatch(QioModuleType fitted) const {
    return SlowDOEquivalent(fitted) == SlowDOEquivalent(getExpectedType());
}

void QioQ5100DoSlowModule::setReset(bool on) {
    if (ResetSpiScheduledMessage* reset = getResetMessage(getSlot())) reset->setEnable(on ? 1 : 0);
}

void QioQ5100DoSlowModule::failAll() {
    for (qio::DoPointCopy& p : m_points) p.status = QIO_DO_MODULE_FAILED;
}

// Standby is taken up and confirmed in one step from any state. On the way to primary, state 5
// checks the module in the same update125mS call.
void QioQ5100DoSlowModule::operatingModeSteps() {
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_STANDBY || mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        m_driverState = 4;
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
    } else if (mode == QIO_STATE_CHANGING_TO_PRIMARY) {
        if (m_driverState == 4) {
            m_driverState = 5;
            for (qio::DoPointCopy& p : m_points) p.failed = 0;
        }
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
    }
}

std::unique_ptr<QioQ5100Module> QioQ5100DoSlowModule::update125mS() {
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    if (m_scheduled == 0 && scheduler != nullptr) {
        m_message->setEnable(0);
        scheduler->scheduleMessageAtEnd(getFirstSlot125mS() + 1, m_message.get());
        m_scheduled = 1;
    }
    operatingModeSteps();
    // Set after the mode steps so that a changed expected type wins over standby and takeover.
    if (getExpectedChanged() != 0) m_driverState = 3;
    const QioModuleType fitted = qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot());
    switch (m_driverState) {
        case 0:
            m_driverState = 1;
            if (!typesMatch(fitted)) {
                setReset(true);
                failAll();
            }
            [[fallthrough]];
        case 1:
            // Both the type and the raw type must match before commands start. With only the first
            // matching, the reset is released and the driver waits here.
            if (typesMatch(fitted) && typesMatch(qioQ5100ModuleGetRawType(&Q5810IOSystem_16w, getSlot()))) {
                m_message->setEnable(1);
                setReset(false);
                // A module fresh from reset needs its percent and minimum again, so each channel
                // starts the sequence over.
                for (Channel& c : m_channels) c.tpoSetup = 0;
                m_driverState = 2;
            } else if (typesMatch(fitted)) {
                setReset(false);
            } else {
                updateResetEnable125mS();
                failAll();
            }
            break;
        case 2:
            // One failed command or a wrong type ends the run: the message goes off, the module is
            // reset and state 1 starts again.
            if (m_message->wasCommandOk() && typesMatch(fitted)) {
                for (qio::DoPointCopy& p : m_points) p.status = QIO_DO_GOOD;
            } else {
                m_message->setEnable(0);
                setReset(true);
                failAll();
                m_driverState = 1;
            }
            break;
        case 3:
            m_message->setEnable(0);
            if (scheduler != nullptr && m_scheduled != 0) {
                scheduler->descheduleMessage(getFirstSlot125mS() + 1, m_message.get());
                m_scheduled = 0;
            }
            setReset(true);
            return rebuild();
        // On standby the message follows the fitted type each cycle, without touching the reset.
        case 4: m_message->setEnable(typesMatch(fitted) ? 1 : 0); break;
        case 5:
            if (!typesMatch(fitted)) {
                setReset(true);
                failAll();
                m_driverState = 1;
            } else {
                // Takeover goes straight to running with no reset in between, but sends the
                // percent and minimum anew.
                for (Channel& c : m_channels) c.tpoSetup = 0;
                m_message->setEnable(1);
                m_driverState = 2;
            }
            break;
        default: break;
    }
    // Latches a failure for exchangePoint, since the status may be good again by then.
    for (qio::DoPointCopy& p : m_points) {
        if (p.status == QIO_DO_MODULE_FAILED) p.failed = 1;
    }
    return nullptr;
}

// Commands are built while running and on standby; in other states each channel is made safe. Both
// paths end in commandSetupComplete, after the last channel is set.
void QioQ5100DoSlowModule::cycleComplete125mS() {
    if (m_driverState == 2 || m_driverState == 4) {
        configureUpdateMessage();
        return;
    }
    for (unsigned ch = 0; ch < kPoints; ++ch) m_message->setChannelSafe(ch);
    m_message->commandSetupComplete();
}

// Spends the remaining on-time in whole half-cycles. With 3.5 half-cycles left, one call gives on
// and on and keeps 1.5; the next gives on and off and leaves 0, so the output is on for three
// halves.
void QioQ5100DoSlowModule::oneShotHalves(int p, bool* first, bool* second) {
    u32& left = m_channels[static_cast<std::size_t>(p)].oneShotUs;
    *first = left >= kHalfCycleUs;
    if (*first) left -= kHalfCycleUs;
    *second = left >= kHalfCycleUs;
    // What is left after the second half is shorter than a half-cycle and is dropped.
    left = *second ? left - kHalfCycleUs : 0;
}

// Advances the train by two halves, earlier one first. Each period is on for its first half: with
// periodHalves at 6 a pulse is three halves on and three off, and so takes three calls. A pulse is
// counted off only when its period ends.
void QioQ5100DoSlowModule::pulseTrainHalves(int p, bool* first, bool* second) {
    Channel& c = m_channels[static_cast<std::size_t>(p)];
    for (bool* half : {first, second}) {
        *half = false;
        if (c.pulsesLeft == 0) continue;
        *half = c.phase < c.periodHalves / 2;
        if (++c.phase >= c.periodHalves) {
            c.phase = 0;
            --c.pulsesLeft;
        }
    }
}

void QioQ5100DoSlowModule::configureUpdateMessage() {
    for (int p = 0; p < kPoints; ++p) {
        const qio::DoPointCopy& c = m_points[static_cast<std::size_t>(p)];
        const auto ch = static_cast<unsigned>(p);
        Channel& channel = m_channels[static_cast<std::size_t>(p)];
        std::array<bool, 2>& lower = m_lower[static_cast<std::size_t>(p / 2)];
        // Cleared at the start of each pair, so a lower point whose partner is not in raise mode
        // stays off.
        if (p % 2 == 0) lower = {false, false};
        bool first = false, second = false;
        if (!supported(c.mode, p)) {
            m_message->setChannelSafe(ch);
            continue;
        }
        switch (c.mode) {
            case QIO_DO_ON_OFF: m_message->setOnOffState(ch, c.onOff > 0); break;
            case QIO_DO_ONE_SHOT:
                oneShotHalves(p, &first, &second);
                // The inequality acts as an exclusive or: with inversion set, an idle one-shot
                // holds the output on and a pulse turns it off.
                m_message->setVPOutput(ch, first != (c.oneShotInvert != 0), second != (c.oneShotInvert != 0));
                break;
            case QIO_DO_PULSE_TRAIN:
                pulseTrainHalves(p, &first, &second);
                m_message->setVPOutput(ch, first != (c.pulseTrainInvert != 0), second != (c.pulseTrainInvert != 0));
                break;
            case QIO_DO_TPO:
                // The percent and the minimum go in turn, for good: a module whose supply dipped
                // has forgotten its minimum and answers as before, so it is sent again within a
                // cycle. The module's own cycle lasts 2 s or more, so a percent every other 125 ms
                // loses nothing.
                if (channel.tpoSetup == 0 || channel.tpoSetup == 2) {
                    m_message->setTPOPercentOutput(ch, c.tpoDemand);
                    channel.tpoSetup = 1;
                } else if (channel.tpoSetup == 1 && c.tpoMinimumUs <= kLongestModuleMinimumUs) {
                    m_message->setTPOMinimumOnTime(ch, c.tpoMinimumUs);
                    channel.tpoSetup = 2;
                } else {
                    // A minimum the module cannot time keeps the channel off until it changes.
                    m_message->setOnOffState(ch, false);
                    channel.tpoSetup = 3;
                }
                break;
            case QIO_DO_VP_RAISE: {
                QioValvePositioningOutput& vp = m_vp[static_cast<std::size_t>(p / 2)];
                // The two updates are successive ticks of 62.5 ms, so the first half must be
                // computed first.
                vp.update(&first, &lower[0]);
                vp.update(&second, &lower[1]);
                m_message->setVPOutput(ch, first, second);
                break;
            }
            default:  // the lower output of the pair
                m_message->setVPOutput(ch, lower[0], lower[1]);
                lower = {false, false};
                break;
        }
    }
    m_message->commandSetupComplete();
}

void QioQ5100DoSlowModule::exchangePoint(int p, bool standby) {
    qio::DoPointCopy& c = m_points[static_cast<std::size_t>(p)];
    Channel& channel = m_channels[static_cast<std::size_t>(p)];
    const QioDoPointConfigRecord* config = qioQ5100DoPointConfig(getSlot(), static_cast<u32>(p));
    QioDoPointRuntimeRecord* runtime = qioQ5100DoPointRuntime(getSlot(), static_cast<u32>(p));
    if (config == nullptr || runtime == nullptr) return;
    const bool changed = qio::copyDoConfig(*config, &c);
    c.onOff = runtime->onOffDemand.load();
    c.tpoDemand = runtime->tpoDemand.load();
    c.vpDemand = runtime->vpDemand.load();
    c.rejected = supported(c.mode, p) ? 0 : 1;
    switch (c.mode) {
        case QIO_DO_ONE_SHOT: {
            // Requests are taken and cleared in one step, so none is lost or taken twice.
            const bool restart = runtime->oneShotReset.exchange(0) != 0;
            const u32 add = runtime->oneShotPulse.exchange(0);
            // Old time is dropped before the new request is added, so a reset and a pulse arriving
            // together start just the new pulse.
            if (changed || restart) channel.oneShotUs = 0;
            channel.oneShotUs = saturatingAdd(channel.oneShotUs, add);
            break;
        }
        case QIO_DO_PULSE_TRAIN: {
            const bool restart = runtime->pulseTrainReset.exchange(0) != 0;
            const u32 add = runtime->pulseTrainCount.exchange(0);
            if (changed || restart) {
                channel.pulsesLeft = 0;
                channel.phase = 0;
                // Rounds the period up to whole quanta, in 64 bits so the sum cannot overflow. A
                // period of 2.2 quanta becomes 3, or 6 halves; a period of 0 becomes one quantum,
                // or 2 halves. The count is always even, so on and off times are equal.
                const u64 quanta = (u64{c.pulseTrainPeriodUs} + kPulseTrainQuantumUs - 1) / kPulseTrainQuantumUs;
                channel.periodHalves = quanta == 0 ? 2 : static_cast<u32>(quanta * 2);
            }
            channel.pulsesLeft = saturatingAdd(channel.pulsesLeft, add);
            break;
        }
        case QIO_DO_TPO:
            // Starting over also gives a minimum that was refused earlier another try.
            if (changed) channel.tpoSetup = 0;
            break;
        case QIO_DO_VP_RAISE:
            // A raise mode on an odd point must not touch the generator, which belongs to the even
            // point of the pair.
            if (!supported(c.mode, p)) break;
            if (changed) {
                QioValvePositioningOutput& vp = m_vp[static_cast<std::size_t>(p / 2)];
                vp.setInertiauS(c.vpInertiaUs);
                vp.setBacklashuS(c.vpBacklashUs);
                vp.setMinimumOnTime(c.vpMinimumOnUs);
                c.rejected = vp.reset() != 0 ? 1 : 0;
            }
            if (standby) m_vp[static_cast<std::size_t>(p / 2)].reset();
            m_vp[static_cast<std::size_t>(p / 2)].setDemandVelocityPercentage(c.vpDemand);
            break;
        default: break;
    }
    if (standby) {
        // Standby takes over the shared status and returns before the write below.
        c.status = runtime->status.load();
        c.failed = 0;
        return;
    }
    if (getModuleState() == QIO_STATE_ACTIVE && c.failed != 0) {
        c.status = QIO_DO_MODULE_FAILED;
        c.failed = 0;
    }
    // A minimum refused while building the command is known only from tpoSetup, so it is added
    // here.
    const bool rejected = c.rejected != 0 || (c.mode == QIO_DO_TPO && channel.tpoSetup == 3);
    runtime->status = rejected ? QIO_DO_CONFIG_REJECTED : c.status;
}

void QioQ5100DoSlowModule::updateBuffers125ms() {
    const bool standby = getModuleState() == QIO_STATE_STANDBY;
    for (int p = 0; p < kPoints; ++p) exchangePoint(p, standby);
}
