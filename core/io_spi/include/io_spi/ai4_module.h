#pragma once
// The four-channel analogue input driver (millivolt and thermocouple, milliamp through a 5 ohm
// shunt). Its points form two pairs, one per modulator channel: the first point of a pair is read
// through multiplexer input 0, the second through input 2, against the common reference input 1;
// input 3 of channel 0 is the module's cold-junction thermometer, shared by every point that asks
// for it. A pair's sequence follows its first point; counts are averaged over the last two
// readings of each input. Calibration (millivolt range, through the pair's first point) is stored
// in the AI2's EEPROM layout, one block per pair.
#include <array>
#include <memory>

#include "io_spi/ai_chip_driver.h"
#include "io_spi/dfc_messages.h"

class QioQ5100AI4Module : public QioQ5100AIChipDriver {
public:
    static constexpr int kPoints = 4;
    static constexpr int kPairs = 2;
    static constexpr int kRanges = 10;
    static constexpr int kSteps = 4;
    static constexpr int kCalRanges = 2;
    static constexpr int kInputs = 5;
    static constexpr u32 kRangeNotSupported = 9;

    static const std::array<std::array<DsmTotalConfigDataType, kSteps>, kRanges> m_rangeTotalConfig;
    static const std::array<f32, kCalRanges> m_calibrationRefLow;
    static const std::array<f32, kCalRanges> m_calibrationRefHigh;
    static const std::array<u32, kCalRanges> m_calAI2Range;  // the AI2 table entry each range is kept in

    // The newest, previous and averaged count of each input of a pair, with their status bytes and
    // the ticks their reads were exchanged at (an averaged count's is that of the older it holds).
    struct Averaged {
        std::array<u32, kInputs> newest{}, previous{}, averaged{};
        std::array<u8, kInputs> newestStatus{}, previousStatus{}, averagedStatus{};
        std::array<u32, kInputs> newestAt{}, previousAt{}, averagedAt{};
        // A reading of input due, exchanged at atTick, arrives while the step's own input is
        // current; averaging off takes the newest count as it stands.
        void file(u32 due, u32 current, u32 count, u8 status, bool averaging, u32 atTick);
        // Every input cleared, its status bytes 0xBF.
        void clear();
    };

    QioQ5100AI4Module(u8 slot, QioQ5100CycleEnum cycle);

    u8 getCalibrated(u8 point, QioAICalType type, u8 range) override;

    // The operating range (0..9) of a point from its local configuration; sets its break threshold.
    u32 getOperatingRange(u32 point) override;

    // What tests look at.
    u32 operatingRange(u32 point) const { return m_points[point % kPoints].range; }
    u32 calibrationState(u32 pair) const { return m_pairs[pair % kPairs].cal.state; }
    bool constantsValid(u32 point, u32 calRange) const {
        return m_points[point % kPoints].valid[calRange % kCalRanges] != 0;
    }
    QioAIMeasuredValue localRecord(u32 point) const { return m_points[point % kPoints].record; }
    u8 skipCount() const { return m_skipCount; }
    // A pair's channel LED as it goes out: 6 lit, 7 dark.
    u8 pairLed(u32 pair) const { return m_msg.leds->getTxPtr()[pair == 0 ? 1 : 4]; }

private:
    struct Point : AiPointLocal {
        std::array<f32, kCalRanges> a{}, b{};
        std::array<u8, kCalRanges> valid{};
        i8 secondFilter = 0;
        u8 averaging = 0;
    };
    struct Pair {
        AiCalWork cal;
        std::array<u32, kCalRanges> defaultsValid{};
        u32 userCalibrated = 0;
        f32 savedA = 0.0f;
        u8 savedValid = 0;
        u32 dueNext = 0, current = 0;
        Averaged counts;
        AiChain chain;
        AiInputAges ages;
    };
    struct Junction {
        f32 celsius = 0.0f;
        u32 status = QIO_AI2_SATURATED_OR_FAULTED;
    };

    bool typeRight() const override;
    AiPointLocal& local(u32 point) override { return m_points[point % kPoints]; }
    void clearCounts() override;
    void advanceSequence(bool fast) override;
    void passReadings(bool fast) override;
    void driveChannelLeds() override;
    void measureFast() override;
    bool fileFast() override;
    void invalidateConstants() override;
    void startSlow() override;
    void measureSlow() override;
    void resumeSlow() override;
    void firstSlowReading(bool right) override;
    void reconfigured(u32 p, bool junctionBefore) override;
    u32 userCalibratedOf(u32 p) const override { return m_pairs[(p / 2) % kPairs].userCalibrated; }
    bool averagingOn(u32 pair) const;
    // Files the half's reading of a pair; false when its check failed.
    bool fileReading(bool fast, u32 pair, bool checkToggle);
    void convertPoints();
    void convert(u32 p);
    // Whether a point's conversion has what it reads (its pair's inputs, the junction's when it
    // takes it) filed under the present ranges and none too old.
    AiInputAges::Readiness readiness(u32 p) const;
    Junction coldJunction() const;

    // Calibration (ai4_calibration.cpp).
    void decipherCalibration() override;
    void checkUserCalibration() override;
    u32 calRangeOf(u32 unit, u32 requested) const override;
    void calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) override;
    bool calSettled(u32 unit) const override { return m_points[2 * (unit & 1)].repeat == 0; }
    u32 calLiveStatus(u32 unit) const override { return m_points[2 * (unit & 1)].record.status; }
    bool calCompute(u32 unit) override;
    void calAbandon(u32 unit) override;
    u32 calActiveAddress(u32 unit, u32 range) const override;
    u32 calDefaultsAddress(u32 unit, u32 range) const override;
    u32 calStoreRange(u32 range) const override { return m_calAI2Range[range % kCalRanges]; }
    u32 calEntries() const override { return 5; }
    void calStored(u32 unit, u32 range, bool userCalibrated) override;
    void calRestored() override;
    AiEepromImage& calImage() override { return m_ee; }
    AiCalWork& calWork(u32 unit) override { return m_pairs[unit & 1].cal; }

    std::array<Point, kPoints> m_points;
    std::array<Pair, kPairs> m_pairs;
    Junction m_junction;
};
