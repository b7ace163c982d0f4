#pragma once
// The 4-point digital output and relay modules on the slow cycle. One command message per cycle
// carries a word per channel: on/off, two half-cycle flags (one-shot, pulse train and the valve
// pairs, whose generators tick twice per cycle at 62,500 us), or the module's own
// time-proportioning (a percent and a minimum-on command). The version 2 modules count as their
// version 1 kinds.
#include <array>
#include <memory>

#include "io_spi/do_host_module.h"

QioModuleType SlowDOEquivalent(QioModuleType type);

class QioQ5100DoSlowModule : public QioQ5100Module {
public:
    static constexpr int kPoints = 4;
    static constexpr u32 kHalfCycleUs = 62500;
    static constexpr u32 kPulseTrainQuantumUs = 125000;
    static constexpr u32 kLongestModuleMinimumUs = 160000000;

    QioQ5100DoSlowModule(u8 slot, QioModuleType type);
    ~QioQ5100DoSlowModule() override;

    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;
    void cycleComplete125mS() override;

    void configureUpdateMessage();

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    const DigitalOutputSlowSpiScheduledMessage& message() const { return *m_message; }

private:
    struct Channel {
        u32 oneShotUs = 0;
        u32 periodHalves = 2;
        u32 phase = 0;
        u32 pulsesLeft = 0;
        u32 tpoSetup = 0;
    };
    static bool supported(u32 mode, int p);
    bool typesMatch(QioModuleType fitted) const;
    void setReset(bool on);
    void failAll();
    void operatingModeSteps();
    void exchangePoint(int p, bool standby);
    // The channel's two half-cycle flags of a one-shot or a pulse train.
    void oneShotHalves(int p, bool* first, bool* second);
    void pulseTrainHalves(int p, bool* first, bool* second);

    u32 m_driverState = 0;
    u8 m_scheduled = 0;
    std::array<qio::DoPointCopy, kPoints> m_points{};
    std::array<Channel, kPoints> m_channels{};
    std::array<QioValvePositioningOutput, kPoints / 2> m_vp{};
    std::array<std::array<bool, 2>, kPoints / 2> m_lower{};
    std::unique_ptr<DigitalOutputSlowSpiScheduledMessage> m_message;
};
