// The two-modulator filter chip's drivers: their messages in the scheduler and the core's states.
#include "io_spi/ai_chip_driver.h"

#include "qio_state.h"

QioQ5100AIChipDriver::QioQ5100AIChipDriver(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle, const Shape& shape,
                                           DsmMiscEnum misc)
    : QioQ5100AIDriver(slot, type, cycle, shape), m_msg(slot, misc) {}

// The scheduler holds raw pointers into m_msg and m_ee, so both halves are taken out here, before
// the members that own the messages are destroyed.
QioQ5100AIChipDriver::~QioQ5100AIChipDriver() {
    m_msg.deschedule(true, getFirstSlot62_5mS());
    m_msg.deschedule(false, getFirstSlot125mS());
    m_ee.deschedule(getFirstSlot125mS());
}

// The EEPROM messages travel with the slow half only; descheduleHalf() has to mirror this exactly.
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

// The lock keeps the scheduler, which sends at interrupt level, from picking up a half-changed
// setting.
void QioQ5100AIChipDriver::loadSetting(u32 half, u32 channel, const DsmTotalConfigDataType& setting) {
    qio::IntLockGuard lock;
    m_msg.dsm[half & 1][channel % AiChipMessages::kChannels]->setTotalConfig(channel, setting);
}

// Everything is read under one lock, so the exchange counts, status and filter count belong to the
// same transfer. Taking the exchanges resets them, so a second call in the same half-cycle would
// find none.
QioQ5100AIChipDriver::ChipReading QioQ5100AIChipDriver::takeReading(AiChain& chain, u32 half, u32 channel) {
    const u32 ch = channel % AiChipMessages::kChannels;
    DfcDsmTotalConfigSpiScheduledMessage& setting = *m_msg.dsm[half & 1][ch];
    DfcReadFilterCountSpiScheduledMessage& read = *m_msg.read[half & 1][ch];
    const DfcDsmTotalConfigSpiScheduledMessage& otherSetting = *m_msg.dsm[(half + 1) & 1][ch];
    const DfcReadFilterCountSpiScheduledMessage& otherRead = *m_msg.read[(half + 1) & 1][ch];
    qio::IntLockGuard lock;
    const bool otherInTurn = aiOtherSettingInTurn(otherSetting, read);
    const u32 writes = setting.takeExchanges();
    // Zero writes stand for the other half's setting having gone out of turn. AiChain::take()
    // wants exactly one write and one read, so it holds this reading and the next, unless it was
    // told to file the next one as it comes.
    const AiChain::Take take = chain.take(otherInTurn ? writes : 0, read.takeExchanges());
    const u8 status = read.getFilterStatus();
    // Evaluated even for a held reading, so that the chain's record of the toggle bit stays
    // current.
    const bool toggled = chain.toggled(half, status & AiChain::kDataReadyToggle, read.lastExchangeOrder(),
                                       otherRead.lastExchangeOrder());
    return {take, status, read.getRawFilterCount(), setting.wasCommandOk(), read.lastExchangedAt(), toggled};
}

void QioQ5100AIChipDriver::setChannelLed(u32 channel, bool lit) {
    const u8 wire = lit ? 6 : 7;
    // The SPI scheduler copies the message to the wire at interrupt level.
    qio::IntLockGuard lock;
    // Channel 0's LED is driven by the vwire output and any other channel's by the data-ready
    // output; both take the same two values.
    if (channel == 0) {
        m_msg.leds->setVwireState(static_cast<DfcVwireState>(wire));
    } else {
        m_msg.leds->setDataReadyState(static_cast<DfcDataReadyState>(wire));
    }
}
