#pragma once
// The three-channel milliamp input driver. Points 0 and 1 share modulator channel 0 (inputs 0 to
// 3), point 2 is read through modulator channel 1, whose input follows the filter configuration.
// One 4-step cycle serves every range; each point's value is the difference of its two inputs
// less the module's zero-current count, times its gain. The channel LEDs sit on a serial latch.
#include <array>
#include <memory>

#include "io_spi/ai_chain.h"
#include "io_spi/ai_driver.h"
#include "io_spi/backplane_messages.h"
#include "io_spi/dfc_messages.h"

class QioQ5100AI3Module : public QioQ5100AIDriver {
public:
    static constexpr int kPoints = 3;
    static constexpr int kSteps = 4;
    static constexpr u32 kRangeNotSupported = 2;
    static constexpr f32 m_calibrationRefLow = 4.0f;
    static constexpr f32 m_calibrationRefHigh = 16.0f;

    // One step: modulator 0's multiplexer input, the filter-configuration value, and the point and
    // input each modulator's reading is filed under two steps later.
    struct CycleEntry {
        u32 mux;
        u8 filterValue;
        u32 point0, input0, point1, input1;
    };
    static const std::array<CycleEntry, kSteps> m_cycleData;

    QioQ5100AI3Module(u8 slot, QioQ5100CycleEnum cycle);
    ~QioQ5100AI3Module() override;

    std::unique_ptr<QioQ5100Module> update125mS() override;
    u8 getCalibrated(u8 point, QioAICalType type, u8 range) override;

    // The operating range (0 off, 1 milliamp, 2 not supported); sets the point's break threshold.
    u32 getOperatingRange(u32 point) override;

    // What tests look at.
    u32 operatingRange(u32 point) const { return m_points[point % kPoints].range; }
    u32 calibrationState(u32 point) const { return m_points[point % kPoints].cal.state; }
    u8 ledByte() const { return m_led; }
    u32 miscCounter() const { return m_miscCounter; }

private:
    struct Point : AiPointLocal {
        f32 a = 0.0f, b = 0.0f, savedA = 0.0f, savedB = 0.0f;
        u8 valid = 0, savedValid = 0;
        u32 defaultsValid = 0, userCalibrated = 0;
        AiCalWork cal;
        std::array<u32, 2> count{};
        std::array<u8, 2> statusByte{};
        AiInputAges ages;
    };

    bool typeRight() const override;
    AiPointLocal& local(u32 point) override { return m_points[point % kPoints]; }
    void scheduleHalf(bool fast) override;
    void descheduleHalf(bool fast) override;
    void enableHalf(bool fast, bool on);
    void disableAll62_5mS() override;
    void enableSlowHalf(bool on) override { enableHalf(false, on); }
    void clearCounts() override;
    void startMeasuring();
    // The fast half's misc is 2 right after (re)starting, the slow half's every 128 cycles out of range.
    void advanceSequence(bool fast) override;
    void stepSequence(bool fast, u8 misc);
    bool filesReadings(u32 state, bool fast) const override {
        return state == 2 || state == 7 || (!fast && state == 6);
    }
    void passReadings(bool fast) override;
    void driveChannelLeds() override;
    void startFast() override;
    ChipAnswer chipAnswer() override { return chipAnswerOf(*m_chipConfig); }
    AiConfigCheck& configCheck() override { return *m_configCheck; }
    void measureFast() override;
    void startFailed() override;
    bool fileFast() override { return fileReadings(true); }
    void standby62_5mS() override;
    void resumeFast() override;
    void moreStates62_5mS(bool right) override;
    void startSlow() override;
    void measureSlow() override;
    void resumeSlow() override { m_miscCounter = kMiscCounterStart; }
    void firstSlowReading(bool right) override;
    void moreStates125mS(bool right) override;
    void reconfigured(u32 p, bool) override { m_points[p % kPoints].valueFilter = 2; }
    u32 userCalibratedOf(u32 p) const override { return m_points[p % kPoints].userCalibrated; }
    // Files both readings of a half; false when the half's check failed.
    bool fileReadings(bool fast);
    // The half's setting, filter configuration and reads as one exchange.
    struct HalfReading {
        AiChain::Take take;
        bool ok;
        std::array<u8, 2> status;
        std::array<u32, 2> count, exchangedAt;
    };
    HalfReading takeReadings(bool fast);
    void convertPoints();

    // Calibration (ai3_calibration.cpp).
    void decipherCalibration() override;
    void checkUserCalibration() override;
    u32 calRangeOf(u32 unit, u32 requested) const override;
    void calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) override;
    bool calSettled(u32 unit) const override { return m_points[unit % kPoints].repeat == 0; }
    u32 calLiveStatus(u32 unit) const override { return m_points[unit % kPoints].record.status; }
    bool calCompute(u32 unit) override;
    void calAbandon(u32 unit) override;
    u32 calActiveAddress(u32 unit, u32 range) const override;
    u32 calDefaultsAddress(u32 unit, u32 range) const override;
    u32 calEntries() const override { return 1; }
    void calStored(u32 unit, u32 range, bool userCalibrated) override;
    void calRestored() override;
    AiEepromImage& calImage() override { return m_ee; }
    AiCalWork& calWork(u32 unit) override { return m_points[unit % kPoints].cal; }

    static constexpr u32 kMiscCounterStart = 127;

    std::array<Point, kPoints> m_points;
    u8 m_led = 0;
    u32 m_miscCounter = 0;
    u8 m_fastMisc = 1;
    u32 m_step = 0;
    u32 m_fileEntry = 0;              // the entry of step - 2: where the next readings belong
    std::array<AiChain, 2> m_chains;  // per modulator channel, which has a data-ready toggle of its own

    // Slot 4m: the latch's start-up writes; 4m+1: chip configuration, latch; 4m+2: the LED latch,
    // modulator 0's setting, the filter configuration; 4m+3 the reads. The 125 ms half has its own
    // setting, filter configuration and reads.
    std::array<std::unique_ptr<SlaWriteSpiScheduledMessage>, 4> m_latchStart;
    std::unique_ptr<SlaDDRSpiScheduledMessage> m_latchDirection;
    std::unique_ptr<DfcTotalConfigSpiScheduledMessage> m_chipConfig;
    std::unique_ptr<SlaWriteSpiScheduledMessage> m_latchConfigured;
    std::unique_ptr<SlaWriteSpiScheduledMessage> m_ledLatch;
    std::array<std::unique_ptr<DfcDsmTotalConfigSpiScheduledMessage>, 2> m_dsm;         // [fast?0:1]
    std::array<std::unique_ptr<DfcFilterConfigSpiScheduledMessage>, 2> m_filterConfig;  // [fast?0:1]
    std::array<std::array<std::unique_ptr<DfcReadFilterCountSpiScheduledMessage>, 2>, 2> m_read;
    std::unique_ptr<AiConfigCheck> m_configCheck;  // after each half's reads
};
