#pragma once
// One backplane message as the scheduler and the FPGA sender see it: the device it goes to, its
// TX bytes followed by its RX bytes, an enable flag, and for SPI messages the line settings. The
// drivers own the messages, link them into scheduler slots once and afterwards change only their
// contents, enable flags and timing; the sender's transfer-complete interrupt stores the reply and
// calls sent().
#include <atomic>
#include <cstdint>
#include <cstdio>

class ScheduledMessage {
public:
    // Allocates (and owns) a buffer of txLength + rxLength bytes, cleared. When the allocation
    // fails the message has no characters.
    ScheduledMessage(std::uint16_t device, std::uint16_t txLength, std::uint16_t rxLength);
    // Uses the caller's buffer of txLength + rxLength bytes, which must outlive the message.
    ScheduledMessage(std::uint16_t device, std::uint16_t txLength, std::uint16_t rxLength, std::uint8_t* buffer);
    virtual ~ScheduledMessage();
    ScheduledMessage(const ScheduledMessage&) = delete;
    ScheduledMessage& operator=(const ScheduledMessage&) = delete;

    // Called at interrupt level once the reply bytes are stored.
    virtual void sent() {}
    virtual void print(FILE* out);

    ScheduledMessage* getNext() const { return m_next; }
    void setNext(ScheduledMessage* next) { m_next = next; }
    unsigned getSlot() const { return m_slot; }
    void setSlot(unsigned slot) { m_slot = slot; }
    unsigned getSubslot() const { return m_subslot; }
    void setSubslot(unsigned subslot) { m_subslot = subslot; }
    std::uint8_t* getTxPtr() { return m_buffer; }
    std::uint8_t* getRxPtr() { return m_buffer + m_txLength; }
    const std::uint8_t* getTxPtr() const { return m_buffer; }
    const std::uint8_t* getRxPtr() const { return m_buffer + m_txLength; }
    std::uint16_t getTxLength() const { return m_txLength; }
    std::uint16_t getRxLength() const { return m_rxLength; }
    std::uint16_t getDevice() const { return m_device; }
    std::uint8_t getEnable() const { return m_enable.load(std::memory_order_relaxed); }
    void setEnable(std::uint8_t enable) { m_enable.store(enable, std::memory_order_relaxed); }
    void forceCorruption(std::uint8_t level) { m_corruptionLevel = level; }
    // Exchanges since the last call (counted by the sender as it stores the reply): 1 in a steady
    // cycle; 0 when the slot did not go out (a stall of the host let it pass, sending was off), 2 or
    // more when its owner missed a turn, so the reply is not the one the owner's sequence expects.
    std::uint32_t takeExchanges() { return m_exchanges.exchange(0, std::memory_order_relaxed); }
    // The same count without taking it.
    std::uint32_t exchangesNotTaken() const { return m_exchanges.load(std::memory_order_relaxed); }
    // The system clock's tick (tickGet) at the last exchange: how old the reply it holds is, which a
    // count does not tell across a stall of the host.
    std::uint32_t lastExchangedAt() const { return m_exchangedAt.load(std::memory_order_relaxed); }
    // Where the last exchange stands among all the backplane's exchanges (0: none yet): which of two
    // messages' replies is the newer, which neither their counts nor the coarse tick tell.
    std::uint64_t lastExchangeOrder() const { return m_exchangeOrder.load(std::memory_order_relaxed); }
    void noteExchanged(std::uint32_t atTick);
    std::uint8_t getCorruptionLevel() const { return m_corruptionLevel; }

protected:
    void setDevice(std::uint16_t device) { m_device = device; }

private:
    ScheduledMessage* m_next = nullptr;
    unsigned m_slot = 0;
    unsigned m_subslot = 0;
    std::uint16_t m_txLength;
    std::uint16_t m_rxLength;
    std::uint8_t* m_buffer;
    std::uint16_t m_device;
    std::atomic<std::uint8_t> m_enable{1};
    std::uint8_t m_ownsBuffer;
    std::uint8_t m_corruptionLevel = 0;
    std::atomic<std::uint32_t> m_exchanges{0};
    std::atomic<std::uint32_t> m_exchangedAt{0};
    std::atomic<std::uint64_t> m_exchangeOrder{0};
};

