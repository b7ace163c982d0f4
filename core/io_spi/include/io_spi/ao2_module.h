#pragma once
// The two-channel analogue output driver. Each channel is one output port of the module's filter
// chip, loaded every cycle with the 16-bit count that gives the demanded volts or milliamps; the
// count comes from the factory calibration and the user trim of the channel's range, both read
// from the module EEPROM. The user calibration drives two reference points, takes what the user
// measured there, works out new trims and stores them in the EEPROM (ao2_calibration.cpp).
#include <array>
#include <memory>

#include "base/be.h"
#include "io_spi/backplane_messages.h"
#include "io_spi/data_areas.h"
#include "io_spi/dfc_messages.h"
#include "io_spi/qio_module.h"

// One calibration record of the module EEPROM: two counts (or two signed trims) and a check word.
struct AOC_CAL_DATA_T {
    be16 a;
    be16 b;
    be16 check;
};
static_assert(sizeof(AOC_CAL_DATA_T) == 6);

enum AoPointStatus : u32 {
    AO_STATUS_GOOD = 0,
    AO_STATUS_FAILED = 1,
    AO_STATUS_OVER_RANGE = 2,
    AO_STATUS_UNDER_RANGE = 3,
    AO_STATUS_CONFIG_INVALID = 4,
    AO_STATUS_CALIBRATING = 5,
    AO_STATUS_NOT_CALIBRATED = 6,
    AO_STATUS_OUTPUT_FAULT = 7,
    AO_STATUS_STARTING = 8,
};

// The driver's own state machine, one step per 125 ms cycle.
enum AoDriverState : u32 {
    AO_DRIVER_START = 0,  // absent, as built
    AO_DRIVER_ABSENT = 1,
    AO_DRIVER_CONFIGURING = 2,
    AO_DRIVER_RUNNING = 3,
    AO_DRIVER_REBUILD = 4,
    AO_DRIVER_STANDBY = 5,           // the partner drives the outputs
    AO_DRIVER_TAKEOVER_READING = 6,  // taking over: the calibration is read again
    AO_DRIVER_TAKEOVER_RESUME = 7,   // taking over: the chip keeps its configuration
};

class QioQ5100AO2Module : public QioQ5100Module {
public:
    static constexpr int kChannels = 2;
    static constexpr int kCalRanges = 2;
    static constexpr u32 kBlockAddress = 16;  // channel c's block at 16 + 120c
    static constexpr u32 kBlockStride = 120;
    static constexpr u32 kTrimAddress = 28;  // the user trims, 6 bytes per range
    // One channel's EEPROM block: factory voltage, factory current, user voltage, user current.
    using CalImage = std::array<AOC_CAL_DATA_T, 4>;
    static_assert(sizeof(CalImage) == 24);

    static const std::array<f32, kCalRanges> m_calibrationRefLow;
    static const std::array<f32, kCalRanges> m_calibrationRefHigh;
    static const std::array<u32, 3> m_calType;
    static const std::array<u32, kCalRanges> m_calOutputType;

    explicit QioQ5100AO2Module(u8 slot);
    ~QioQ5100AO2Module() override;

    void update62_5mS() override;
    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;

    // The difference between the record's check word and the one it should hold (0: valid); the
    // computed word is written back, which also seals a record before it is stored.
    static u16 eeCheckCal(AOC_CAL_DATA_T* record);
    static int channelToPort(int channel) { return 1 - channel; }
    // The 16-bit count of a channel's demand; sets its range flags.
    u16 getCounts(int channel);

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    u32 eepromState() const { return m_eepromState; }
    u32 calibrationState(int channel) const { return m_ch[channel & 1].calState; }
    u32 pointStatus(int channel) const { return shownStatus(m_ch[channel & 1]); }
    const CalImage& calibrationInUse(int channel) const { return m_ch[channel & 1].cal; }

private:
    struct Channel {
        // Calibration (ao2_calibration.cpp).
        u32 calState = 0;
        std::array<u8, kCalRanges> factoryValid{};
        std::array<u32, kCalRanges> userPresent{};
        u32 pointIndex = 0;
        std::array<f32, 2> setpoint{}, measured{};
        u8 readDone = 0;
        CalImage cal{}, backup{};
        u8 calRange = 0;  // also the range index while restoring defaults
        u32 calTypeWord = 0, request = 0;
        f32 outputValue = 0.0f, measuredValue = 0.0f;
        // Output.
        u32 status = AO_STATUS_STARTING;
        u32 mayProceed = 1;
        f32 demand = 0.0f;
        u32 type = QIO_AO_NONE;
        f32 low = 0.0f, high = 0.0f;
        u8 under = 0, over = 0, configInvalid = 0, outputFault = 0, latch = 0;
        u8 nanDemand = 0;    // a demand that is not a number is driven as 0.0
        u8 checkFailed = 0;  // failed its run check while the module keeps running
        u8 lastToggle = 0x7F;
        u32 checkedAt = 0;  // board ticks (ai_chain::now) of its last run check passed, or of the run's start
        u8 unverified = 0;  // good, but no run check has shown it for too long
        i8 hold = -10;
    };

