#pragma once
// The ZI2 (zirconia probe) input module driver: the AI2's design on the same chip with its own
// ranges and 6-step sequences. Channel 0 measures +-150 mV with the junction temperature of the
// module's own thermometer against a reference resistor; channel 1 measures 0..1800 mV and has a
// sensor-monitor switch, commanded through digital output point 0 of the module's slot, that
// changes its modulator setting while on. It can also write a blank module's identity.
#include <array>
#include <atomic>
#include <memory>

#include "io_spi/ai2_module.h"

// A request to write the ZI2 identity into the module of one slot: 0 none, else the slot + 1. Set
// by the I/O test command (or a test), taken and cleared by that slot's ZI2 driver.
extern std::atomic<u32> writeZi2Ident;

class QioQ5100ZI2Module : public QioQ5100AI2Module {
public:
    static constexpr int kRanges = 6;
    static constexpr int kSteps = 6;
    static constexpr u32 kRangeNotSupported = 5;
    static const std::array<std::array<DsmTotalConfigDataType, kSteps>, kRanges> m_rangeTotalConfig;
    static const std::array<u8, kRanges> m_rangeRepeatCycles;
    static const std::array<u32, kRanges> m_calibrationRange;
    static const std::array<u32, kCalRanges> m_calOperatingRange;
    static const std::array<u8, 2> m_zi2Ident;

    QioQ5100ZI2Module(u8 slot, QioQ5100CycleEnum cycle);
    ~QioQ5100ZI2Module() override;

    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;

    // The operating range (0..5) of a channel from its local configuration.
    u32 getOperatingRange(u32 channel) override;
    // Channel 1's sensor monitor from digital output point 0 of the slot; reports that point's status.
    void updateSensorMonitorDemand();

    // The junction temperature from the counts of channel 0's inputs 1 (reference), 2 (across the
    // thermometer) and 3 (across thermometer and reference resistor), with their status bytes.
    struct Junction {
        f32 celsius = 0.0f;
        u32 status = QIO_AI2_MEASUREMENT_FAILED;
    };
    static Junction junction(const std::array<u32, kInputs>& counts, const std::array<u8, kInputs>& status);

    u8 sensorMonitorDemand() const { return m_sensorMonitor; }

protected:
    bool typeRight() const override;
    void convertChannels(bool failed) override;
    void adjustSetting(u32 channel, DsmTotalConfigDataType& setting) const override;

private:
    static const Family& zi2Family();
    u32 calRangeOf(u32 unit, u32 requested) const override;
    void convertChannel(u32 ch);
    void takeIdentRequest();

    u8 m_sensorMonitor = 0;
    bool m_identScheduled = false;
    std::unique_ptr<EEWriteSpiScheduledMessage> m_identWrite;
};
