#pragma once
// The backplane messages every slot uses: the null message that ends a slot, the module reset,
// the identification read with its detection counting, the module EEPROM commands, the LED and
// expander messages, and the retry counter the digital messages share with their driver.
#include <array>
#include <atomic>
#include <cstdint>

#include "base/be.h"
#include "base/module_wire.h"
#include "board/spi_message.h"

// Communication with a module counts as lost once n + 1 exchanges in a row have failed; it stays
// lost until init().
class MsgRetryCounter {
public:
    explicit MsgRetryCounter(std::uint8_t maxRetries);
    void setMessageState(bool ok);
    bool checkCommsOk() const { return m_remaining.load() != 0; }
    void init() { m_remaining.store(m_reload.load()); }
    bool setMaxRetries(std::uint8_t maxRetries);

private:
    std::atomic<std::uint8_t> m_remaining;
    std::atomic<std::uint8_t> m_reload;
};

// Ends every slot: no characters, module 0's controller.
class NullSpiScheduledMessage : public SpiScheduledMessage {
public:
    NullSpiScheduledMessage();
};

class IdentSpiScheduledMessage;

// The module's reset line; the sender loads it in the fixed reset form.
class ResetSpiScheduledMessage : public SpiScheduledMessage {
public:
    explicit ResetSpiScheduledMessage(unsigned module);
    static std::uint16_t moduleToDevice(unsigned module);
    void setAssociatedIdentMessage(IdentSpiScheduledMessage* ident) { m_ident.store(ident); }
    void sent() override;

private:
    std::atomic<IdentSpiScheduledMessage*> m_ident{nullptr};
};

// EEPROM commands (the standard serial-EEPROM set, 4-byte write pages), at 2 MHz. On the
// asynchronous line the command and address characters go bit-reversed; data as they stand.
class EESpiScheduledMessage : public SpiScheduledMessage {
public:
    static constexpr int kPageSize = 4;
    EESpiScheduledMessage(unsigned module, std::uint16_t length, SpiSciEnum mode);
    static std::uint16_t moduleToDevice(unsigned module);
    // A command or address character as it must be stored for this message's line.
    std::uint8_t code(std::uint8_t value) const;
    static constexpr std::array<std::uint8_t, 256> m_bitSwap = [] {
        std::array<std::uint8_t, 256> table{};
        for (int i = 0; i < 256; ++i)
            table[static_cast<std::size_t>(i)] = module_wire::reverseBits(static_cast<std::uint8_t>(i));
        return table;
    }();
};

class EEReadSpiScheduledMessage : public EESpiScheduledMessage {
public:
    EEReadSpiScheduledMessage(unsigned module, std::uint8_t start, std::uint16_t count, SpiSciEnum mode);
    void setStart(std::uint8_t start);
    std::uint8_t* getDataPtr() { return getRxPtr() + 2; }
};

class EEReadStatusSpiScheduledMessage : public EESpiScheduledMessage {
public:
    explicit EEReadStatusSpiScheduledMessage(unsigned module);
    std::uint8_t getStatus() const { return getRxPtr()[1]; }
};

// One-shot messages: each exchange disables them again.
class EEWriteEnableSpiScheduledMessage : public EESpiScheduledMessage {
public:
    explicit EEWriteEnableSpiScheduledMessage(unsigned module);
    void setWriteEnable(bool enable);
    void sent() override { setEnable(0); }
};

class EEWriteSpiScheduledMessage : public EESpiScheduledMessage {
public:
    // A range that crosses a write page (or a null data pointer) leaves the message disabled.
    EEWriteSpiScheduledMessage(unsigned module, std::uint8_t start, std::uint16_t count, const std::uint8_t* data,
                               SpiSciEnum mode);
    // Rewrites start, count (at most the constructed count) and data; false, nothing changed, for a
    // range that crosses a page or does not fit.
    bool update(std::uint8_t start, std::uint16_t count, const std::uint8_t* data);
    void sent() override { setEnable(0); }

private:
    std::uint16_t m_capacity;
};

enum enumProtectRange_t : std::uint8_t {
    EE_PROTECT_NONE = 0x00,
    EE_PROTECT_UPPER_QUARTER = 0x04,
    EE_PROTECT_UPPER_HALF = 0x08,
    EE_PROTECT_ALL = 0x0C,
};

class EEWriteProtectBlockSpiScheduledMessage : public EESpiScheduledMessage {
public:
    explicit EEWriteProtectBlockSpiScheduledMessage(unsigned module);
    void setProtectRange(enumProtectRange_t range);
    void sent() override { setEnable(0); }
};

// Reads the module's identification bytes (EEPROM bytes 0 and 1) and accepts an ident after three
// equal non-zero reads in a row; twelve further reads of 0 (or 255) give the module up.
class IdentSpiScheduledMessage : public EEReadSpiScheduledMessage {
public:
    explicit IdentSpiScheduledMessage(unsigned module);
    std::uint8_t getRawIdent() const { return getRxPtr()[2]; }
    std::uint8_t getRawVersion() const { return getRxPtr()[3]; }
    std::uint8_t getIdent() const { return m_ident.load(); }
    std::uint8_t getVersion() const { return m_version.load(); }
    std::uint16_t getProcessWord() const { return load_be<std::uint16_t>(getRxPtr()); }
    // The next read that repeats the current value is taken at once.
    void moduleWasReset() { m_repeatCount.store(kMaxRepeats); }
    void sent() override;
    // Enough reads were made for a steady module to be accepted (or an empty slot seen empty).
    bool readOften() const { return m_reads.load() >= kEqualReadsToAccept; }

private:
    static constexpr std::uint8_t kEqualReadsToAccept = 3;
    static constexpr std::uint8_t kMaxRepeats = 12;
    std::atomic<std::uint8_t> m_reads{0};  // counts up to kEqualReadsToAccept
    std::atomic<std::uint8_t> m_currentIdent{0};
    std::atomic<std::uint8_t> m_ident{0};
    std::atomic<std::uint8_t> m_version{0};
    std::atomic<std::uint8_t> m_repeatCount{0};
};

class LedSpiScheduledMessage : public SpiScheduledMessage {
public:
    explicit LedSpiScheduledMessage(unsigned module);
    static std::uint16_t moduleToDevice(unsigned module);
    void setOn() { getTxPtr()[0] = 0xFF; }
    void setOff() { getTxPtr()[0] = 0x00; }
};

enum SlaChipIdEnum : std::uint8_t { SLA_CHIP_0 = 0, SLA_CHIP_1 = 1, SLA_CHIP_2 = 2, SLA_CHIP_3 = 3 };

// The LED expander chips; created disabled, enabled by their driver.
class SlaSpiScheduledMessage : public SpiScheduledMessage {
public:
    SlaSpiScheduledMessage(unsigned module, std::uint16_t length);
};

class SlaWriteSpiScheduledMessage : public SlaSpiScheduledMessage {
public:
    SlaWriteSpiScheduledMessage(unsigned module, SlaChipIdEnum chip, std::uint8_t data);
    void setData(std::uint8_t data) { getTxPtr()[1] = data; }
};

class SlaDDRSpiScheduledMessage : public SlaSpiScheduledMessage {
public:
    SlaDDRSpiScheduledMessage(unsigned module, SlaChipIdEnum chip, std::uint8_t data);
};
