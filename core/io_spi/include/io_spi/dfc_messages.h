#pragma once
// The analogue modules' filter chip (chip select 0xA): register commands in SCI mode at 1.216 MHz.
// A register's read form is its write form + 0x40, channel 1's form channel 0's + 0x08; the chip
// acknowledges in the high nibble of the first reply character and echoes a write one character
// late. Every message is created disabled; its driver enables it when it wants it sent.
#include <cstdint>

#include "board/spi_message.h"

enum DsmMuxEnum : std::uint8_t {};
enum DsmMiscEnum : std::uint8_t {};
enum DsmClockEnum : std::uint8_t {};
enum DsmGainEnum : std::uint8_t {};
enum DfcVwireState : std::uint8_t {};
enum DfcDataReadyState : std::uint8_t {};
enum DfcABDModeEnum : std::uint8_t {};
enum DfcFilterClockDivisorEnum : std::uint8_t {};
enum IocClockEnum : std::uint8_t {};

struct DsmTotalConfigDataType {
    DsmMuxEnum mux;
    DsmMiscEnum misc;
    DsmClockEnum clock;
    DsmGainEnum gain;
};

class DfcSpiScheduledMessage : public SpiScheduledMessage {
public:
    DfcSpiScheduledMessage(unsigned module, std::uint16_t length);
    static std::uint16_t moduleToDevice(unsigned module);
};

class DfcDelaySpiScheduledMessage : public DfcSpiScheduledMessage {
public:
    explicit DfcDelaySpiScheduledMessage(unsigned module);
};

// The whole configuration in one 33-character frame: a header and nine register writes.
class DfcTotalConfigSpiScheduledMessage : public DfcSpiScheduledMessage {
public:
    explicit DfcTotalConfigSpiScheduledMessage(unsigned module);
    void setVWireConfig(DfcVwireState state) { getTxPtr()[7] = state; }
    void setDataReadyConfig(DfcDataReadyState state) { getTxPtr()[19] = state; }
    void setPortABDMode(unsigned port, DfcABDModeEnum mode) { getTxPtr()[port == 0 ? 10 : 22] = mode; }
    void setPortFilterTimeDivisor(unsigned port, DfcFilterClockDivisorEnum divisor);
    // Every register write echoed one character later.
    bool wasCommandOk() const;
};

// Reads the nine registers back. The analogue output driver sends it while running, to learn of a
// chip that lost its configuration with its power.
class DfcCheckTotalConfigSpiScheduledMessage : public DfcSpiScheduledMessage {
public:
    DfcCheckTotalConfigSpiScheduledMessage(unsigned module, const DfcTotalConfigSpiScheduledMessage* config);
    // Every register acknowledged and holding what the total configuration wrote.
    bool wasCommandOk() const;
    // The same, the two signal pins aside: a driver that lights its channel LEDs with them changes
    // them after the total configuration; and so the register `rewritten` (none when 0), which a
    // driver sets again while it runs.
    bool configurationKept(std::uint8_t rewritten = 0) const;

private:
    bool matches(bool withPins, std::uint8_t rewritten) const;

    const DfcTotalConfigSpiScheduledMessage* m_config;
};

class DfcReadFilterCountSpiScheduledMessage : public DfcSpiScheduledMessage {
public:
    DfcReadFilterCountSpiScheduledMessage(unsigned module, unsigned filter);
    std::uint32_t getRawFilterCount() const;
    std::uint8_t getFilterStatus() const { return getRxPtr()[3] & 0xF0; }
};

class DfcWriteCommandDataSpiScheduledMessage : public DfcSpiScheduledMessage {
public:
    DfcWriteCommandDataSpiScheduledMessage(unsigned module, std::uint16_t length);
    void setData(const std::uint8_t* bytes);
    // Acknowledged, and every character echoed one position later.
    bool wasCommandOk() const;
};

class DfcDsmTotalConfigSpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcDsmTotalConfigSpiScheduledMessage(unsigned module, unsigned channel, DsmMuxEnum mux, DsmMiscEnum misc,
                                         DsmClockEnum clock, DsmGainEnum gain);
    void setTotalConfig(unsigned channel, DsmMuxEnum mux, DsmMiscEnum misc, DsmClockEnum clock, DsmGainEnum gain);
    void setTotalConfig(unsigned channel, const DsmTotalConfigDataType& config);
};

class DfcVWireDataReadySpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcVWireDataReadySpiScheduledMessage(unsigned module, DfcVwireState vwire, DfcDataReadyState dataReady);
    void setVwireState(DfcVwireState state) { getTxPtr()[1] = state; }
    void setDataReadyState(DfcDataReadyState state) { getTxPtr()[4] = state; }
};

class DfcFilterConfigSpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcFilterConfigSpiScheduledMessage(unsigned module, std::uint8_t command, DfcFilterClockDivisorEnum divisor);
    void setDfcFilterConfig(std::uint8_t command, DfcFilterClockDivisorEnum divisor);
};

class DfcVWireSpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcVWireSpiScheduledMessage(unsigned module, DfcVwireState state);
    void setState(DfcVwireState state) { getTxPtr()[1] = state; }
};

class DfcDataReadySpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcDataReadySpiScheduledMessage(unsigned module, DfcDataReadyState state);
    void setState(DfcDataReadyState state) { getTxPtr()[1] = state; }
};

class DfcIocDriveOutputSpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcIocDriveOutputSpiScheduledMessage(unsigned module, unsigned channel);
    // Both bytes change under the interrupt lock: a transfer never sends half an old count.
    void setDemandCount(std::uint16_t count);
};

class DfcIocLimitOutputSpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcIocLimitOutputSpiScheduledMessage(unsigned module, unsigned channel);
    void setDemandCount(std::uint16_t count) { getTxPtr()[1] = static_cast<std::uint8_t>(count); }
};

class DfcIocTotalConfigSpiScheduledMessage : public DfcWriteCommandDataSpiScheduledMessage {
public:
    DfcIocTotalConfigSpiScheduledMessage(unsigned module, unsigned channel);
    void setDout(bool on);
    void setClock(IocClockEnum clock);
};
