#pragma once
// The 16-channel digital input driver on the slow cycle. The module sends its raw input states
// eight times per cycle (one message every 16 scheduler ticks); the driver debounces them itself,
// counts the rising edges of the debounced states and publishes state, edges, change latch and
// status per point at the buffer exchange.
#include <array>
#include <memory>

#include "io_spi/backplane_messages.h"
#include "io_spi/digital_messages.h"
#include "io_spi/qio_module.h"

class QioQ5100Di16SlowModule : public QioQ5100Module {
public:
    static constexpr int kPoints = 16;
    static constexpr int kMessages = 8;
    static constexpr u32 kReadPeriodUs = 15625;
    static constexpr u16 kMaxReads = 65535;

    explicit QioQ5100Di16SlowModule(u8 slot);
    ~QioQ5100Di16SlowModule() override;

    void update62_5mS() override;
    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;

    // The reads a change must persist for a debounce time; false when the time is out of range
    // (the longest debounce then runs).
    static bool debounceReads(u32 us, u16* reads);
    // The first of the module's eight message slots; the others follow every 16 slots.
    u32 getFirstSlotFast() const { return (2u * getSlot() + 1u) % 16u; }

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    u16 debouncedMask() const { return m_debounced; }
    u16 debounceReadsOf(int point) const { return m_reads[static_cast<std::size_t>(point) & 15]; }

private:
    void schedule(int first);
    void deschedule(int first);
    void enableOwn(int first, bool enable);
    void clearMasks();
    // The replies of messages first..first+3 (slot order).
    void processUpdates(int first);
    void processUpdate(DigitalInput16SpiScheduledMessage& message);
    void readDebounceTimes();
    bool typeMatches() const;
    void setReset(bool on);

    u32 m_driverState = 0;
    u32 m_moduleStatus = 3;
    u16 m_raw = 0, m_debounced = 0, m_pending = 0, m_changed = 0;
    std::array<u16, kPoints> m_reads{}, m_remaining{}, m_edges{};
    u16 m_outOfRange = 0;
    std::array<u8, 2> m_scheduled{};
    MsgRetryCounter m_retry{1};
    std::array<std::unique_ptr<DigitalInput16SpiScheduledMessage>, kMessages> m_messages;
};
