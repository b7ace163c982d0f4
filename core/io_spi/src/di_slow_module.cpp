// The small digital input modules' driver: one command message per cycle carrying the debounce
// times, the reply's bytes turned into states, edges and change latches, the driver states with
// the resynchronisation after a takeover or a failure.
#include "io_spi/di_slow_module.h"

#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

namespace {

constexpr u32 kUnitUs = 10000;
constexpr u8 kLongestByte = 255;
// Good replies passed over after the message is enabled. With 3, the fourth good reply is the
// first whose data is used.
constexpr u8 kStartupReplies = 3;
constexpr u32 kPointGood = 0, kPointFailed = 1, kPointStarting = 3;

}  // namespace

// Applied to both sides of the comparison in typesMatch(), so a V2 module is accepted where the
// plain type is expected and the other way round.
QioModuleType SlowDIEquivalent(QioModuleType type) {
    switch (type) {
        case QIO_MODULE_DI8_LGV2: return QIO_MODULE_DI8_LG;
        case QIO_MODULE_DI8_COV2: return QIO_MODULE_DI8_CO;
        default: return type;
    }
}

// Rounds down to units of 10 ms: 25000 us gives 2, and 9999 us gives 0. kLongestUs has to stay
// below 2560000, or the quotient would no longer fit the byte.
bool QioQ5100DiSlowModule::debounceByte(u32 us, u8* byte) {
    if (us > kLongestUs) {
        *byte = kLongestByte;
        return false;
    }
    *byte = static_cast<u8>(us / kUnitUs);
    return true;
}

// A DI4 keeps to DISSM_READ for good; the other types start with DISSM_READ_DEBOUNCED and
// alternate in rotateCommand().
QioQ5100DiSlowModule::QioQ5100DiSlowModule(u8 slot, QioModuleType type)
    : QioQ5100Module(slot, type, QIO_CYCLE_SLOW),
      m_points(static_cast<int>(qioQ5100ModuleGetNumberOfPoints(type, QIO_KIND_DI))),
      m_command(type == QIO_MODULE_DI4 ? DISSM_READ : DISSM_READ_DEBOUNCED) {
    // The point arrays have kMaxPoints entries and the masks one bit per point, so the loops over
    // m_points rely on this limit.
    if (m_points > kMaxPoints) m_points = kMaxPoints;
    m_status.fill(kPointStarting);
    m_message = std::make_unique<DigitalInputSlowSpiScheduledMessage>(slot);
    m_message->setEnable(0);
    PreemptionLock lock;
    // Fills m_debounce, which the first command below already carries.
    readDebounceTimes();
    m_message->setCommandData(static_cast<DissmCommandByte>(m_command), m_debounce[0], m_debounce[1], m_debounce[2],
                              m_debounce[3]);
}

QioQ5100DiSlowModule::~QioQ5100DiSlowModule() {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    // The scheduler must drop its raw pointer before m_message is freed.
    if (s != nullptr && m_scheduled != 0) s->descheduleMessage(slot(), m_message.get());
}

bool QioQ5100DiSlowModule::typesMatch() const {
    const QioModuleType fitted = qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot());
    return SlowDIEquivalent(fitted) == SlowDIEquivalent(getExpectedType());
}

// An intact check byte is not enough: the module must also report good status and be of an
// accepted type, since the bytes mean nothing from another module.
bool QioQ5100DiSlowModule::replyGood() const {
    return m_message->wasCommandOk() && m_message->isModuleStatusGood() && typesMatch();
}

void QioQ5100DiSlowModule::setReset(bool on) {
    if (ResetSpiScheduledMessage* reset = getResetMessage(getSlot())) reset->setEnable(on ? 1 : 0);
}

// Also drops edges not yet published, so they cannot be added to the counter after a recovery.
void QioQ5100DiSlowModule::failPoints() {
    for (int p = 0; p < kMaxPoints; ++p) {
        m_status[p] = kPointFailed;
        m_edges[p] = 0;
    }
}

// Runs every cycle, so a changed time goes out with the next command that carries that point's
// byte.
void QioQ5100DiSlowModule::readDebounceTimes() {
    m_outOfRange = 0;
    for (int p = 0; p < kMaxPoints; ++p) {
        const QioWord* us = qioQ5100DiDebounceuS(getSlot(), static_cast<u32>(p));
        if (us != nullptr && !debounceByte(us->load(), &m_debounce[p])) m_outOfRange |= static_cast<u8>(1u << p);
    }
}

