/*
 * Composes register writes and read-backs for a module's controller chip in SCI mode and judges
 * the replies. Constructors lay out the bytes, setters patch them in place, and the write
 * messages' wasCommandOk() compares the receive buffer with the transmit buffer, so it has to run
 * before those bytes change again. The total configuration is written by one message and read back
 * by another, which takes the expected data from the first one's buffer.
 */
#include "io_spi/dfc_messages.h"

#include <cstring>
#include <initializer_list>

#include "base/be.h"
#include "base/module_wire.h"
#include "kernel/kernel.h"

namespace {

constexpr std::uint8_t kAckByte = module_wire::kFilterChipAck << 4;
constexpr std::uint8_t kReadForm = 0x40;
constexpr int kConfigLength = 33;
constexpr int kConfigHeader = 6;
constexpr int kConfigRegisters = 9;
// The nine registers of the total configuration with their data at construction.
constexpr std::uint8_t kConfig[kConfigRegisters][2] = {{0xB0, 0x06}, {0xA3, 0x0E}, {0xA2, 0x47},
                                                       {0x84, 0x10}, {0xB1, 0x06}, {0xAB, 0x0E},
                                                       {0xAA, 0x47}, {0x85, 0x30}, {0x86, 0x00}};
constexpr std::uint8_t kHeader[kConfigHeader] = {0x7E, 0x00, 0x0F, 0x00, 0x00, 0x00};

// Bytes beyond the message's length are dropped, so a buffer shorter than the list is not overrun.
void put(SpiScheduledMessage& m, std::initializer_list<std::uint8_t> bytes) {
    int i = 0;
    for (const std::uint8_t b : bytes) {
        if (i < m.getTxLength()) m.getTxPtr()[i] = b;
        ++i;
    }
}

// Registers compared on their low nibble only in the read-back (the chip owns their high nibble).
bool lowNibbleOnly(std::uint8_t reg) { return reg == 0xB0 || reg == 0xA3 || reg == 0xB1 || reg == 0xAB; }
// The signal pins' registers (virtual wire, data ready).
bool pin(std::uint8_t reg) { return reg == 0xB0 || reg == 0xB1; }

}  // namespace

DfcSpiScheduledMessage::DfcSpiScheduledMessage(unsigned module, std::uint16_t length)
    : SpiScheduledMessage(moduleToDevice(module), length, 1, SCI_MODE) {
    setBaud(1216000);
    setDelayOnlyAfterFirstByte(1);
    setEnable(0);
}

std::uint16_t DfcSpiScheduledMessage::moduleToDevice(unsigned module) {
    return module_wire::device(module, module_wire::kChipController);
}

DfcDelaySpiScheduledMessage::DfcDelaySpiScheduledMessage(unsigned module) : DfcSpiScheduledMessage(module, 5) {
    setInterCharDelay(0);
}

DfcTotalConfigSpiScheduledMessage::DfcTotalConfigSpiScheduledMessage(unsigned module)
    : DfcSpiScheduledMessage(module, kConfigLength) {
    setInterCharDelay(0);
    setDeselectAction(SPI_DESELECT_DRIVE);
    if (getTxLength() < kConfigLength) return;
    std::uint8_t* tx = getTxPtr();
    std::memcpy(tx, kHeader, sizeof kHeader);
    for (int k = 0; k < kConfigRegisters; ++k) {
        // Each register takes three bytes: address, data and a zero that leaves a slot for the
        // echo of the data. Register 0x84 is entry 3, so its data lies at 6 + 3 * 3 + 1 = 16; 0x85
        // is entry 7 with data at 28.
        tx[kConfigHeader + 3 * k] = kConfig[k][0];
        tx[kConfigHeader + 3 * k + 1] = kConfig[k][1];
        tx[kConfigHeader + 3 * k + 2] = 0x00;
    }
}

// Patches the data bytes of registers 0x84 and 0x85; a port other than 0 means the second. Divisor
// 3 gives 0x16 for port 0 and 0x36 for port 1.
void DfcTotalConfigSpiScheduledMessage::setPortFilterTimeDivisor(unsigned port, DfcFilterClockDivisorEnum divisor) {
    if (port == 0) {
        getTxPtr()[16] = static_cast<std::uint8_t>(divisor * 2 + 0x10);
    } else {
        getTxPtr()[28] = static_cast<std::uint8_t>(divisor * 2 + 0x30);
    }
}

bool DfcTotalConfigSpiScheduledMessage::wasCommandOk() const {
    if (getTxLength() < kConfigLength) return false;
    const std::uint8_t *tx = getTxPtr(), *rx = getRxPtr();
    for (int k = 0; k < kConfigRegisters; ++k) {
        // The echo runs one byte behind: the register sent at index 6 returns at 7 and its data at
        // 8. The last entry reads rx[32], the final byte of the 33. The header's echo is not
        // compared.
        if (rx[7 + 3 * k] != tx[6 + 3 * k] || rx[8 + 3 * k] != tx[7 + 3 * k]) return false;
    }
    return true;
}

