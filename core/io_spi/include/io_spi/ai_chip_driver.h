#pragma once
// The drivers of the two-modulator filter chip (AI2 with its ZI2 sibling, and AI4): the chip's
// message set and the answers to the shared core that follow from it alone.
#include "io_spi/ai_chain.h"
#include "io_spi/ai_chip_messages.h"
#include "io_spi/ai_driver.h"

class QioQ5100AIChipDriver : public QioQ5100AIDriver {
public:
    QioQ5100AIChipDriver(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle, const Shape& shape, DsmMiscEnum misc);
    ~QioQ5100AIChipDriver() override;

protected:
    void scheduleHalf(bool fast) override;
    void descheduleHalf(bool fast) override;
    void disableAll62_5mS() override { m_msg.disableFast(typeRight()); }
    void enableSlowHalf(bool on) override { m_msg.enableHalf(false, on); }
    void startFast() override { m_msg.startFast(); }
    ChipAnswer chipAnswer() override { return chipAnswerOf(*m_msg.chipConfig); }
    AiConfigCheck& configCheck() override { return *m_msg.check; }
    void restarting62_5mS() override { m_msg.moduleLed->setOff(); }
    void standby62_5mS() override;
    void resumeFast() override;
    // Standby: every calibration range's constants marked invalid until the EEPROM is read again.
    virtual void invalidateConstants() = 0;
    // A modulator channel's LED (channel 0 on the virtual wire, 1 on data ready) lit or dark.
    void setChannelLed(u32 channel, bool lit);
    // A half's modulator setting of a channel into its message, whole before its slot sends it
    // (a late callback may run while the slot goes out).
    void loadSetting(u32 half, u32 channel, const DsmTotalConfigDataType& setting);
    // The half's reading of a channel: as its chain takes it (from the times the half's setting and
    // read went out since it last looked, and whether the other half's setting, which the reading
    // converts, went out in turn), the read's status and count, and whether the setting was
    // echoed, and whether its data-ready toggle changed (AiChain::toggled); all of one exchange,
    // even when a late callback runs while its slot goes out.
    struct ChipReading {
        AiChain::Take take;
        u8 status;
        u32 count;
        bool echoed;
        u32 exchangedAt;
        bool toggled;
    };
    ChipReading takeReading(AiChain& chain, u32 half, u32 channel);

    AiChipMessages m_msg;
    u32 m_step = 0;
    u8 m_skipCount = 0;
};
