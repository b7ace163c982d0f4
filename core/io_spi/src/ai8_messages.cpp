// The eight-channel analogue module's message formats: channel data out, readings back.
#include "io_spi/ai8_messages.h"

#include "base/be.h"
#include "base/module_wire.h"

namespace {

constexpr u32 kAi8Baud = 2300000;
// The reply buffer starts with this in its first byte: code 1 with the toggle bit clear.
constexpr u8 kReplyInit = 0x10;
constexpr u8 kToggleBit = 0x08;
constexpr f32 kSignedFullLong = 6098944.0f;
// This is kSignedFullLong divided by 256, so the short format has the same scale with the lowest
// eight bits left off.
constexpr f32 kSignedFullShort = 23824.0f;
constexpr f32 kResistanceFull = 11780096.0f;
constexpr f32 kAuxFullLong = 65535.0f;
constexpr f32 kAuxFullShort = 4095.0f;
constexpr f32 kFractionFull = 16777215.0f;

// Channel c's four data bytes in the long format start here.
constexpr unsigned longData(u8 c) { return 2u + 4u * (c & 7u); }
// Channel c's reply in the long format: reading, auxiliary reading, status byte.
constexpr unsigned longReply(u8 c) { return 1u + 6u * (c & 7u); }
// The short format's channel slot: channels c and c + 4 share it (channel c's reply is read there).
constexpr unsigned shortSlot(u8 c) { return c & 3u; }

// Readings are sign and magnitude, not two's complement. With full 6098944 and scale 80, 0x2E8800
// is half of full and gives 40, and 0xAE8800 gives -40. Magnitudes above full are not clipped.
f32 signedValue(u32 reading, u32 signBit, f32 full, f32 scale) {
    const f32 v = static_cast<f32>(reading & (signBit - 1)) / full * scale;
    return (reading & signBit) != 0 ? -v : v;
}

}  // namespace

// A message starts disabled; the driver enables it once the module is present and out of reset.
Ai8SpiScheduledMessage::Ai8SpiScheduledMessage(unsigned slot, std::uint16_t length)
    : SpiScheduledMessage(moduleToDevice(slot), length, 0, SPI_MODE) {
    setBaud(kAi8Baud);
    setEnable(0);
}

std::uint16_t Ai8SpiScheduledMessage::moduleToDevice(unsigned slot) {
    return module_wire::device(slot, module_wire::kChipController);
}

Ai8ConfigSpiScheduledMessage::Ai8ConfigSpiScheduledMessage(unsigned slot, u8 moduleType, std::uint16_t length)
    : Ai8SpiScheduledMessage(slot, length), m_type(moduleType) {
    getRxPtr()[0] = kReplyInit;
}

// XORs the seed with each byte but the last, which is the checksum's own place. The same sum is
// used for sending and for checking replies. Writing the limit as i + 1 keeps a length of 0 from
// wrapping round.
u8 Ai8ConfigSpiScheduledMessage::checksum(const u8* bytes, std::size_t length) {
    u8 x = module_wire::kAi8ChecksumSeed;
    for (std::size_t i = 0; i + 1 < length; ++i) x ^= bytes[i];
    return x;
}

void Ai8ConfigSpiScheduledMessage::clearAllCommandData(u8 channel) {
    for (u8 i = 0; i < 4; ++i) setCommandData(channel, i, 0);
}

void Ai8ConfigSpiScheduledMessage::setChannelConfig(u8 channel, u8 code) {
    clearAllCommandData(channel);
    setCommandData(channel, 0, code);
    // The upper half of the code is kept to scale this channel's replies: 0x24 is sent whole but
    // converts as 0x20.
    m_conversion[channel & 7] = static_cast<u8>(code & 0xF0);
}

void Ai8ConfigSpiScheduledMessage::startCalibration(u8 channel, u8 a, u8 b) {
    clearAllCommandData(channel);
    setCommandData(channel, 0, a);
    setCommandData(channel, 1, b);
}

void Ai8ConfigSpiScheduledMessage::setCalibrationRange(u8 channel, u8 range) {
    clearAllCommandData(channel);
    setCommandData(channel, 0, range);
    // From here on replies are scaled by the calibration range, which is why the conversions know
    // the codes 6 to 9 beside the measuring codes. The next setChannelConfig puts the measuring
    // code back.
    m_conversion[channel & 7] = range;
}

