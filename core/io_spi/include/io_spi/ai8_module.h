#pragma once
// The eight-channel analogue input modules' driver (AI8_TC, AI8_MA, AI8_RT, AI8_FMA) on the slow
// cycle. The module converts, detects breaks and works out its calibration itself: the driver sends
// each channel's measuring mode (or a calibration step) in one message per cycle, maps the
// module's readings and statuses onto the points' records, filters and publishes them.
//
// Driver states: 0 restart, 1 module starting, 2 enabling, 3 running, 4 rebuild, 5 standby,
// 6 taking over, 7 resuming. Calibration states: 0 idle, 1 started, 2 range set, 3 measuring,
// 4 point sent, 5 factory range, 6 process word sent, 8 abort, 9 process word.
#include <array>
#include <memory>

#include "io_spi/ai8_messages.h"
#include "io_spi/ai_driver.h"
#include "io_spi/qio_module.h"

class QioQ5100AI8Module : public QioQ5100Module {
public:
    static constexpr u32 kChannels = 8;
    static constexpr u8 kNotSupported = 0xF0;

    QioQ5100AI8Module(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle);
    ~QioQ5100AI8Module() override;

    void update62_5mS() override;
    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;
    u8 getCalibrated(u8 channel, QioAICalType type, u8 range) override;

    // The measuring mode (high nibble) and break detection (bit 2) of a channel's configuration.
    u8 getChannelConfig(u8 channel);
    void disableAll125mS();
    void disableAll62_5mS() {}
    static void secondaryFilter(f32 value, f32* state, f32 length, i8* counter);
    bool calibrationRequestReceived(u32 request) const;
    bool calibrationRequestReceivedAll(u32 request) const;
    void updateCalibrationState();
    static u32 mapChannelStatus(u8 status);
    static u32 mapAuxStatus(u8 status);

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    u32 calibrationState() const { return m_calState; }
    u32 channels() const { return m_channels; }
    u8 channelCode(u32 c) const { return m_codes[c & 7]; }
    const Ai8ConfigSpiScheduledMessage& message() const { return *m_message; }
    const QioAIMeasuredValue& localRecord(u32 c) const { return m_points[c & 7].record; }

private:
    struct CalCopy {
        u8 range = 0;
        u32 calType = 0;
        u32 request = 0;
        f32 actualValue = 0.0f;
    };

    bool typeRight() const;
    void setFaultValues();
    void setRecords(const QioAIMeasuredValue& r);
    void setAllFilterCounters(i8 n);
    void enableReset(bool on);
    void configure(u32 c);
    void buildMeasuring();
    void processReply();
    // Replies not renewed for longer than a reading serves: the measured channels show no data.
    void showNoData();
    void convertChannel(u32 c);
    void step(u8 n);
    void clearRequest(u32 c);
    // Step 7 and back to idle.
    void abortCalibration();
    void calibrationStep();
    // A calibration range with a table entry on every channel; else the calibration aborts.
    bool rangesKnown();
    bool pointValuesAcceptable();

    u32 m_driverState = 1;
    u32 m_calState = 0;
    std::array<u32, kChannels> m_calibrated{};
    u32 m_calPoint = 0;
    std::unique_ptr<Ai8ConfigSpiScheduledMessage> m_message;
    u8 m_scheduled = 0;
    std::array<AiPointLocal, kChannels> m_points{};  // record, configuration copy, filter
    std::array<i8, kChannels> m_secondFilter{};
    std::array<CalCopy, kChannels> m_cal{};
    std::array<u8, kChannels> m_codes{};
    u32 m_replyAt = 0;  // board ticks (ai_chain::now) of the last reply taken, or of the start
    u8 m_secondStatusHold = 0;
    u16 m_failedReplies = 0;
    u8 m_channels;
    u8 m_startupCount = 0;
    std::array<u8, kChannels> m_publishHold{};
};
