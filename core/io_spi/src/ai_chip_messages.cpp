// The two-modulator analogue modules' filter-chip message set.
#include "io_spi/ai_chip_messages.h"

#include "board/spi_scheduler.h"

AiChipMessages::AiChipMessages(u8 slot, DsmMiscEnum misc) {
    delay = std::make_unique<DfcDelaySpiScheduledMessage>(slot);
    leds = std::make_unique<DfcVWireDataReadySpiScheduledMessage>(slot, static_cast<DfcVwireState>(6),
                                                                  static_cast<DfcDataReadyState>(6));
    reset = std::make_unique<ResetSpiScheduledMessage>(slot);
    chipConfig = std::make_unique<DfcTotalConfigSpiScheduledMessage>(slot);
    moduleLed = std::make_unique<LedSpiScheduledMessage>(slot);
    // The read-back check keeps a pointer to chipConfig, so chipConfig must be built first.
    check = std::make_unique<AiConfigCheck>(slot, chipConfig.get());
    for (u32 half = 0; half < 2; ++half) {
        for (u32 ch = 0; ch < kChannels; ++ch) {
            // The half-cycle number doubles as the multiplexer setting: the fast half converts
            // input 0 and the slow half input 1, on each channel.
            dsm[half][ch] = std::make_unique<DfcDsmTotalConfigSpiScheduledMessage>(
                slot, ch, static_cast<DsmMuxEnum>(half), misc, static_cast<DsmClockEnum>(0),
                static_cast<DsmGainEnum>(5));
            read[half][ch] = std::make_unique<DfcReadFilterCountSpiScheduledMessage>(slot, ch);
        }
    }
    // The chip-wide messages stay silent until startFast() or measureFast() enables them; those of
    // each half are switched by enableHalf().
    for (ScheduledMessage* m :
         {static_cast<ScheduledMessage*>(delay.get()), static_cast<ScheduledMessage*>(leds.get()),
          static_cast<ScheduledMessage*>(reset.get()), static_cast<ScheduledMessage*>(chipConfig.get()),
          static_cast<ScheduledMessage*>(moduleLed.get())}) {
        m->setEnable(0);
    }
}

// The slots follow the order the chip needs: reset first, then configuration, then modulator
// settings, then reads. Chip-wide messages go out in the fast half only. In the slow half, first +
// 1 carries the driver's EEPROM messages.
void AiChipMessages::schedule(bool fast, unsigned first) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    const u32 half = fast ? 0 : 1;
    if (fast) {
        s->scheduleMessageAtEnd(first, delay.get());
        s->scheduleMessageAtEnd(first, leds.get());
        s->scheduleMessageAtEnd(first, reset.get());
        s->scheduleMessageAtEnd(first + 1, chipConfig.get());
        s->scheduleMessageAtEnd(first + 1, moduleLed.get());
    }
    for (u32 ch = 0; ch < kChannels; ++ch) s->scheduleMessageAtEnd(first + 2, dsm[half][ch].get());
    for (u32 ch = 0; ch < kChannels; ++ch) s->scheduleMessageAtEnd(first + 3, read[half][ch].get());
    // The read-back must share the slot of the reads, because AiConfigCheck::lost() relies on both
    // going out in one transfer.
    check->schedule(fast, first + 3);
}

// The slot offsets must match those in schedule(), since each message is looked for in the slot
// named here.
void AiChipMessages::deschedule(bool fast, unsigned first) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    const u32 half = fast ? 0 : 1;
    if (fast) {
        s->descheduleMessage(first, delay.get());
        s->descheduleMessage(first, leds.get());
        s->descheduleMessage(first, reset.get());
        s->descheduleMessage(first + 1, chipConfig.get());
        s->descheduleMessage(first + 1, moduleLed.get());
    }
    for (u32 ch = 0; ch < kChannels; ++ch) {
        s->descheduleMessage(first + 2, dsm[half][ch].get());
        s->descheduleMessage(first + 3, read[half][ch].get());
    }
    check->deschedule(fast, first + 3);
}

void AiChipMessages::enableHalf(bool fast, bool on) {
    const u32 half = fast ? 0 : 1;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        dsm[half][ch]->setEnable(on ? 1 : 0);
        read[half][ch]->setEnable(on ? 1 : 0);
    }
    // Switching the check also discards its earlier exchanges, so a read-back from before the
    // change is not judged.
    check->enable(fast, on);
}

// Stops the fast half. The module LED is set separately, so measureFast() can keep it enabled
// while the rest is switched over.
void AiChipMessages::disableFast(bool moduleLedEnabled) {
    delay->setEnable(0);
    reset->setEnable(0);
    leds->setEnable(0);
    chipConfig->setEnable(0);
    enableHalf(true, false);
    moduleLed->setEnable(moduleLedEnabled ? 1 : 0);
}

// Sends reset and configuration with the fast half's settings and reads. They repeat in each cycle
// until the driver sees the configuration acknowledged and calls measureFast(); the channel LEDs
// are not enabled here.
void AiChipMessages::startFast() {
    delay->setEnable(1);
    reset->setEnable(1);
    chipConfig->takeExchanges();  // what it answered before this start is no answer to it
    chipConfig->setEnable(1);
    moduleLed->setOn();
    moduleLed->setEnable(1);
    enableHalf(true, true);
}

// Everything is switched off first, so that the delay, reset and configuration are no longer sent:
// a reset in every cycle would keep interrupting the conversions.
void AiChipMessages::measureFast() {
    disableFast(true);
    leds->setDeselectAction(SPI_DESELECT_NORMAL);
    leds->setEnable(1);
    enableHalf(true, true);
    moduleLed->setOn();
    moduleLed->setEnable(1);
}
