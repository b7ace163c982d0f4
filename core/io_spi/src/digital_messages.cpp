/*
 * Builds the frames sent to the controllers of the digital input, digital output, relay and
 * frequency modules, and judges their replies. Constructors fix device, length and delays, setters
 * write the transmit bytes, and wasCommandOk() tests the receive bytes. Frames with a check byte
 * must have it renewed after a change: most setters do so themselves, but the slow output needs
 * commandSetupComplete() and the frequency input checkTx(). Where a class takes a retry counter,
 * sent() passes the verdict on to it.
 */
#include "io_spi/digital_messages.h"

#include <cmath>

#include "base/be.h"
#include "base/module_wire.h"

using namespace module_wire;

namespace {

// The cast keeps the low eight bits: with an addend of 1, 0x0F gives 0xF0 + 1 = 0xF1, and 0x00
// wraps round to 0x00.
std::uint8_t complementCheck(std::uint8_t b, std::uint8_t addend) { return static_cast<std::uint8_t>(~b + addend); }

// Starts from kSlowChecksum, so the bytes and their check XORed together give that constant again.
std::uint8_t xorK(const std::uint8_t* p, int n) {
    std::uint8_t x = kSlowChecksum;
    for (int i = 0; i < n; ++i) x ^= p[i];
    return x;
}

// Adds modulo 256: a seed of 0xF0 and one byte 0x20 make 0x110, of which 0x10 is kept.
std::uint8_t sum(std::uint8_t seed, const std::uint8_t* p, int n) {
    unsigned s = seed;
    for (int i = 0; i < n; ++i) s += p[i];
    return static_cast<std::uint8_t>(s);
}

// The line settings most controller messages share: SPI at 1 MHz with the given delays.
void lineTiming(SpiScheduledMessage& m, std::uint16_t start, std::uint16_t post) {
    m.setStartDelay(start);
    m.setPostMessageDelay(post);
}

// The counter is optional; a message built without one simply reports to nobody.
void tell(MsgRetryCounter* retry, bool ok) {
    if (retry != nullptr) retry->setMessageState(ok);
}

}  // namespace

std::uint16_t moduleControllerDevice(unsigned module) { return device(module, kChipController); }

DigitalInputFastSpiScheduledMessage::DigitalInputFastSpiScheduledMessage(unsigned module, std::uint8_t* buffer,
                                                                         MsgRetryCounter* retry)
    : SpiScheduledMessage(moduleControllerDevice(module), 2, 0, SPI_MODE, buffer), m_retry(retry) {
    getTxPtr()[0] = getTxPtr()[1] = 0;
    lineTiming(*this, 12, 15);
}

// The second byte must be the complement of the first, so 0x0F needs 0xF0 behind it. A line stuck
// low (0x00, 0x00) or high (0xFF, 0xFF) therefore fails.
bool DigitalInputFastSpiScheduledMessage::wasCommandOk() const { return getRxPtr()[0] == 255 - getRxPtr()[1]; }

void DigitalInputFastSpiScheduledMessage::sent() {
    markTransacted();
    tell(m_retry, wasCommandOk());
}

DigitalInputSlowSpiScheduledMessage::DigitalInputSlowSpiScheduledMessage(unsigned module)
    : SpiScheduledMessage(moduleControllerDevice(module), 6, 40, SPI_MODE) {
    lineTiming(*this, 12, 15);
    // Leaves a complete frame with a valid check byte, so the message can be sent before a driver
    // sets its own command.
    setCommandData(DISSM_READ, 0, 0, 0, 0);
}

void DigitalInputSlowSpiScheduledMessage::setCommandData(DissmCommandByte command, std::uint8_t d1, std::uint8_t d2,
                                                         std::uint8_t d3, std::uint8_t d4) {
    if (getTxLength() < 6) return;
    std::uint8_t* tx = getTxPtr();
    tx[0] = command, tx[1] = d1, tx[2] = d2, tx[3] = d3, tx[4] = d4;
    // Computed last, since it covers the five bytes just written.
    tx[5] = xorK(tx, 5);
}

// Says nothing about whether the frame arrived intact; that is for wasCommandOk(), and a caller
// needs both.
bool DigitalInputSlowSpiScheduledMessage::isModuleStatusGood() const { return getRxPtr()[0] == kSlowInputStatusGood; }

bool DigitalInputSlowSpiScheduledMessage::wasCommandOk() const {
    return getRxLength() >= 6 && getRxPtr()[5] == xorK(getRxPtr(), 5);
}

DigitalInput16SpiScheduledMessage::DigitalInput16SpiScheduledMessage(unsigned module, MsgRetryCounter* retry)
    : SpiScheduledMessage(moduleControllerDevice(module), 5, 0, SPI_MODE), m_retry(retry) {
    lineTiming(*this, 15, 1);
}