// Sends the value as a 24-bit fraction of full scale, high byte first, cut off rather than
// rounded. A value of 20 with full scale 80 gives 4194303, sent as 0x3F, 0xFF, 0xFF. The value
// must lie within 0 and fullScale, which the driver checks beforehand.
void Ai8ConfigSpiScheduledMessage::setCalibrationPoint(u8 channel, u8 point, f32 value, f32 fullScale) {
    const u32 u = static_cast<u32>(value / fullScale * kFractionFull);
    setCommandData(channel, 0, point);
    setCommandData(channel, 1, static_cast<u8>(u >> 16));
    setCommandData(channel, 2, static_cast<u8>(u >> 8));
    setCommandData(channel, 3, static_cast<u8>(u));
}

// Must be the last change before sending, since a byte altered afterwards no longer matches.
void Ai8ConfigSpiScheduledMessage::setConfigChecksum() {
    getTxPtr()[getTxLength() - 1] = checksum(getTxPtr(), getTxLength());
}

// A reply counts only if its upper four bits hold an accepted code, its toggle bit matches this
// message's and its checksum is right.
bool Ai8ConfigSpiScheduledMessage::wasCommandOk() const {
    const u8* rx = getRxPtr();
    const u8 code = rx[0] >> 4;
    const bool codeOk = code <= 3 || code == 5 || code == 6;
    return codeOk && (rx[0] & kToggleBit) == m_toggle && rx[getRxLength() - 1] == checksum(rx, getRxLength());
}

// ---- Long format ----

Ai8SlowConfigSpiScheduledMessage::Ai8SlowConfigSpiScheduledMessage(unsigned slot, u8 moduleType)
    : Ai8ConfigSpiScheduledMessage(slot, moduleType, kLength) {
    // The defaults are set in this constructor because setCommandData reaches this class's layout
    // only after the base has been built.
    setCommand(kMeasure, 1);
    for (u8 c = 0; c < 8; ++c) {
        u8 code = 0x20;
        if (moduleType == 41) code = 0x10;
        if (moduleType == 42) code = c < 4 ? 0x40 : 0x00;
        setChannelConfig(c, code);
    }
    setConfigChecksum();
}

void Ai8SlowConfigSpiScheduledMessage::setCommand(u8 command, u8 data) {
    getTxPtr()[0] = command;
    getTxPtr()[1] = data;
}

void Ai8SlowConfigSpiScheduledMessage::setCommandData(u8 channel, u8 index, u8 value) {
    // Channel 1's data bytes are 6 to 9 and channel 7's are 30 to 33.
    getTxPtr()[longData(channel) + (index & 3u)] = value;
}

f32 Ai8SlowConfigSpiScheduledMessage::getChannelMeasuredValue(u8 channel) {
    // Channel 2's reply starts at byte 13: the reading in 13 to 15, the auxiliary reading in 16
    // and 17, both statuses in 18.
    const u8* r = getRxPtr() + longReply(channel);
    return ai8::convertLong(conversionCode(channel), load_be<u32>(r) >> 8);  // 24 bits; the aux follows
}

u8 Ai8SlowConfigSpiScheduledMessage::getChannelStatus(u8 channel) { return getRxPtr()[longReply(channel) + 5] >> 4; }

f32 Ai8SlowConfigSpiScheduledMessage::getChannelAuxValue(u8 channel) {
    return ai8::auxLong(conversionCode(channel), load_be<std::uint16_t>(getRxPtr() + longReply(channel) + 3));
}

u8 Ai8SlowConfigSpiScheduledMessage::getChannelAuxStatus(u8 channel) {
    return getRxPtr()[longReply(channel) + 5] & 0x0F;
}

// ---- Short format ----

Ai8FastConfigSpiScheduledMessage::Ai8FastConfigSpiScheduledMessage(unsigned slot, u8 moduleType, u8 toggle)
    : Ai8ConfigSpiScheduledMessage(slot, moduleType, kLength) {
    // The toggle must be set before setCommand, which puts it into the first byte.
    m_toggle = toggle;
    setCommand(kMeasure, 1);
    // For channels 4 to 7 this writes no bytes, but it sets the code their readings are converted
    // with.
    for (u8 c = 0; c < 8; ++c) setChannelConfig(c, 0x10);
    setConfigChecksum();
}

