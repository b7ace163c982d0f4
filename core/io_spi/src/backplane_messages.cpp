/*
 * Fills the transmit buffers of the SPI messages a backplane module uses. Constructors pick the
 * chip, length and mode and write the fixed bytes; setters later patch those bytes in place. Work
 * after a transfer sits in the sent() hooks: a reset notifies the linked ident message, which
 * publishes an ident only after enough equal reads. A separate counter turns single transfer
 * results into a lost-communication state.
 */
#include "io_spi/backplane_messages.h"

#include <cstring>

#include "base/module_wire.h"

using module_wire::device;

namespace {
constexpr std::uint8_t kRead = 0x03, kReadStatus = 0x05, kWriteEnable = 0x06, kWriteDisable = 0x04;
constexpr std::uint8_t kWrite = 0x02, kWriteStatus = 0x01;
constexpr std::uint32_t kEepromBaud = 2000000;

// A zero count is refused first, which also keeps start + count - 1 from wrapping below zero when
// start is 0. If the page were 16 bytes, start 14 with count 2 ends at 15 and passes, while count
// 3 ends at 16 and fails.
bool withinOnePage(unsigned start, unsigned count) {
    return count > 0 &&
           start / EESpiScheduledMessage::kPageSize == (start + count - 1) / EESpiScheduledMessage::kPageSize;
}
}  // namespace

// Both fields hold retries plus one so that zero can mean lost: with maxRetries 3, three failures
// in a row leave 3, 2 and 1, and the fourth reaches 0.
MsgRetryCounter::MsgRetryCounter(std::uint8_t maxRetries)
    : m_remaining(static_cast<std::uint8_t>(maxRetries + 1)), m_reload(static_cast<std::uint8_t>(maxRetries + 1)) {}

void MsgRetryCounter::setMessageState(bool ok) {
    const std::uint8_t remaining = m_remaining.load();
    if (remaining == 0) return;  // lost until init()
    m_remaining.store(ok ? m_reload.load() : static_cast<std::uint8_t>(remaining - 1));
}

bool MsgRetryCounter::setMaxRetries(std::uint8_t maxRetries) {
    // Failures already counted carry over to the new limit, so both old values are read before
    // either is stored. With reload 4 and remaining 2 there are 2 failures: a new limit of 5
    // leaves 4, a limit of 1 leaves 0.
    const int failures = m_reload.load() - m_remaining.load();
    m_remaining.store(failures > maxRetries ? 0 : static_cast<std::uint8_t>(maxRetries + 1 - failures));
    m_reload.store(static_cast<std::uint8_t>(maxRetries + 1));
    return checkCommsOk();
}

NullSpiScheduledMessage::NullSpiScheduledMessage()
    : SpiScheduledMessage(device(0, module_wire::kChipController), 0, 0, SPI_MODE) {}

ResetSpiScheduledMessage::ResetSpiScheduledMessage(unsigned module)
    : SpiScheduledMessage(moduleToDevice(module), 0, 0, SPI_MODE) {
    setResetMessage();
}

std::uint16_t ResetSpiScheduledMessage::moduleToDevice(unsigned module) {
    return device(module, module_wire::kChipReset);
}

void ResetSpiScheduledMessage::sent() {
    // The pointer is loaded once, so the null test and the call use the same object even if
    // m_ident changes in between.
    if (IdentSpiScheduledMessage* ident = m_ident.load()) ident->moduleWasReset();
}

EESpiScheduledMessage::EESpiScheduledMessage(unsigned module, std::uint16_t length, SpiSciEnum mode)
    : SpiScheduledMessage(moduleToDevice(module), length, 0, mode) {
    setBaud(kEepromBaud);
}

std::uint16_t EESpiScheduledMessage::moduleToDevice(unsigned module) {
    return device(module, module_wire::kChipEeprom);
}

std::uint8_t EESpiScheduledMessage::code(std::uint8_t value) const {
    return getSpiSciMode() == SCI_MODE ? m_bitSwap[value] : value;
}

EEReadSpiScheduledMessage::EEReadSpiScheduledMessage(unsigned module, std::uint8_t start, std::uint16_t count,
                                                     SpiSciEnum mode)
    : EESpiScheduledMessage(module, static_cast<std::uint16_t>(count + 2), mode) {
    // The length is read back from the base class, and a buffer too short for opcode and address
    // is left unfilled rather than overrun.
    if (getTxLength() < 2) return;
    getTxPtr()[0] = code(kRead);
    getTxPtr()[1] = code(start);
}

void EEReadSpiScheduledMessage::setStart(std::uint8_t start) {
    if (getTxLength() >= 2) getTxPtr()[1] = code(start);
}

EEReadStatusSpiScheduledMessage::EEReadStatusSpiScheduledMessage(unsigned module)
    : EESpiScheduledMessage(module, 2, SPI_MODE) {
    if (getTxLength() >= 1) getTxPtr()[0] = kReadStatus;
}

