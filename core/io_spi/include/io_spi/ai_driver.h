#pragma once
// What the analogue input drivers (AI2 and its ZI2 sibling, AI4, AI3) share: each point's local
// copy of its configuration and record, the buffer exchange with the shared areas, the module EEPROM
// image, and the driver states of both half-cycles: 0 starting, 1 waiting for the chip
// configuration, 2 measuring, 3 replaced, 4 standby, 5 and 6 resuming as the primary. A driver
// answers the hooks: its messages, how it files and converts its readings, its calibration.
#include <memory>

#include "io_spi/ai_calibration.h"
#include "io_spi/ai_config_check.h"
#include "io_spi/data_areas.h"
#include "io_spi/dfc_messages.h"
#include "io_spi/io_data.h"
#include "io_spi/qio_module.h"

// One point's copy of its shared configuration, its operating range and its record.
struct AiPointLocal {
    QioAIMeasuredValue record;
    u32 inputType = 0, breakResponse = 0, filterUs = 0, changeCounter = 0, word7 = 0, coldJunction = 0;
    f32 low = 0.0f, high = 0.0f, lead = 0.0f;
    f32 breakThreshold = 0.0f;
    f32 filterLength = 1.0f;
    i8 valueFilter = 0;
    u8 repeat = 0;
    u32 range = 0;
};
// A point's shared configuration into its copy (nothing when the slot or point is out of range).
void aiCopyPointConfiguration(u8 slot, u32 point, AiPointLocal& copy);

class QioQ5100AIDriver : public QioQ5100Module, protected AiCalibrationOwner {
public:
    // What sets one driver's core apart.
    struct Shape {
        u32 points;
        u32 calUnits;
        u32 calStride;  // a calibration unit's point is unit x stride
        QioAIMeasuredValue starting;
        QioAIMeasuredValue fault;
        // State 5 refused (wrong module or nothing measured) also switches the 62.5 ms messages off.
        bool refusedResumeDisables;
        AiEepromImage::Plan eeprom;
    };

    QioQ5100AIDriver(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle, const Shape& shape);

    void update62_5mS() override;
    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;

    // The operating range of a point from its local configuration; sets its break threshold.
    virtual u32 getOperatingRange(u32 point) = 0;
    // Every point's record the driver's fault values.
    void setFaultValues();
    // Any point asks for the module's cold junction.
    bool modCjRequired() const;

    u32 driverState() const { return m_driverState; }
    u32 eepromImageState() const { return m_ee.state(); }

protected:
    virtual bool typeRight() const = 0;
    virtual AiPointLocal& local(u32 point) = 0;
    const AiPointLocal& local(u32 point) const { return const_cast<QioQ5100AIDriver*>(this)->local(point); }

    // The driver's messages of one half: added to or removed from the scheduler, and switched.
    virtual void scheduleHalf(bool fast) = 0;
    virtual void descheduleHalf(bool fast) = 0;
    virtual void disableAll62_5mS() = 0;
    virtual void enableSlowHalf(bool on) = 0;
    virtual void clearCounts() = 0;
    // The next step's modulator settings of a half.
    virtual void advanceSequence(bool fast) = 0;
    // Whether a state's half files its readings; in those that do not, the readings pass unfiled
    // through the measurement chain, which so keeps count of its messages.
    virtual bool filesReadings(u32 state, bool fast) const { return state == 2 || (!fast && state == 6); }
    virtual void passReadings(bool fast) = 0;
    virtual void driveChannelLeds() = 0;

    // State 0 with the right module: the start-up messages on; state 1's chip acknowledged: measure.
    virtual void startFast() = 0;
    // What the chip answered its configuration, if it went out since state 0 (a slot the host let
    // pass says nothing of the chip, and the reply it holds is from before).
    enum class ChipAnswer { Acknowledged, Refused, Unsent };
    virtual ChipAnswer chipAnswer() = 0;
    static ChipAnswer chipAnswerOf(DfcTotalConfigSpiScheduledMessage& configuration);
    // The read-back after each half's reads, sent with the half's messages.
    virtual AiConfigCheck& configCheck() = 0;
    virtual void measureFast() = 0;
    // The chip configuration was never acknowledged.
    virtual void startFailed() { setFaultValues(); }
    // State 0, after the 62.5 ms messages are switched off.
    virtual void restarting62_5mS() {}
    // State 2's readings filed; false when a check failed, and then what the failure publishes.
    virtual bool fileFast() = 0;
    virtual void fastFailed() { setFaultValues(); }
    // State 4 (standby) after the messages are off and the counts cleared.
    virtual void standby62_5mS() {}
    // State 5 accepted: measuring resumes.
    virtual void resumeFast() = 0;
    // States past 6 of a driver's own.
    virtual void moreStates62_5mS(bool /*right*/) {}

    // State 1's slow half switched on; state 2's readings filed and converted.
    virtual void startSlow() {}
    virtual void measureSlow() = 0;
    // State 5's slow half switched on; state 6's first reading.
    virtual void resumeSlow() {}
    virtual void firstSlowReading(bool right) = 0;
    virtual void moreStates125mS(bool /*right*/) {}

    // A point's configuration changed with no calibration asked: its own settings after the range;
    // the junction demand is the one before the change.
    virtual void reconfigured(u32 /*point*/, bool /*junctionBefore*/) {}
    virtual u32 userCalibratedOf(u32 point) const = 0;

    virtual void decipherCalibration() = 0;
    virtual void checkUserCalibration() = 0;
    void updateCalibrationState();

    // Each point's record starting and its configuration and calibration request copied, then its
    // range and filter length (from the driver's constructor, its overrides being in place).
    void loadPoints();
    void copyConfiguration(u32 point);
    // Back to state 0, the module active, the fault values published.
    void restart(bool disable);
    // A half that files its readings in this state finds the chip lost its configuration since
    // start: the half's readings are dropped and the module is reset and configured again.
    void restartIfConfigurationLost(bool fast, bool right);
    // The module starts again: it may be another one than the module whose EEPROM the driver read.
    void readModuleMemoryAgain();
    // The slot's module answers its identification read right now (not only by the debounced ident).
    bool moduleAnswers() const;
    // Resumed as the primary: measuring, the first values counted down.
    void resumeMeasuring();
    bool anyMeasuring() const;
    // Every point's next conversion skipped, as after a range change.
    void holdPoints();
    // The point's break response can be had on a module of the type with its input and range; its
    // break threshold starts cleared.
    bool breakResponseSupported(u32 point, QioModuleType type);
    // A point's channel LED lit this instant, from its published status; goodLed is the LED state
    // while it reads well.
    bool pointLedLit(u32 point, u32 goodLed) const;

    const Shape& m_shape;
    u32 m_driverState = 0;
    u8 m_startAttempts = 0;
    u8 m_startupCountdown = 0;
    AiEepromImage m_ee;

    static constexpr int kMaxStartAttempts = 4;

private:
    u8 m_messagesScheduled = 0;
    bool m_fast62Scheduled = false;
};