// A good reply becomes edges, changes and point status. A bad one disables the message, returns
// the driver to state 1 and fails the points.
void QioQ5100DiSlowModule::processUpdateMessage() {
    if (replyGood()) {
        m_raw = m_message->getRawData();
        m_debounced = m_message->getDebouncedData();
        m_pulse = m_message->getPulseData();
        // m_resync above 0 marks the first good reply after a takeover or restart. The old states
        // are rebuilt before the comparison below, so a point published as on that still reads on
        // gives no false edge.
        if (m_resync > 0) {
            // Carry on from the states the points last published, not from the failure's zeros.
            m_previous = 0;
            for (int p = 0; p < m_points; ++p) {
                const QioDiDataRecord* r = qioQ5100DiData(getSlot(), static_cast<u32>(p));
                if (r != nullptr && r->state.load() == 1) m_previous |= static_cast<u8>(1u << p);
            }
            m_changed = 0;
            m_edges.fill(0);
        }
        const u8 moved = static_cast<u8>(m_previous ^ m_debounced);
        const u8 rose = static_cast<u8>(m_debounced & ~m_previous);
        m_changed |= static_cast<u8>(m_pulse | moved);
        // A DI4 pulse counts only where the state did not move, or where it rose. With previous 1,
        // debounced 0 and pulse 1 a DI4 counts no edge, while the other types count one. No type
        // counts more than one edge per point and reply.
        const u8 rising = getExpectedType() == QIO_MODULE_DI4 ? static_cast<u8>((m_pulse & ~moved) | rose)
                                                              : static_cast<u8>(m_pulse | rose);
        m_previous = m_debounced;
        for (int p = 0; p < kMaxPoints; ++p) {
            if ((rising >> p & 1) != 0) ++m_edges[p];
            m_status[p] = kPointGood;
        }
        // Ends the resynchronisation, which lets updateBuffers125ms() publish again in the same
        // cycle.
        m_resync = 0;
        return;
    }
    m_message->setEnable(0);
    // Only a module that was already running is put in reset; a failure during startup just goes
    // back to state 1.
    if (m_driverState == 3) setReset(true);
    m_driverState = 1;
    if (m_resync <= 0) m_previous = 0;
    m_raw = m_debounced = m_pulse = m_changed = 0;
    failPoints();
}

// A command has room for four debounce bytes, so points 0 to 3 travel with one command and 4 to 7
// with the other. A full set takes two cycles.
void QioQ5100DiSlowModule::rotateCommand() {
    if (m_command == DISSM_READ) {
        m_message->setCommandData(DISSM_READ, m_debounce[0], m_debounce[1], m_debounce[2], m_debounce[3]);
    } else if (m_command == DISSM_READ_DEBOUNCED) {
        m_command = DISSM_READ_PULSES;
        m_message->setCommandData(DISSM_READ_PULSES, m_debounce[4], m_debounce[5], m_debounce[6], m_debounce[7]);
    } else {
        m_command = DISSM_READ_DEBOUNCED;
        m_message->setCommandData(DISSM_READ_DEBOUNCED, m_debounce[0], m_debounce[1], m_debounce[2], m_debounce[3]);
    }
}

