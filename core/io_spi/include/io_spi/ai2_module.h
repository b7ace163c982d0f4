#pragma once
// The two-channel analogue input driver (it also runs a fitted AI4 as two channels). It steps the
// filter chip's two modulator channels through each channel's multiplexer sequence, checks and
// files every filter count, converts the counts with the module's own calibration constants,
// filters the values and publishes them at the buffer exchange; it reads and writes the
// calibration table in the module's EEPROM and runs the user calibration asked through the
// calibration area. Its sibling on the same chip (the ZI2) derives from it and changes its type,
// tables, ranges and conversion.
#include <array>
#include <memory>

#include "io_spi/ai_chip_driver.h"
#include "io_spi/backplane_messages.h"
#include "io_spi/dfc_messages.h"

class QioQ5100AI2Module : public QioQ5100AIChipDriver {
public:
    static constexpr int kChannels = 2;
    static constexpr int kRanges = 28;
    static constexpr int kSteps = 12;
    static constexpr int kCalRanges = 5;
    static constexpr int kInputs = 5;
    static constexpr u32 kRangeNotSupported = 27;
    static constexpr f32 m_calScaleFactor = 200.0f;

    static const std::array<std::array<DsmTotalConfigDataType, kSteps>, kRanges> m_rangeTotalConfig;
    static const std::array<u8, kRanges> m_rangeRepeatCycles;
    static const std::array<u32, kRanges> m_calibrationRange;
    static const std::array<u32, kCalRanges> m_calType;  // 0 voltage, 1 resistance
    static const std::array<f32, kCalRanges> m_calibrationRefLow;
    static const std::array<f32, kCalRanges> m_calibrationRefHigh;
    static const std::array<u32, kCalRanges> m_calOperatingRange;

    QioQ5100AI2Module(u8 slot, QioQ5100CycleEnum cycle);

    u8 getCalibrated(u8 point, QioAICalType type, u8 range) override;

    // The operating range (0..27) of a channel from its local configuration; sets its break threshold.
    u32 getOperatingRange(u32 channel) override;
    // First-order filter with a hold (counter < 0) and a take-as-is (counter > 0) phase.
    static void secondaryFilter(f32 x, f32& state, f32 filterCycles, i8& counter);
    // The check nibble of a calibration word's four bytes (the top nibble ignored).
    static u8 eeCheckBits(const u8* bytes);

    // What tests look at.
    u32 operatingRange(u32 channel) const { return m_ch[channel & 1].range; }
    u32 calibrationState(u32 channel) const { return m_ch[channel & 1].cal.state; }
    bool constantsValid(u32 channel, u32 calRange) const { return m_ch[channel & 1].valid[calRange % kCalRanges] != 0; }
    QioAIMeasuredValue localRecord(u32 channel) const { return m_ch[channel & 1].record; }

protected:
    // What a sibling driver on the same chip sets apart: its type, sequences and range tables.
    struct Family {
        QioModuleType type;
        const DsmTotalConfigDataType* sequences;  // ranges x steps
        u32 steps;
        u32 ranges;
        const u8* repeatCycles;
        const u32* calibrationRange;
        const u32* calOperatingRange;
        u32 heldRange;        // channel 1's range whose first values after a restart are held
        bool faultAtOnce;     // a failed check while measuring publishes the fault values at once
        bool sharedJunction;  // channel 1's cold-junction flag moves channel 0's range
        u32 unsupportedRange;
    };
    QioQ5100AI2Module(u8 slot, QioQ5100CycleEnum cycle, const Family& family);
    static const Family& ai2Family();
    bool typeRight() const override;
    virtual void convertChannels(bool failed);
    // A step's modulator setting of a channel before it is loaded.
    virtual void adjustSetting(u32 channel, DsmTotalConfigDataType& setting) const;
    u8 repeatCycles(u32 range) const { return m_family.repeatCycles[range % m_family.ranges]; }
    u32 calibrationRangeOf(u32 range) const { return m_family.calibrationRange[range % m_family.ranges]; }

    struct Channel : AiPointLocal {
        // Calibration constants per calibration range, and their copies as last read.
        std::array<f32, kCalRanges> a{}, b{}, savedA{}, savedB{};
        std::array<u8, kCalRanges> valid{}, savedValid{};
        std::array<u32, kCalRanges> defaultsValid{}, userCalibrated{};
        AiCalWork cal;
        // Readings.
        u32 dueNext = 0;
        std::array<u32, kInputs> count{};
        std::array<u8, kInputs> statusByte{};
        i8 secondFilter = 0;
        AiChain chain;
        AiInputAges ages;
    };
    struct Conversion {
        f32 value = 0.0f;
        u32 status = 0;
        f32 secondValue = 0.0f;
        u32 secondStatus = QIO_AI2_SATURATED_OR_FAULTED;
    };

    AiPointLocal& local(u32 point) override { return m_ch[point & 1]; }
    void clearCounts() override;
    void advanceSequence(bool fast) override;
    void passReadings(bool fast) override;
    void driveChannelLeds() override;
    void measureFast() override;
    void restarting62_5mS() override;
    bool fileFast() override;
    void fastFailed() override;
    void invalidateConstants() override;
    void startSlow() override;
    void measureSlow() override;
    void firstSlowReading(bool right) override;
    void reconfigured(u32 ch, bool junctionBefore) override;
    u32 userCalibratedOf(u32 ch) const override;
    // Files the half's readings; false when a channel's check failed (toggle test optional).
    bool fileReading(bool fast, u32 ch, bool checkToggle);
    // Whether a channel's conversion has what it reads: the inputs its range measures (and
    // channel 0's junction for channel 1 when it takes it) filed under the present ranges and
    // none too old.
    AiInputAges::Readiness readiness(u32 ch) const;
    // A channel whose readings are too old: no data until it has new ones.
    void showNoData(u32 ch);
    Conversion convert(u32 ch, const Conversion& previous, const Conversion& junction);
    void resistance(Channel& c, Conversion& out);
    Conversion coldJunction();
    void finishRecord(u32 ch, const Conversion& conv);
    bool computeAcceptable(u32 ch, u32 r) const;

    // Calibration (ai2_calibration.cpp).
    void decipherCalibration() override;
    void checkUserCalibration() override;
    u32 calRangeOf(u32 unit, u32 requested) const override;
    void calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) override;
    bool calSettled(u32 unit) const override { return m_ch[unit & 1].repeat == 0; }
    u32 calLiveStatus(u32 unit) const override { return m_ch[unit & 1].record.status; }
    bool calCompute(u32 unit) override;
    void calAbandon(u32 unit) override;
    u32 calActiveAddress(u32 unit, u32 range) const override;
    u32 calDefaultsAddress(u32 unit, u32 range) const override;
    u32 calEntries() const override { return kCalRanges; }
    void calStored(u32 unit, u32 range, bool userCalibrated) override;
    void calRestored() override;
    AiEepromImage& calImage() override { return m_ee; }
    AiCalWork& calWork(u32 unit) override { return m_ch[unit & 1].cal; }

    const Family& m_family;
    std::array<Channel, kChannels> m_ch;
};
