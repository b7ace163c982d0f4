#pragma once
// The frequency input module's driver (two points) on the slow cycle: two messages per cycle carry
// both points' settings and the LEDs; each reply brings one point's free-running pulse count and
// the module timer at its last counted edge, which the driver turns into a frequency, a pulse
// total and a status per point.
//
// Built without fast maths on purpose: a pulse difference over a time difference of 0 gives an
// infinite frequency, which the limits then report as over range.
#include <array>
#include <memory>

#include "io_spi/digital_messages.h"
#include "io_spi/qio_module.h"

enum QioFIStatus : u32 {
    QIO_FI_GOOD = 0,
    QIO_FI_FAILED = 1,
    QIO_FI_BAD_TYPE = 2,
    QIO_FI_BELOW_RANGE = 3,
    QIO_FI_ABOVE_RANGE = 4,
    QIO_FI_NO_DATA = 5,
    QIO_FI_BREAK = 6,
    QIO_FI_SHORT = 7,
    QIO_FI_TYPE_MISMATCH = 8,
};

class QioQ5100FI2Module : public QioQ5100Module {
public:
    static constexpr int kPoints = 2;
    static constexpr u32 kReplyUs = 125000;
    // Replies without a pulse after which the edge timer (2^29 ticks of 0.25 us) may have wrapped.
    static constexpr u32 kTimerSpanReplies = 1074;

    // The working record of a point, as its shared record.
    struct Record {
        u32 pulseTotal = 0;
        f32 frequency = 0.0f;
        u32 edgeTime = 0;
        u32 pulseRecord = 0;
        u32 status = QIO_FI_NO_DATA;
    };
    struct Config {
        u32 inputType = 0;
        f32 threshold = 0.0f, supplyMv = 0.0f, stored = 0.0f;
        u32 debounceUs = 0, filterUs = 0, breakEnable = 0, shortEnable = 0, changeCounter = 0;
    };

    QioQ5100FI2Module(u8 slot, QioQ5100CycleEnum cycle);
    ~QioQ5100FI2Module() override;

    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;
    void cycleComplete125mS() override;

    void configureUpdateMessages(int point);
    // False only for a status report the driver does not know.
    bool processUpdateMessage(FrequencyInputSpiScheduledMessage* message);
    void handleModuleError();
    void driveModuleLEDs();
    static f32 filter(f32 value, f32 old, f32 factor) { return old + (value - old) / factor; }
    // The module's threshold code of a threshold on the range 0..top (a non-number gives 0).
    static u8 thresholdCode(f32 threshold, f32 top);

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    const Record& record(int point) const { return m_records[static_cast<std::size_t>(point) & 1]; }
    const FrequencyInputSpiScheduledMessage& message(int i) const {
        return *m_messages[static_cast<std::size_t>(i) & 1];
    }

private:
    void copyConfig(int point);
    void clearRecord(int point);
    void setMessagesEnabled(bool enable);
    void setReset(bool on);
    void operatingModeSteps();
    // Both replies in order; false when one failed (the module error is then handled).
    bool processBoth();

    u32 m_driverState = 0;
    u8 m_scheduled = 0;
    u8 m_startupFailures = 0;
    std::array<std::unique_ptr<FrequencyInputSpiScheduledMessage>, kPoints> m_messages;
    std::array<Record, kPoints> m_records{};
    std::array<Config, kPoints> m_config{};
    std::array<u8, kPoints> m_invalidType{};
    std::array<u8, kPoints> m_firstValue{};
    std::array<u32, kPoints> m_noPulse{};
    std::array<f32, kPoints> m_filterFactor{1.0f, 1.0f};
    std::array<f32, kPoints> m_raw{};
    std::array<u8, kPoints> m_hold{};
    std::array<u32, kPoints> m_held{QIO_FI_NO_DATA, QIO_FI_NO_DATA};
    u8 m_version = 0;
};