// config is kept as a pointer and read at each check, so it must outlive this message; with null
// the checks fail.
DfcCheckTotalConfigSpiScheduledMessage::DfcCheckTotalConfigSpiScheduledMessage(
    unsigned module, const DfcTotalConfigSpiScheduledMessage* config)
    : DfcSpiScheduledMessage(module, kConfigLength), m_config(config) {
    setInterCharDelay(0);
    setDeselectAction(SPI_DESELECT_DRIVE);
    setBaud(500000);
    if (getTxLength() < kConfigLength) return;
    for (int k = 0; k < kConfigRegisters; ++k) {
        getTxPtr()[kConfigHeader + 3 * k] = static_cast<std::uint8_t>(kConfig[k][0] + kReadForm);
    }
}

bool DfcCheckTotalConfigSpiScheduledMessage::wasCommandOk() const { return matches(true, 0); }

// The pin registers are left out because the virtual wire and data ready messages rewrite them on
// their own. rewritten names one more register to skip, and 0 skips none since no table entry is
// 0.
bool DfcCheckTotalConfigSpiScheduledMessage::configurationKept(std::uint8_t rewritten) const {
    return matches(false, rewritten);
}

bool DfcCheckTotalConfigSpiScheduledMessage::matches(bool withPins, std::uint8_t rewritten) const {
    if (m_config == nullptr || getRxLength() < kConfigLength || m_config->getTxLength() < kConfigLength) return false;
    const std::uint8_t *rx = getRxPtr(), *want = m_config->getTxPtr();
    for (int k = 0; k < kConfigRegisters; ++k) {
        const int at = kConfigHeader + 3 * k;
        // The acknowledge is tested before the skip, so even a register whose data is ignored must
        // have answered.
        if (rx[at] != kAckByte) return false;
        if (!withPins && (pin(kConfig[k][0]) || kConfig[k][0] == rewritten)) continue;
        // For register 0xA3 with 0x0E expected, a reply of 0x5E matches on the low nibble; 0xA2
        // has to return its 0x47 in full.
        const std::uint8_t mask = lowNibbleOnly(kConfig[k][0]) ? 0x0F : 0xFF;
        if ((rx[at + 1] & mask) != (want[at + 1] & mask)) return false;
    }
    return true;
}

DfcReadFilterCountSpiScheduledMessage::DfcReadFilterCountSpiScheduledMessage(unsigned module, unsigned filter)
    : DfcSpiScheduledMessage(module, 4) {
    put(*this, {static_cast<std::uint8_t>(0xC0 + filter), 0, 0, 0});
}

std::uint32_t DfcReadFilterCountSpiScheduledMessage::getRawFilterCount() const {
    const std::uint8_t* rx = getRxPtr();
    // A 20-bit count, low byte first, with the high nibble of rx[3] masked off. Bytes 0x34, 0x12
    // and 0xA5 in rx[1] to rx[3] give 0x51234.
    return static_cast<std::uint32_t>(rx[3] & 0x0F) << 16 | static_cast<std::uint32_t>(rx[2]) << 8 | rx[1];
}

DfcWriteCommandDataSpiScheduledMessage::DfcWriteCommandDataSpiScheduledMessage(unsigned module, std::uint16_t length)
    : DfcSpiScheduledMessage(module, length) {}

void DfcWriteCommandDataSpiScheduledMessage::setData(const std::uint8_t* bytes) {
    // Copies the full message length, so bytes must point to at least that many; null leaves the
    // old data.
    if (bytes != nullptr) std::memcpy(getTxPtr(), bytes, getTxLength());
}

bool DfcWriteCommandDataSpiScheduledMessage::wasCommandOk() const {
    const int n = getTxLength();
    if (n < 1) return false;
    const std::uint8_t *tx = getTxPtr(), *rx = getRxPtr();
    // The first reply byte carries the acknowledge in its high nibble, and its low nibble is
    // ignored. Each later byte must repeat the one sent before it, so the last byte sent is never
    // checked; the constructors here make that byte a zero.
    if ((rx[0] & 0xF0) != kAckByte) return false;
    for (int i = 1; i < n; ++i) {
        if (rx[i] != tx[i - 1]) return false;
    }
    return true;
}

DfcDsmTotalConfigSpiScheduledMessage::DfcDsmTotalConfigSpiScheduledMessage(unsigned module, unsigned channel,
                                                                           DsmMuxEnum mux, DsmMiscEnum misc,
                                                                           DsmClockEnum clock, DsmGainEnum gain)
    : DfcWriteCommandDataSpiScheduledMessage(module, 4) {
    setTotalConfig(channel, mux, misc, clock, gain);
}

