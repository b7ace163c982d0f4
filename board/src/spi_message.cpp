// Backplane messages: buffers, enable flags, line settings and their printed form.
#include "board/spi_message.h"

#include <atomic>
#include <cstring>
#include <new>

#include "board/spi_fpga_format.h"

// Both directions share one zeroed block, which the destructor frees because m_ownsBuffer is 1.
ScheduledMessage::ScheduledMessage(std::uint16_t device, std::uint16_t txLength, std::uint16_t rxLength)
    : m_txLength(txLength),
      m_rxLength(rxLength),
      m_buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(txLength) + rxLength + 1]()),
      m_device(device),
      m_ownsBuffer(1) {
    // Without memory the message stays a valid object of length 0, so loops over its bytes never
    // touch the null buffer.
    if (m_buffer == nullptr) m_txLength = m_rxLength = 0;
}

// The buffer stays the caller's: it must hold both directions and outlive the message, since the
// destructor leaves it alone.
ScheduledMessage::ScheduledMessage(std::uint16_t device, std::uint16_t txLength, std::uint16_t rxLength,
                                   std::uint8_t* buffer)
    : m_txLength(txLength), m_rxLength(rxLength), m_buffer(buffer), m_device(device), m_ownsBuffer(0) {}

ScheduledMessage::~ScheduledMessage() {
    if (m_ownsBuffer != 0) delete[] m_buffer;
}

// The order number comes from one counter shared by all messages and starts at 1, so it tells
// apart exchanges that fall in the same tick.
void ScheduledMessage::noteExchanged(std::uint32_t atTick) {
    static std::atomic<std::uint64_t> exchanges{0};
    m_exchangeOrder.store(exchanges.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_exchangedAt.store(atTick, std::memory_order_relaxed);
    m_exchanges.fetch_add(1, std::memory_order_relaxed);
}

void ScheduledMessage::print(FILE* out) {
    std::fprintf(out, "This=%p", static_cast<void*>(this));
    std::fprintf(out, "\r\nSubslot=%d", static_cast<int>(m_subslot));
    std::fprintf(out, "\r\nDevice=%d", static_cast<int>(m_device));
    std::fprintf(out, "\r\nTX ");
    for (int i = 0; i < m_txLength; ++i) std::fprintf(out, "0x%2.2X ", getTxPtr()[i]);
    std::fprintf(out, "\r\nRX ");
    for (int i = 0; i < m_rxLength; ++i) std::fprintf(out, "0x%2.2X ", getRxPtr()[i]);
    std::fprintf(out, "\r\n\r\n");
}

// Both directions get the same length, because the line shifts one character in for each one it
// shifts out.
SpiScheduledMessage::SpiScheduledMessage(std::uint16_t device, std::uint16_t length, std::uint16_t interCharDelay,
                                         SpiSciEnum mode)
    : ScheduledMessage(device, length, length), m_interCharDelay(interCharDelay), m_mode(mode) {}

SpiScheduledMessage::SpiScheduledMessage(std::uint16_t device, std::uint16_t length, std::uint16_t interCharDelay,
                                         SpiSciEnum mode, std::uint8_t* buffer)
    : ScheduledMessage(device, length, length, buffer), m_interCharDelay(interCharDelay), m_mode(mode) {}

// A refused baud leaves the earlier one in force and returns false. The divisor and timing code
// relies on this check to get a baud it can divide by.
bool SpiScheduledMessage::setBaud(std::uint32_t baud) {
    if (spi_fpga::clockDivisor(baud) == 0) return false;
    m_baud = baud;
    return true;
}

// The line settings come first, then the base class prints the address, the slot data and the
// bytes. The inter-character delay is left out when it is 0.
void SpiScheduledMessage::print(FILE* out) {
    if (m_interCharDelay != 0) {
        std::fprintf(out, "Delay = %duS %s\r\n", static_cast<int>(m_interCharDelay),
                     m_delayOnlyAfterFirstByte != 0 ? "(First Only)" : "");
    }
    std::fprintf(out, "%s\r\n", m_mode == SCI_MODE ? "SCI" : "SPI");
    std::fprintf(out, "Start Delay = %dus\r\n", static_cast<int>(m_startDelay));
    std::fprintf(out, "Post Message Delay = %dus\r\n", static_cast<int>(m_postMessageDelay));
    if (m_invertPolarity != 0) std::fprintf(out, "Invert Polarity\r\n");
    std::fprintf(out, "baud = %d\r\n", static_cast<int>(m_baud));
    ScheduledMessage::print(out);
}

// Null is accepted and ignored, so TruncateTwoMessages can be given one message and a null.
void Corrupt(ScheduledMessage* message, std::uint8_t level) {
    if (message == nullptr) return;
    std::printf("Msg=0x%08lx, corruption=%d\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(message)),
                static_cast<int>(level));
    message->forceCorruption(level);
}

void TruncateTwoMessages(ScheduledMessage* first, ScheduledMessage* second) {
    Corrupt(first, 5);
    Corrupt(second, 5);
}
