#pragma once
// The drivers of the two-modulator filter chip (AI2 with its ZI2 sibling, and AI4): the chip's
// message set and the answers to the shared core that follow from it alone.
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
    bool chipConfigured() const override { return m_msg.chipConfig->wasCommandOk(); }
    void restarting62_5mS() override { m_msg.moduleLed->setOff(); }
    void standby62_5mS() override;
    void resumeFast() override;
    // Standby: every calibration range's constants marked invalid until the EEPROM is read again.
    virtual void invalidateConstants() = 0;
    // A modulator channel's LED (channel 0 on the virtual wire, 1 on data ready) lit or dark.
    void setChannelLed(u32 channel, bool lit);
    // Whether a channel's reading, whose read message went out `exchanges` times since its last,
    // falls where the measurement sequence was broken: a half the I/O task missed (late past its
    // signal, or a stall of the host that let slots pass) leaves the chip's settings and readings a
    // turn apart from the driver's sequence until both halves have run again. Such readings are not
    // the module's fault, nor are they filed: the channel holds its last ones. `seen` and
    // `unsettled` are the channel's own; a restart of the measurement sets `unsettled` to
    // kSequenceRestart, and the reading after it is taken as it comes, as the start of a sequence.
    static bool aiSequenceBroken(u32 exchanges, u32& seen, u8& unsettled);
    static constexpr u8 kSequenceRestart = 0xFF;

    AiChipMessages m_msg;
    u32 m_step = 0;
    u8 m_skipCount = 0;
};