// The module sends the lowest channel of each byte in the top bit, so both bytes are mirrored:
// 0x80 in byte 2 becomes 0x0001, channel 0, and 0x80 in byte 1 becomes 0x0100, channel 8.
std::uint16_t DigitalInput16SpiScheduledMessage::getOnOffStates() const {
    return static_cast<std::uint16_t>(reverseBits(getRxPtr()[1]) << 8 | reverseBits(getRxPtr()[2]));
}

// Each data byte has its own check two places further on, and one mismatch rejects both.
bool DigitalInput16SpiScheduledMessage::wasCommandOk() const {
    const std::uint8_t* rx = getRxPtr();
    return getRxLength() >= 5 && rx[3] == complementCheck(rx[1], kComplementAddend) &&
           rx[4] == complementCheck(rx[2], kComplementAddend);
}

void DigitalInput16SpiScheduledMessage::sent() {
    markTransacted();
    tell(m_retry, wasCommandOk());
}

DigitalOutputFastSpiScheduledMessage::DigitalOutputFastSpiScheduledMessage(unsigned module, std::uint8_t* buffer,
                                                                           MsgRetryCounter* retry)
    : SpiScheduledMessage(moduleControllerDevice(module), 1, 0, SPI_MODE, buffer), m_retry(retry) {
    // The low four bits switch channels on and the high four switch them off, so 0xF0 is all off.
    getTxPtr()[0] = 0xF0;
    getRxPtr()[0] = 0;
    lineTiming(*this, 12, 15);
}

// Keeps exactly one of a channel's two bits set: channel 1 on turns 0xF0 into 0xD2, and off turns
// it back. The byte is finished in a local and stored once, so the buffer never holds a
// half-changed pair. Channels above 3 are ignored.
void DigitalOutputFastSpiScheduledMessage::setOnOffState(unsigned channel, bool on) {
    if (channel > 3) return;
    std::uint8_t b = getTxPtr()[0];
    b = on ? static_cast<std::uint8_t>((b | 1u << channel) & ~(1u << (channel + 4)))
           : static_cast<std::uint8_t>((b | 1u << (channel + 4)) & ~(1u << channel));
    getTxPtr()[0] = b;
}

// Until m_expected points somewhere there is nothing to compare with, and each exchange counts as
// failed.
bool DigitalOutputFastSpiScheduledMessage::wasCommandOk() const {
    const std::uint8_t* expected = m_expected.load();
    return expected != nullptr && getRxPtr()[0] == *expected;
}

void DigitalOutputFastSpiScheduledMessage::sent() {
    // The order matters: the reply just received is judged against the value stored after the
    // previous exchange, and only then is it replaced for the next one. After sending 0xD2 the
    // next reply must be 0x0D plus kFastOutputAddend.
    tell(m_retry, wasCommandOk());
    if (std::uint8_t* expected = m_expected.load()) {
        *expected = static_cast<std::uint8_t>((~getTxPtr()[0] & 0x0F) + kFastOutputAddend);
    }
}

// The upper bits of each channel's word choose its kind and the rest carry the value. Setters
// change only m_words; nothing reaches the transmit buffer before commandSetupComplete().
DigitalOutputSlowSpiScheduledMessage::DigitalOutputSlowSpiScheduledMessage(unsigned module)
    : SpiScheduledMessage(moduleControllerDevice(module), 9, 40, SPI_MODE), m_words{0xE000, 0xE000, 0xE000, 0xE000} {
    lineTiming(*this, 12, 15);
    commandSetupComplete();
}

// The mask keeps the index inside the four words, so channel 5 would land on channel 1 rather than
// be refused.
void DigitalOutputSlowSpiScheduledMessage::setChannelSafe(unsigned channel) { m_words[channel & 3] = 0xE000; }

void DigitalOutputSlowSpiScheduledMessage::setOnOffState(unsigned channel, bool on) {
    m_words[channel & 3] = static_cast<std::uint16_t>(0x8000 + (on ? 1 : 0));
}

// Raise gives 0xA001, lower 0xA002 and both together 0xA003; the two are not locked against each
// other here.
void DigitalOutputSlowSpiScheduledMessage::setVPOutput(unsigned channel, bool raise, bool lower) {
    m_words[channel & 3] = static_cast<std::uint16_t>(0xA000 + (raise ? 1 : 0) + (lower ? 2 : 0));
}

// Replaces the words of all four channels and, unlike the single-channel setters, completes the
// frame itself.
void DigitalOutputSlowSpiScheduledMessage::setFastMode() {
    for (std::uint16_t& w : m_words) w = 0xC000;
    commandSetupComplete();
}