EEWriteEnableSpiScheduledMessage::EEWriteEnableSpiScheduledMessage(unsigned module)
    : EESpiScheduledMessage(module, 1, SPI_MODE) {
    if (getTxLength() >= 1) getTxPtr()[0] = kWriteDisable;
}

void EEWriteEnableSpiScheduledMessage::setWriteEnable(bool enable) {
    if (getTxLength() >= 1) getTxPtr()[0] = enable ? kWriteEnable : kWriteDisable;
    // Enabling comes last so that a disabled message cannot go out with the previous opcode.
    setEnable(1);
}

EEWriteSpiScheduledMessage::EEWriteSpiScheduledMessage(unsigned module, std::uint8_t start, std::uint16_t count,
                                                       const std::uint8_t* data, SpiSciEnum mode)
    : EESpiScheduledMessage(module, static_cast<std::uint16_t>(count + 2), mode), m_capacity(count) {
    if (!update(start, count, data)) setEnable(0);
}

// Refused input changes nothing, because the checks precede the first store. m_capacity holds
// later calls to the count given at construction, which sized the buffer.
bool EEWriteSpiScheduledMessage::update(std::uint8_t start, std::uint16_t count, const std::uint8_t* data) {
    // A write that crossed a page would wrap inside the chip and overwrite the page's first bytes.
    if (data == nullptr || count > m_capacity || getTxLength() < count + 2 || !withinOnePage(start, count))
        return false;
    std::uint8_t* tx = getTxPtr();
    tx[0] = code(kWrite);
    tx[1] = code(start);
    std::memcpy(tx + 2, data, count);
    return true;
}

EEWriteProtectBlockSpiScheduledMessage::EEWriteProtectBlockSpiScheduledMessage(unsigned module)
    : EESpiScheduledMessage(module, 2, SPI_MODE) {
    if (getTxLength() < 2) return;
    getTxPtr()[0] = kWriteStatus;
    getTxPtr()[1] = EE_PROTECT_ALL;
}

void EEWriteProtectBlockSpiScheduledMessage::setProtectRange(enumProtectRange_t range) {
    if (getTxLength() >= 2) getTxPtr()[1] = range;
    setEnable(1);
}

IdentSpiScheduledMessage::IdentSpiScheduledMessage(unsigned module)
    : EEReadSpiScheduledMessage(module, 0, 2, SCI_MODE) {
    setBaud(1000000);
    setInterCharDelay(40);
    setStartDelay(12);
    setPostMessageDelay(15);
}

void IdentSpiScheduledMessage::sent() {
    std::uint8_t v = getRawIdent();
    if (v == 0xFF) v = 0;  // an empty slot reads the pull-ups
    if (m_reads.load() < kEqualReadsToAccept) m_reads.fetch_add(1);
    std::uint8_t repeats = m_repeatCount.load();
    if (v != m_currentIdent.load()) {
        m_currentIdent.store(v);
        repeats = 0;
    } else if (repeats < kMaxRepeats) {
        ++repeats;
    }
    m_repeatCount.store(repeats);
    // After a change to 0 the thirteenth equal read brings repeats to 12 and clears the ident, so
    // kMaxRepeats must be at least 12. A nonzero value is accepted at one repeat less than
    // kEqualReadsToAccept, as its first sighting is itself a read.
    if (v == 0 && repeats > 11) {
        m_ident.store(0);
        m_version.store(0);
    } else if (v != 0 && repeats >= kEqualReadsToAccept - 1) {
        m_ident.store(v);
        m_version.store(getRawVersion());
    }
}

LedSpiScheduledMessage::LedSpiScheduledMessage(unsigned module)
    : SpiScheduledMessage(moduleToDevice(module), 1, 0, SPI_MODE) {}

std::uint16_t LedSpiScheduledMessage::moduleToDevice(unsigned module) { return device(module, module_wire::kChipLed); }

SlaSpiScheduledMessage::SlaSpiScheduledMessage(unsigned module, std::uint16_t length)
    : SpiScheduledMessage(LedSpiScheduledMessage::moduleToDevice(module), length, 0, SPI_MODE) {
    setEnable(0);
}

SlaWriteSpiScheduledMessage::SlaWriteSpiScheduledMessage(unsigned module, SlaChipIdEnum chip, std::uint8_t data)
    : SlaSpiScheduledMessage(module, 2) {
    if (getTxLength() < 2) return;
    // The command bits are ORed onto the chip id: an id of 2 gives 0x12 here and 0x32 in the DDR
    // message.
    getTxPtr()[0] = static_cast<std::uint8_t>(chip | 0x10);
    getTxPtr()[1] = data;
}

SlaDDRSpiScheduledMessage::SlaDDRSpiScheduledMessage(unsigned module, SlaChipIdEnum chip, std::uint8_t data)
    : SlaSpiScheduledMessage(module, 2) {
    if (getTxLength() < 2) return;
    getTxPtr()[0] = static_cast<std::uint8_t>(chip | 0x30);
    getTxPtr()[1] = data;
}
