#pragma once
// The driver of the small digital input modules (DI4, DI6, DI8) on the slow cycle. These modules
// debounce their inputs themselves, with the times the driver sends them in 10 ms units, and
// report raw, debounced and pulse (latched rises) bytes in one message per cycle.
#include <array>
#include <memory>

#include "io_spi/digital_messages.h"
#include "io_spi/qio_module.h"

// A second-version module counts as its first version (the types are compared after folding).
QioModuleType SlowDIEquivalent(QioModuleType type);

class QioQ5100DiSlowModule : public QioQ5100Module {
public:
    static constexpr int kMaxPoints = 8;
    static constexpr u32 kLongestUs = 2550000;
    static constexpr i16 kResyncCycles = 18;

    QioQ5100DiSlowModule(u8 slot, QioModuleType type);
    ~QioQ5100DiSlowModule() override;

    void update62_5mS() override {}
    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;

    // The module's debounce byte for a time; false when out of range (255 is sent).
    static bool debounceByte(u32 us, u8* byte);

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    u8 commandByte() const { return m_command; }
    u8 debounceByteOf(int point) const { return m_debounce[static_cast<std::size_t>(point) & 7]; }
    i16 resyncCountdown() const { return m_resync; }
    const DigitalInputSlowSpiScheduledMessage& message() const { return *m_message; }

private:
    bool typesMatch() const;
    bool replyGood() const;
    void processUpdateMessage();
    void readDebounceTimes();
    void setReset(bool on);
    void failPoints();
    void rotateCommand();
    u32 slot() const { return 4u * getSlot() + 65u; }

    int m_points = 0;
    u8 m_command = DISSM_READ_DEBOUNCED;
    u32 m_driverState = 0;
    std::unique_ptr<DigitalInputSlowSpiScheduledMessage> m_message;
    std::array<u8, kMaxPoints> m_debounce{};
    u8 m_outOfRange = 0;
    u8 m_startup = 0;
    u8 m_raw = 0, m_debounced = 0, m_pulse = 0, m_previous = 0, m_changed = 0;
    std::array<u16, kMaxPoints> m_edges{};
    std::array<u32, kMaxPoints> m_status{};
    u8 m_scheduled = 0;
    i16 m_resync = 0;
    u8 m_firstTime = 1;
    u8 m_partnerPresent = 0;
};