std::unique_ptr<QioQ5100Module> QioQ5100DiSlowModule::update125mS() {
    if (m_scheduled == 0) {
        if (MessageScheduler* s = sysQuillmereSpiMessageScheduler) s->scheduleMessageAtEnd(slot(), m_message.get());
        m_message->setEnable(0);
        m_scheduled = 1;
    }
    m_partnerPresent = SysQuillmereRedundantGetB_INIT_OK() != 0 ? 1 : 0;
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_ACTIVE) {
        const IdentSpiScheduledMessage* ident = getIdentMessage(getSlot());
        // With the partner present, this failure goes to state 7 instead of through
        // processUpdateMessage(). The points are not failed, and the records keep their last
        // values while m_resync runs down.
        if (m_driverState == 3 && m_partnerPresent != 0 && !m_message->wasCommandOk() && ident != nullptr &&
            ident->getDeselectAction() == SPI_DESELECT_NORMAL) {
            m_driverState = 7;
        }
    } else if (mode == QIO_STATE_CHANGING_TO_PRIMARY) {
        if (m_driverState == 5) {
            // State 6 is worked through in the switch below during this same call.
            m_driverState = 6;
            m_resync = 0;
        } else {
            m_driverState = replyGood() ? 3 : 7;
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
        }
    } else if (mode == QIO_STATE_STANDBY || mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        m_driverState = 5;
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
    }
    // Set after the mode handling, so a changed expected type overrides whatever state the mode
    // chose.
    if (getExpectedChanged() != 0) m_driverState = 4;
    switch (m_driverState) {
        case 0:
            m_driverState = 1;
            if (!typesMatch()) setReset(true);
            [[fallthrough]];
        case 1:
            // A type without digital inputs never gets past this state, and its points stay
            // failed.
            if (typesMatch() && m_points > 0) {
                m_message->setEnable(1);
                setReset(false);
                m_startup = kStartupReplies;
                m_driverState = 2;
            } else {
                updateResetEnable125mS();
                for (u32& s : m_status) s = kPointFailed;
            }
            break;
        case 2:
            if (m_message->wasCommandOk()) {
                // m_startup goes from 3 to 2, 1 and 0 on three good replies, and the next good one
                // enters state 3 and is processed.
                if (m_startup != 0) {
                    --m_startup;
                } else {
                    m_driverState = 3;
                    processUpdateMessage();
                }
            } else {
                // Done once in the object's life: the first failed startup reply holds publication
                // back for kResyncCycles, so the records are not overwritten with failures at
                // once.
                if (m_firstTime != 0) m_resync = kResyncCycles;
                m_firstTime = 0;
                processUpdateMessage();
            }
            break;
        case 3: processUpdateMessage(); break;
        case 4:
            if (MessageScheduler* s = sysQuillmereSpiMessageScheduler) s->descheduleMessage(slot(), m_message.get());
            m_scheduled = 0;
            setReset(true);
            return rebuild();
        case 5:
            // In standby the message keeps running, but its replies are not processed.
            m_message->setEnable(typesMatch() ? 1 : 0);
            m_message->getTransacted();
            break;
        // Takeover from standby. A wrong type fails the points, a good reply takes over at once, a
        // bad one resets the module, and no reply yet leaves the message enabled and the verdict
        // to the next cycle.
        case 6: {
            const bool replied = m_message->getTransacted() != 0;
            if (!typesMatch()) {
                setReset(true);
                m_driverState = 1;
                m_raw = m_debounced = m_pulse = m_previous = m_changed = 0;
                failPoints();
            } else if (replied && replyGood()) {
                setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
                // Must be set before processUpdateMessage(), which then takes the old states from
                // the records.
                m_resync = kResyncCycles;
                m_driverState = 3;
                processUpdateMessage();
            } else if (replied) {
                setReset(true);
                m_message->setEnable(0);
                m_driverState = 1;
                m_resync = kResyncCycles;
            } else {
                m_message->setEnable(1);
                m_driverState = 3;
                m_resync = kResyncCycles;
            }
            break;
        }
        case 7:
            setReset(true);
            m_message->setEnable(0);
            m_driverState = 1;
            // Makes the next good reply that is processed start from the published states.
            m_resync = kResyncCycles;
            break;
        default: break;
    }
    rotateCommand();
    return nullptr;
}

void QioQ5100DiSlowModule::updateBuffers125ms() {
    readDebounceTimes();
    const u32 mode = getModuleState();
    for (int p = 0; p < m_points; ++p) {
        QioDiDataRecord* r = qioQ5100DiData(getSlot(), static_cast<u32>(p));
        if (r == nullptr) continue;
        const u8 b = static_cast<u8>(1u << p);
        // While m_resync is above 0 nothing is written, so readers go on seeing the last states
        // rather than the zeros of a failure.
        if (mode == QIO_STATE_ACTIVE && m_resync == 0) {
            r->edgeCount.fetch_add(m_edges[p]);
            m_edges[p] = 0;
            if ((m_changed & b) != 0) r->changeLatch = 1;
            r->state = (m_debounced & b) != 0 ? 1 : 0;
            r->status = (m_outOfRange & b) != 0 ? 2 : m_status[p];
        } else if (mode == QIO_STATE_STANDBY) {
            // Keeps the published status in hand, so that a takeover starts from it.
            m_status[p] = r->status.load();
        }
    }
    m_changed = 0;
    // Lowered after the loop, so a value of 2 holds back two calls and the third publishes.
    if (m_resync > 0) --m_resync;
}