void DigitalOutputSlowSpiScheduledMessage::setTPOPercentOutput(unsigned channel, float percent) {
    // A negative or non-numeric demand converted straight to unsigned is undefined; hold it to 0..100 %.
    if (!(percent >= 0.0f)) percent = 0.0f;
    if (percent > 100.0f) percent = 100.0f;
    // Scaled to 13 bits and cut off, not rounded: 50 % gives 4095 and the word 0x2FFF, 100 % gives
    // 8191 and 0x3FFF.
    const auto n = static_cast<std::uint32_t>(percent * 8191.0f / 100.0f) & 0x1FFF;
    m_words[channel & 3] = static_cast<std::uint16_t>(0x2000 + n);
}

// Rounds up to units of 10 ms, so the time is never shorter than asked: 25000 us gives 3 units and
// the word 0x4003. Adding the remainder separately avoids the overflow that adding 9999 first
// could cause.
void DigitalOutputSlowSpiScheduledMessage::setTPOMinimumOnTime(unsigned channel, std::uint32_t microseconds) {
    // Masked to 14 bits a long time would become a short one; the longest the field holds instead.
    std::uint32_t units = microseconds / 10000 + (microseconds % 10000 != 0 ? 1 : 0);
    if (units > 0x3FFF) units = 0x3FFF;
    m_words[channel & 3] = static_cast<std::uint16_t>(0x4000 + units);
}

void DigitalOutputSlowSpiScheduledMessage::commandSetupComplete() {
    if (getTxLength() < 9) return;
    std::uint8_t* tx = getTxPtr();
    for (int c = 0; c < 4; ++c) store_be(tx + 2 * c, m_words[c]);
    // Must follow the loop, because it covers the eight bytes just stored, high byte first.
    tx[8] = checksum();
}

std::uint8_t DigitalOutputSlowSpiScheduledMessage::checksum() const { return xorK(getTxPtr(), 8); }

// Needs the acknowledge in the top four bits of byte 0 and zero in bytes 2, 4, 6 and 8. A single
// non-zero one fails the whole message, not just one channel.
bool DigitalOutputSlowSpiScheduledMessage::wasCommandOk() const {
    const std::uint8_t* rx = getRxPtr();
    return getRxLength() >= 9 && rx[0] >> 4 == kSlowOutputAck && (rx[2] | rx[4] | rx[6] | rx[8]) == 0;
}

DigitalOutput16SpiScheduledMessage::DigitalOutput16SpiScheduledMessage(unsigned module, std::uint8_t* buffer,
                                                                       MsgRetryCounter* retry)
    : SpiScheduledMessage(moduleControllerDevice(module), 4, 0, SPI_MODE, buffer), m_retry(retry) {
    // Clears eight bytes although the frame has four, so a supplied buffer must be at least that
    // long.
    for (int i = 0; i < 8; ++i) getTxPtr()[i] = 0;
    setOutputStates(0);
    lineTiming(*this, 12, 1);
}

// Mirrored like the inputs: states 0x0001 puts 0x80 in byte 1, and channel 8 puts 0x80 in byte 0.
// Each byte's check follows two places later.
void DigitalOutput16SpiScheduledMessage::setOutputStates(std::uint16_t states) {
    std::uint8_t* tx = getTxPtr();
    tx[0] = reverseBits(static_cast<std::uint8_t>(states >> 8));
    tx[1] = reverseBits(static_cast<std::uint8_t>(states));
    tx[2] = complementCheck(tx[0], kComplementAddend);
    tx[3] = complementCheck(tx[1], kComplementAddend);
}

// Must agree with the layout of setOutputStates(): channel 9 is byte 0, bit 0x40. Only the check
// of the changed byte is renewed.
void DigitalOutput16SpiScheduledMessage::setOnOffState(unsigned channel, bool on) {
    if (channel > 15) return;
    std::uint8_t* tx = getTxPtr();
    const int byte = channel < 8 ? 1 : 0;
    const auto bit = static_cast<std::uint8_t>(0x80 >> (channel % 8));
    tx[byte] = on ? static_cast<std::uint8_t>(tx[byte] | bit) : static_cast<std::uint8_t>(tx[byte] & ~bit);
    tx[byte + 2] = complementCheck(tx[byte], kComplementAddend);
}

// The top two bits of byte 1 are ignored; the other six must all be set.
bool DigitalOutput16SpiScheduledMessage::wasCommandOk() const {
    return getRxPtr()[0] == kDo16Ack && (getRxPtr()[1] & 0x3F) == 0x3F;
}

void DigitalOutput16SpiScheduledMessage::sent() { tell(m_retry, wasCommandOk()); }

DigitalOutput8SpiScheduledMessage::DigitalOutput8SpiScheduledMessage(unsigned module, std::uint8_t* buffer,
                                                                     MsgRetryCounter* retry)
    : SpiScheduledMessage(moduleControllerDevice(module), 2, 0, SPI_MODE, buffer), m_retry(retry), m_seed(kDo8Seed) {
    for (int i = 0; i < 4; ++i) getTxPtr()[i] = 0;
    lineTiming(*this, 12, 15);
    updateCheck();
}