    static u32 shownStatus(const Channel& c) { return c.unverified != 0 ? AO_STATUS_STARTING : c.status; }
    bool slotIsAo2() const;
    bool rawIsAo2() const;
    template <typename Fn>
    void forEachScheduled(Fn fn);
    void schedule();
    void descheduleAll();
    void restartModule();
    void disableAllDfcMessages();
    void enableRun();
    void configureRuntimeMessages();
    void runCheck();
    // One channel's run check, when every message it looks at went out once since the last: its
    // echoes and its read's status; nothing when the host let one pass or sent one twice.
    struct RunReading {
        bool conclusive;
        u8 status;
        u32 count;
        bool echoed;
        u32 exchangedAt;
    };
    RunReading takeRunReading(int channel);
    // The chip configuration went out since the start and was acknowledged.
    bool configurationAcknowledged();
    // The configuration read-back shows it kept, or did not go out (and so says nothing).
    bool configurationKept();
    void forgetExchanges();
    // A channel's EEPROM block into its calibration data, when the read went out since the last look.
    bool takeBlock(int channel);
    void copyConfiguration(int channel);
    void generatePointStatus();
    void driveChannelLeds();
    const AOC_CAL_DATA_T& factory(int channel, u32 range) const { return m_ch[channel & 1].cal[range & 1]; }
    const AOC_CAL_DATA_T& trim(int channel, u32 range) const { return m_ch[channel & 1].cal[2 + (range & 1)]; }
    u32 rangeInUse(int channel) const { return m_ch[channel & 1].type == QIO_AO_CURRENT ? 1 : 0; }

    // Calibration (ao2_calibration.cpp).
    u8 decipherCalibration(int channel);
    void updateEepromData125mS();
    void updateCalibrationState();
    void calibrationStep(int channel);
    void calibrationHandshake(int channel);
    // New trims of the range from the two measured points; false (with a console line) when they
    // cannot be stored.
    bool computeTrims(int channel, u32 range);
    void abortCalibration(int channel);
    void disableEepromWrites();
    void writeTrimWord(int channel, u32 range, u32 word);

    AoDriverState m_driverState = AO_DRIVER_START;
    u32 m_eepromState = 0;
    std::array<Channel, kChannels> m_ch;
    u8 m_eepromCountdown = 10;
    u8 m_messagesScheduled = 0;
    u8 m_firstRunDone = 0, m_secondRunDone = 0;
    u8 m_startupCountdown = 5;
    u8 m_runCheckCounter = 0;
    std::array<u8, 2> m_writeData{};

    std::unique_ptr<DfcDelaySpiScheduledMessage> m_delayA, m_delayB;
    std::unique_ptr<ResetSpiScheduledMessage> m_reset;
    std::unique_ptr<DfcDataReadySpiScheduledMessage> m_dataReady;
    std::unique_ptr<DfcVWireSpiScheduledMessage> m_vwire;
    std::unique_ptr<DfcTotalConfigSpiScheduledMessage> m_totalConfig;
    std::unique_ptr<DfcCheckTotalConfigSpiScheduledMessage> m_checkConfig;
    std::array<std::unique_ptr<EEReadSpiScheduledMessage>, kChannels> m_eeRead;
    std::unique_ptr<EEWriteEnableSpiScheduledMessage> m_eeWriteEnable;
    std::unique_ptr<EEWriteSpiScheduledMessage> m_eeWrite;
    std::unique_ptr<LedSpiScheduledMessage> m_led;
    std::array<std::unique_ptr<DfcIocTotalConfigSpiScheduledMessage>, kChannels> m_iocConfig;
    std::array<std::unique_ptr<DfcIocLimitOutputSpiScheduledMessage>, kChannels> m_limit;
    std::array<std::unique_ptr<DfcIocDriveOutputSpiScheduledMessage>, kChannels> m_drive;
    std::array<std::unique_ptr<DfcReadFilterCountSpiScheduledMessage>, kChannels> m_readCount;
};
