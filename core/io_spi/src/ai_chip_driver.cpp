// The two-modulator filter chip's drivers: their messages in the scheduler and the core's states.
#include "io_spi/ai_chip_driver.h"

#include "qio_state.h"

QioQ5100AIChipDriver::QioQ5100AIChipDriver(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle, const Shape& shape,
                                           DsmMiscEnum misc)
    : QioQ5100AIDriver(slot, type, cycle, shape), m_msg(slot, misc) {}

QioQ5100AIChipDriver::~QioQ5100AIChipDriver() {
    m_msg.deschedule(true, getFirstSlot62_5mS());
    m_msg.deschedule(false, getFirstSlot125mS());
    m_ee.deschedule(getFirstSlot125mS());
}

void QioQ5100AIChipDriver::scheduleHalf(bool fast) {
    m_msg.schedule(fast, fast ? getFirstSlot62_5mS() : getFirstSlot125mS());
    if (!fast) m_ee.schedule(getFirstSlot125mS());
}

void QioQ5100AIChipDriver::descheduleHalf(bool fast) {
    m_msg.deschedule(fast, fast ? getFirstSlot62_5mS() : getFirstSlot125mS());
    if (!fast) m_ee.deschedule(getFirstSlot125mS());
}

void QioQ5100AIChipDriver::standby62_5mS() {
    m_msg.moduleLed->setEnable(0);
    invalidateConstants();
}

void QioQ5100AIChipDriver::resumeFast() {
    m_skipCount = 0;
    m_msg.measureFast();
    m_step = 0;
}

bool QioQ5100AIChipDriver::aiSequenceBroken(u32 exchanges, u32& seen, u8& unsettled) {
    // This reading and the next, which the other half's broken turn may also have shifted.
    constexpr u8 kUnsettledReadings = 2;
    const u32 missed = QioQ5100Module::halvesMissed();
    if (unsettled == kSequenceRestart) {
        seen = missed;
        unsettled = 0;
        return false;
    }
    if (exchanges != 1 || missed != seen) {
        seen = missed;
        unsettled = kUnsettledReadings;
    }
    if (unsettled == 0) return false;
    --unsettled;
    return true;
}

void QioQ5100AIChipDriver::setChannelLed(u32 channel, bool lit) {
    const u8 wire = lit ? 6 : 7;
    // The SPI scheduler copies the message to the wire at interrupt level.
    qio::IntLockGuard lock;
    if (channel == 0) {
        m_msg.leds->setVwireState(static_cast<DfcVwireState>(wire));
    } else {
        m_msg.leds->setDataReadyState(static_cast<DfcDataReadyState>(wire));
    }
}