// The seed is a member because the relay message uses the same frame with a different one.
void DigitalOutput8SpiScheduledMessage::updateCheck() { getTxPtr()[1] = complementCheck(getTxPtr()[0], m_seed); }

void DigitalOutput8SpiScheduledMessage::setSeed(std::uint8_t seed) {
    m_seed = seed;
    // Without this the check byte would still belong to the old seed until the next output change.
    updateCheck();
}

void DigitalOutput8SpiScheduledMessage::setOutputStates(std::uint8_t states) {
    getTxPtr()[0] = states;
    updateCheck();
}

// Not mirrored, unlike the 16-channel frame: channel 3 is bit 0x08. Channels above 7 are ignored.
void DigitalOutput8SpiScheduledMessage::setOnOffState(unsigned channel, bool on) {
    if (channel > 7) return;
    const auto bit = static_cast<std::uint8_t>(1u << channel);
    getTxPtr()[0] =
        on ? static_cast<std::uint8_t>(getTxPtr()[0] | bit) : static_cast<std::uint8_t>(getTxPtr()[0] & ~bit);
    updateCheck();
}

bool DigitalOutput8SpiScheduledMessage::wasCommandOk() const { return getRxPtr()[0] == kDo8Ack; }

void DigitalOutput8SpiScheduledMessage::sent() { tell(m_retry, wasCommandOk()); }

Relay8SpiScheduledMessage::Relay8SpiScheduledMessage(unsigned module, std::uint8_t* buffer, MsgRetryCounter* retry)
    : DigitalOutput8SpiScheduledMessage(module, buffer, retry) {
    // The base constructor has already written a check with its own seed, which this call
    // replaces.
    setSeed(kRelay8Seed);
}

// Compares only the low six bits, where the 8-channel output compares the whole byte.
bool Relay8SpiScheduledMessage::wasCommandOk() const { return (getRxPtr()[0] & 0x3F) == kRelay8Ack; }

FrequencyInputSpiScheduledMessage::FrequencyInputSpiScheduledMessage(unsigned module)
    : SpiScheduledMessage(moduleControllerDevice(module), 8, 0, SCI_MODE) {
    setBaud(2300000);
}

// Channel 0 uses bytes 0, 1 and 5, and channel 1 uses bytes 2, 3 and 6. b is added into the low
// two bits, so a must have them clear or the sum carries into its own bits. The frame is not valid
// again until checkTx() has run.
void FrequencyInputSpiScheduledMessage::setConfig(unsigned channel, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                                  bool flag) {
    if (channel > 1 || getTxLength() < 8) return;
    std::uint8_t* tx = getTxPtr();
    tx[2 * channel] = static_cast<std::uint8_t>(a + (b & 3));
    tx[2 * channel + 1] = c;
    // Sent inverted: a true flag goes out as 0.
    tx[5 + channel] = flag ? 0 : 1;
}

void FrequencyInputSpiScheduledMessage::checkTx() {
    if (getTxLength() >= 8) getTxPtr()[7] = sum(kFrequencyTxSeed, getTxPtr(), 7);
}

bool FrequencyInputSpiScheduledMessage::wasCommandOk() const {
    return getRxLength() >= 8 && getRxPtr()[7] == sum(kFrequencyRxSeed, getRxPtr(), 7);
}

// Unpacks without checking the reply, so wasCommandOk() has to be asked first.
void FrequencyInputSpiScheduledMessage::getCountData(std::uint8_t* first, bool* second, bool* third, bool* fourth,
                                                     bool* fifth, std::uint32_t* count1, std::uint32_t* count2,
                                                     std::uint16_t* code) const {
    const std::uint8_t* rx = getRxPtr();
    *first = static_cast<std::uint8_t>(rx[4] >> 6 & 1);
    *second = (rx[0] & 0x20) != 0;
    *third = (rx[0] & 0x40) != 0;
    *fourth = (rx[0] & 0x80) != 0;
    *fifth = (rx[4] & 0x80) != 0;
    *count1 = load_be<std::uint32_t>(rx) & 0x1FFFFFFFu;      // 29 bits in bytes 0..3
    *count2 = load_be<std::uint32_t>(rx + 3) & 0x003FFFFFu;  // 22 bits in bytes 4..6
    *code = 255;
    // With both bits set, byte 3 carries a code and the two flags: 0x85 gives code 5, second false
    // and third true. Otherwise the code stays 255, which six bits cannot reach. count1 is filled
    // from the same bytes either way, so look at the code before using it.
    if ((rx[0] & 0x60) == 0x60) {
        *code = rx[3] & 0x3F;
        *second = (rx[3] & 0x40) != 0;
        *third = (rx[3] & 0x80) != 0;
    }
}