void Ai8FastConfigSpiScheduledMessage::setCommand(u8 command, u8 data) {
    getTxPtr()[0] = static_cast<u8>(m_toggle | command);
    getTxPtr()[1] = data;
}

void Ai8FastConfigSpiScheduledMessage::setCommandData(u8 channel, u8 index, u8 value) {
    // Channels 4..7 share the slots of 0..3: their settings would overwrite those of 0..3.
    if (channel >= 4) return;
    getTxPtr()[2 + 4 * shortSlot(channel) + (index & 3u)] = value;
}

// Numbers the reply's half bytes from 0, with the upper half of each byte first.
u8 Ai8FastConfigSpiScheduledMessage::nibble(unsigned n) const {
    const u8 b = getRxPtr()[n / 2];
    return (n & 1) == 0 ? static_cast<u8>(b >> 4) : static_cast<u8>(b & 0x0F);
}

f32 Ai8FastConfigSpiScheduledMessage::getChannelMeasuredValue(u8 channel) {
    // A slot takes nine half bytes after the first byte: four of reading, three of auxiliary
    // reading, then the two statuses. Channel 1 starts at half byte 11, in the lower half of byte
    // 5, so fields can straddle bytes.
    const unsigned n = 2 + 9 * shortSlot(channel);
    u32 r = 0;
    for (unsigned i = 0; i < 4; ++i) r = r << 4 | nibble(n + i);
    return ai8::convertShort(conversionCode(channel), r);
}

u8 Ai8FastConfigSpiScheduledMessage::getChannelStatus(u8 channel) { return nibble(2 + 9 * shortSlot(channel) + 7); }

f32 Ai8FastConfigSpiScheduledMessage::getChannelAuxValue(u8 channel) {
    const unsigned n = 2 + 9 * shortSlot(channel) + 4;
    u32 a = 0;
    for (unsigned i = 0; i < 3; ++i) a = a << 4 | nibble(n + i);
    return ai8::auxShort(conversionCode(channel), a);
}

u8 Ai8FastConfigSpiScheduledMessage::getChannelAuxStatus(u8 channel) { return nibble(2 + 9 * shortSlot(channel) + 8); }

// ---- Conversions ----

namespace ai8 {

// Takes measuring codes and calibration ranges alike. Resistance has no sign bit and uses all 24
// bits: 5890048 is half of full and gives 250 on the 500 scale. A code without a case, such as 0
// for a channel that is off, gives 0.
f32 convertLong(u8 code, u32 reading) {
    switch (code) {
        case 0x20:
        case 6: return signedValue(reading, 0x800000, kSignedFullLong, 80.0f);
        case 0x10: return signedValue(reading, 0x800000, kSignedFullLong, 20.0f);
        case 7: return signedValue(reading, 0x800000, kSignedFullLong, 1000.0f);
        case 0x30:
        case 0x50:
        case 8: return static_cast<f32>(reading & 0xFFFFFF) / kResistanceFull * 500.0f;
        case 0x40:
        case 0x60:
        case 9: return static_cast<f32>(reading & 0xFFFFFF) / kResistanceFull * 5000.0f;
        default: return 0.0f;
    }
}

f32 convertShort(u8 code, u32 reading) {
    switch (code) {
        case 0x20:
        case 6: return signedValue(reading, 0x8000, kSignedFullShort, 80.0f);
        case 0x10: return signedValue(reading, 0x8000, kSignedFullShort, 20.0f);
        default: return 0.0f;
    }
}

// Code 0x10 has no case, so the milliamp range's auxiliary value is 0.
f32 auxLong(u8 code, u32 aux) {
    switch (code) {
        case 0x20:
        case 6: return static_cast<f32>(aux) / kAuxFullLong * 80.0f;
        case 0x30:
        case 0x40:
        case 0x50:
        case 0x60: return static_cast<f32>(aux) / kAuxFullLong * 500.0f;
        default: return 0.0f;
    }
}

f32 auxShort(u8 code, u32 aux) {
    return code == 0x20 || code == 6 ? static_cast<f32>(aux) / kAuxFullShort * 80.0f : 0.0f;
}

}  // namespace ai8
