#pragma once
// The digital input and output controllers' messages and the frequency input message. Each reply
// carries a check that proves the module took the command: complements, checksums with guard
// constants, acknowledge codes, or (for the fast output) a reply one exchange late.
#include <atomic>
#include <cstdint>

#include "board/spi_message.h"
#include "io_spi/backplane_messages.h"

// The controller behind chip select 0xA.
std::uint16_t moduleControllerDevice(unsigned module);

// Shared by the messages whose sent() records that a reply arrived.
class TransactedFlag {
public:
    // Whether a reply arrived since the last look; clears the flag.
    std::uint8_t getTransacted() { return m_transacted.exchange(0); }

protected:
    void markTransacted() { m_transacted.store(1); }

private:
    std::atomic<std::uint8_t> m_transacted{0};
};

class DigitalInputFastSpiScheduledMessage : public SpiScheduledMessage, public TransactedFlag {
public:
    // buffer: 4 bytes (TX and RX).
    DigitalInputFastSpiScheduledMessage(unsigned module, std::uint8_t* buffer, MsgRetryCounter* retry);
    std::uint8_t getOnOffStates() const { return getRxPtr()[0]; }
    bool wasCommandOk() const;
    void sent() override;

private:
    MsgRetryCounter* m_retry;
};

enum DissmCommandByte : std::uint8_t {
    DISSM_READ = 0xA0,
    DISSM_READ_DEBOUNCED = 0xA1,
    DISSM_READ_PULSES = 0xA6,
    DISSM_CONFIG = 0xA8
};

class DigitalInputSlowSpiScheduledMessage : public SpiScheduledMessage, public TransactedFlag {
public:
    explicit DigitalInputSlowSpiScheduledMessage(unsigned module);
    void setCommandData(DissmCommandByte command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3, std::uint8_t d4);
    bool isModuleStatusGood() const;
    std::uint8_t getRawData() const { return getRxPtr()[2]; }
    std::uint8_t getDebouncedData() const { return getRxPtr()[3]; }
    std::uint8_t getPulseData() const { return getRxPtr()[4]; }
    bool wasCommandOk() const;
    void sent() override { markTransacted(); }
};

class DigitalInput16SpiScheduledMessage : public SpiScheduledMessage, public TransactedFlag {
public:
    DigitalInput16SpiScheduledMessage(unsigned module, MsgRetryCounter* retry);
    bool isPsuOk() const { return (getRxPtr()[0] & 0x80) != 0; }
    // Bit n = input n.
    std::uint16_t getOnOffStates() const;
    bool wasCommandOk() const;
    void sent() override;

private:
    MsgRetryCounter* m_retry;
};

class DigitalOutputFastSpiScheduledMessage : public SpiScheduledMessage {
public:
    // buffer: 2 bytes. Created with all four channels off.
    DigitalOutputFastSpiScheduledMessage(unsigned module, std::uint8_t* buffer, MsgRetryCounter* retry);
    void setOnOffState(unsigned channel, bool on);
    // The driver's byte holding the reply expected from the next exchange.
    void SetLastExpectedReplyPtr(std::uint8_t* expected) { m_expected.store(expected); }
    bool wasCommandOk() const;
    void sent() override;

private:
    MsgRetryCounter* m_retry;
    std::atomic<std::uint8_t*> m_expected{nullptr};
};

class DigitalOutputSlowSpiScheduledMessage : public SpiScheduledMessage {
public:
    explicit DigitalOutputSlowSpiScheduledMessage(unsigned module);
    // Channel words; commandSetupComplete() puts them on the wire.
    void setChannelSafe(unsigned channel);
    void setOnOffState(unsigned channel, bool on);
    void setVPOutput(unsigned channel, bool raise, bool lower);
    void setFastMode();
    // 0..100 % as 0..8191; out-of-range and non-numbers are held to 0..100 %.
    void setTPOPercentOutput(unsigned channel, float percent);
    // In 10 ms units, rounded up; a time beyond the 14-bit field is held at its longest.
    void setTPOMinimumOnTime(unsigned channel, std::uint32_t microseconds);
    void commandSetupComplete();
    std::uint8_t checksum() const;
    std::uint16_t getChannelWord(unsigned channel) const { return m_words[channel & 3]; }
    bool wasCommandOk() const;

private:
    std::uint16_t m_words[4];
};

class DigitalOutput16SpiScheduledMessage : public SpiScheduledMessage {
public:
    // buffer: 8 bytes.
    DigitalOutput16SpiScheduledMessage(unsigned module, std::uint8_t* buffer, MsgRetryCounter* retry);
    void setOutputStates(std::uint16_t states);
    void setOnOffState(unsigned channel, bool on);
    bool wasCommandOk() const;
    bool isModuleHealthy() const { return (getRxPtr()[1] & 0x80) != 0; }
    void sent() override;

private:
    MsgRetryCounter* m_retry;
};

class DigitalOutput8SpiScheduledMessage : public SpiScheduledMessage {
public:
    // buffer: 4 bytes.
    DigitalOutput8SpiScheduledMessage(unsigned module, std::uint8_t* buffer, MsgRetryCounter* retry);
    void setSeed(std::uint8_t seed);
    void setOutputStates(std::uint8_t states);
    void setOnOffState(unsigned channel, bool on);
    virtual bool wasCommandOk() const;
    virtual bool didModRxOk() const { return true; }
    void sent() override;

private:
    void updateCheck();
    MsgRetryCounter* m_retry;
    std::uint8_t m_seed;
};

class Relay8SpiScheduledMessage : public DigitalOutput8SpiScheduledMessage {
public:
    Relay8SpiScheduledMessage(unsigned module, std::uint8_t* buffer, MsgRetryCounter* retry);
    bool wasCommandOk() const override;
    bool didModRxOk() const override { return (getRxPtr()[0] & 0xC0) == 0xC0; }
};

class FrequencyInputSpiScheduledMessage : public SpiScheduledMessage, public TransactedFlag {
public:
    explicit FrequencyInputSpiScheduledMessage(unsigned module);
    void setConfig(unsigned channel, std::uint8_t a, std::uint8_t b, std::uint8_t c, bool flag);
    void setModuleLEDs(std::uint8_t leds) { getTxPtr()[4] = static_cast<std::uint8_t>(~leds); }
    void checkTx();
    bool wasCommandOk() const;
    void getCountData(std::uint8_t* first, bool* second, bool* third, bool* fourth, bool* fifth, std::uint32_t* count1,
                      std::uint32_t* count2, std::uint16_t* code) const;
    void sent() override { markTransacted(); }
};