void DfcDsmTotalConfigSpiScheduledMessage::setTotalConfig(unsigned channel, DsmMuxEnum mux, DsmMiscEnum misc,
                                                          DsmClockEnum clock, DsmGainEnum gain) {
    // Clock 2 with gain 3 packs into 0x23; the masks keep an oversized value out of the
    // neighbouring nibble.
    put(*this, {static_cast<std::uint8_t>(channel != 0 ? 0x2D : 0x25),
                static_cast<std::uint8_t>((clock & 0xF) << 4 | (gain & 0xF)),
                static_cast<std::uint8_t>((mux & 0xF) << 4 | (misc & 0xF)), 0x00});
}

void DfcDsmTotalConfigSpiScheduledMessage::setTotalConfig(unsigned channel, const DsmTotalConfigDataType& c) {
    setTotalConfig(channel, c.mux, c.misc, c.clock, c.gain);
}

DfcVWireDataReadySpiScheduledMessage::DfcVWireDataReadySpiScheduledMessage(unsigned module, DfcVwireState vwire,
                                                                           DfcDataReadyState dataReady)
    : DfcWriteCommandDataSpiScheduledMessage(module, 6) {
    setInterCharDelay(0);
    put(*this, {0xB0, vwire, 0x00, 0xB1, dataReady, 0x00});
}

DfcFilterConfigSpiScheduledMessage::DfcFilterConfigSpiScheduledMessage(unsigned module, std::uint8_t command,
                                                                       DfcFilterClockDivisorEnum divisor)
    : DfcWriteCommandDataSpiScheduledMessage(module, 3) {
    setInterCharDelay(0);
    setDfcFilterConfig(command, divisor);
}

void DfcFilterConfigSpiScheduledMessage::setDfcFilterConfig(std::uint8_t command, DfcFilterClockDivisorEnum divisor) {
    // The divisor sits in the top three bits with 0x10 added: 3 gives 3 * 32 + 16 = 0x70, and 7 is
    // the largest that fits the byte.
    put(*this, {command, static_cast<std::uint8_t>(divisor * 32 + 16), 0x00});
}

DfcVWireSpiScheduledMessage::DfcVWireSpiScheduledMessage(unsigned module, DfcVwireState state)
    : DfcWriteCommandDataSpiScheduledMessage(module, 3) {
    setInterCharDelay(0);
    setDeselectAction(SPI_DESELECT_DRIVE);
    put(*this, {0xB0, state, 0x00});
}

DfcDataReadySpiScheduledMessage::DfcDataReadySpiScheduledMessage(unsigned module, DfcDataReadyState state)
    : DfcWriteCommandDataSpiScheduledMessage(module, 3) {
    setInterCharDelay(0);
    setDeselectAction(SPI_DESELECT_DRIVE);
    put(*this, {0xB1, state, 0x00});
}

DfcIocDriveOutputSpiScheduledMessage::DfcIocDriveOutputSpiScheduledMessage(unsigned module, unsigned channel)
    : DfcWriteCommandDataSpiScheduledMessage(module, 4) {
    put(*this, {static_cast<std::uint8_t>(channel != 0 ? 0x3E : 0x36), 0x00, 0x00, 0x00});
}

void DfcIocDriveOutputSpiScheduledMessage::setDemandCount(std::uint16_t count) {
    // Interrupts are locked so that a transfer started from one cannot pick up one old and one new
    // byte. The count goes high byte first, 0x1234 as 0x12 then 0x34.
    const int key = intLock();
    store_be(getTxPtr() + 1, count);
    intUnlock(key);
}

DfcIocLimitOutputSpiScheduledMessage::DfcIocLimitOutputSpiScheduledMessage(unsigned module, unsigned channel)
    : DfcWriteCommandDataSpiScheduledMessage(module, 3) {
    put(*this, {static_cast<std::uint8_t>(channel != 0 ? 0x3D : 0x35), 0x00, 0x00});
}

DfcIocTotalConfigSpiScheduledMessage::DfcIocTotalConfigSpiScheduledMessage(unsigned module, unsigned channel)
    : DfcWriteCommandDataSpiScheduledMessage(module, 4) {
    put(*this, {static_cast<std::uint8_t>(channel != 0 ? 0x2E : 0x26), 0x04, 0x03, 0x00});
}

void DfcIocTotalConfigSpiScheduledMessage::setDout(bool on) {
    // Changes one bit of the byte shared with the clock: 0x04 becomes 0x06 when on and 0x04 again
    // when off.
    getTxPtr()[1] =
        on ? static_cast<std::uint8_t>(getTxPtr()[1] | 0x02) : static_cast<std::uint8_t>(getTxPtr()[1] & ~0x02);
}

void DfcIocTotalConfigSpiScheduledMessage::setClock(IocClockEnum clock) {
    // The clock takes the high nibble, and the low one with the output bit is kept: clock 2 turns
    // 0x06 into 0x26.
    getTxPtr()[1] = static_cast<std::uint8_t>((clock & 0x0F) << 4 | (getTxPtr()[1] & 0x0F));
}
