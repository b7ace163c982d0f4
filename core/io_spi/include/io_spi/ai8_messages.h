#pragma once
// The eight-channel analogue module's block message: a command and four data bytes per channel out,
// each channel's reading, auxiliary reading and two status nibbles back, in a long (50-byte) or a
// short (20-byte, four channel slots) format. Both directions end in an XOR checksum.
#include <array>
#include <cstdint>

#include "base/types.h"
#include "board/spi_message.h"

class Ai8SpiScheduledMessage : public SpiScheduledMessage {
public:
    Ai8SpiScheduledMessage(unsigned slot, std::uint16_t length);
    static std::uint16_t moduleToDevice(unsigned slot);
};

class Ai8ConfigSpiScheduledMessage : public Ai8SpiScheduledMessage {
public:
    static constexpr u8 kMeasure = 0x00;
    static constexpr u8 kCalibrationStep = 0x40;

    Ai8ConfigSpiScheduledMessage(unsigned slot, u8 moduleType, std::uint16_t length);

    virtual void setCommand(u8 command, u8 data) = 0;
    virtual void setCommandData(u8 channel, u8 index, u8 value) = 0;
    virtual f32 getChannelMeasuredValue(u8 channel) = 0;
    virtual u8 getChannelStatus(u8 channel) = 0;
    virtual f32 getChannelAuxValue(u8 channel) = 0;
    virtual u8 getChannelAuxStatus(u8 channel) = 0;

    void clearAllCommandData(u8 channel);
    void setChannelConfig(u8 channel, u8 code);
    void startCalibration(u8 channel, u8 a, u8 b);
    void setCalibrationRange(u8 channel, u8 range);
    // The value as a 24-bit fraction of full scale (the caller has checked 0 <= value <= fullScale).
    void setCalibrationPoint(u8 channel, u8 point, f32 value, f32 fullScale);
    void setConfigChecksum();
    // Reply code accepted, toggle matched and checksum right.
    bool wasCommandOk() const;

    u8 conversionCode(u8 channel) const { return m_conversion[channel & 7]; }
    u8 moduleType() const { return m_type; }

    // XOR of the seed and every byte before the last.
    static u8 checksum(const u8* bytes, std::size_t length);

protected:
    u8 m_type;
    u8 m_toggle = 0;
    std::array<u8, 8> m_conversion{};
};

class Ai8SlowConfigSpiScheduledMessage : public Ai8ConfigSpiScheduledMessage {
public:
    static constexpr std::uint16_t kLength = 50;
    Ai8SlowConfigSpiScheduledMessage(unsigned slot, u8 moduleType);

    void setCommand(u8 command, u8 data) override;
    void setCommandData(u8 channel, u8 index, u8 value) override;
    f32 getChannelMeasuredValue(u8 channel) override;
    u8 getChannelStatus(u8 channel) override;
    f32 getChannelAuxValue(u8 channel) override;
    u8 getChannelAuxStatus(u8 channel) override;
};

class Ai8FastConfigSpiScheduledMessage : public Ai8ConfigSpiScheduledMessage {
public:
    static constexpr std::uint16_t kLength = 20;
    Ai8FastConfigSpiScheduledMessage(unsigned slot, u8 moduleType, u8 toggle);

    void setCommand(u8 command, u8 data) override;
    void setCommandData(u8 channel, u8 index, u8 value) override;
    f32 getChannelMeasuredValue(u8 channel) override;
    u8 getChannelStatus(u8 channel) override;
    f32 getChannelAuxValue(u8 channel) override;
    u8 getChannelAuxStatus(u8 channel) override;

private:
    // Nibble n (2..37) of the reply.
    u8 nibble(unsigned n) const;
};

namespace ai8 {
// A reading by conversion code: 24-bit (long) or 16-bit (short) with its sign bit on top.
f32 convertLong(u8 code, u32 reading);
f32 convertShort(u8 code, u32 reading);
f32 auxLong(u8 code, u32 aux);
f32 auxShort(u8 code, u32 aux);
}  // namespace ai8