enum SpiSciEnum : std::uint32_t { SPI_MODE = 0, SCI_MODE = 1 };
enum SpiDeselectModeEnum : std::uint32_t {
    SPI_DESELECT_NORMAL = 0,
    SPI_DESELECT_DRIVE = 2,        // changed chip-select drive, fixed end-of-message timing
    SPI_DESELECT_RELEASE_BUS = 4,  // bus-release placeholder: the partner gets the bus here
};

class SpiScheduledMessage : public ScheduledMessage {
public:
    // A full-duplex message of length characters (TX length = RX length).
    SpiScheduledMessage(std::uint16_t device, std::uint16_t length, std::uint16_t interCharDelay, SpiSciEnum mode);
    SpiScheduledMessage(std::uint16_t device, std::uint16_t length, std::uint16_t interCharDelay, SpiSciEnum mode,
                        std::uint8_t* buffer);

    void print(FILE* out) override;

    std::uint16_t getInterCharDelay() const { return m_interCharDelay; }
    void setInterCharDelay(std::uint16_t us) { m_interCharDelay = us; }
    std::uint16_t getStartDelay() const { return m_startDelay; }
    void setStartDelay(std::uint16_t us) { m_startDelay = us; }
    std::uint16_t getPostMessageDelay() const { return m_postMessageDelay; }
    void setPostMessageDelay(std::uint16_t us) { m_postMessageDelay = us; }
    std::uint8_t getDelayOnlyAfterFirstByte() const { return m_delayOnlyAfterFirstByte; }
    void setDelayOnlyAfterFirstByte(std::uint8_t on) { m_delayOnlyAfterFirstByte = on; }
    std::uint8_t getInvertPolarity() const { return m_invertPolarity; }
    void setInvertPolarity(std::uint8_t on) { m_invertPolarity = on; }
    std::uint32_t getBaud() const { return m_baud; }
    // Refuses (false, baud unchanged) a rate whose FPGA clock divisor does not fit 8 bits.
    bool setBaud(std::uint32_t baud);
    SpiSciEnum getSpiSciMode() const { return m_mode; }
    SpiDeselectModeEnum getDeselectAction() const { return m_deselectAction; }
    void setDeselectAction(SpiDeselectModeEnum action) { m_deselectAction = action; }
    std::uint8_t isResetMessage() const { return m_resetMessage; }

protected:
    void setResetMessage() { m_resetMessage = 1; }

private:
    std::uint8_t m_resetMessage = 0;
    std::uint16_t m_interCharDelay;
    SpiSciEnum m_mode;
    SpiDeselectModeEnum m_deselectAction = SPI_DESELECT_NORMAL;
    std::uint8_t m_delayOnlyAfterFirstByte = 0;
    std::uint16_t m_startDelay = 2;
    std::uint16_t m_postMessageDelay = 0;
    std::uint32_t m_baud = 1000000;
    std::uint8_t m_invertPolarity = 0;
};

// Transmits one slot's message list.
class ScheduledMessageSender {
public:
    virtual ~ScheduledMessageSender() = default;
    virtual void send(ScheduledMessage* head) = 0;
    // The slot with the longest transfer; a sender that keeps no statistics leaves both unchanged.
    virtual void getLongestSlot(unsigned long* microseconds, unsigned* slot) {
        (void)microseconds;
        (void)slot;
    }
    virtual void abort() {}
};

// Diagnostics of the I/O test commands.
void Corrupt(ScheduledMessage* message, std::uint8_t level);
void TruncateTwoMessages(ScheduledMessage* first, ScheduledMessage* second);
