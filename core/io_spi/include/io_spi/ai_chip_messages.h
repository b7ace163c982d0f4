#pragma once
// The filter-chip messages of the two-modulator analogue input modules (AI2, AI4, ZI2): in the
// 62.5 ms slots 4m..4m+3 the delay, the channel LEDs (virtual-wire and data-ready states), the
// driver's own reset, the chip configuration, the module LED, one modulator setting and one
// count read per channel, and the read-back of the configuration; in the 125 ms slots 64+4m+2 and +3
// the other half's setting, reads and read-back.
#include <array>
#include <memory>

#include "io_spi/ai_config_check.h"
#include "io_spi/backplane_messages.h"
#include "io_spi/dfc_messages.h"

struct AiChipMessages {
    static constexpr u32 kChannels = 2;
    // The modulator settings are built with the half's multiplexer input (0 fast, 1 slow), misc,
    // clock 0 and gain 5.
    AiChipMessages(u8 slot, DsmMiscEnum misc);

    // Appends (or removes) one half's messages to the scheduler, from the half's first slot.
    void schedule(bool fast, unsigned first);
    void deschedule(bool fast, unsigned first);
    // The modulator settings and reads of a half.
    void enableHalf(bool fast, bool on);
    // Everything of the 62.5 ms half off; the module LED message stays enabled when asked.
    void disableFast(bool moduleLed);
    // Starting: the delay, the own reset, the chip configuration, the module LED and the 62.5 ms
    // setting and read.
    void startFast();
    // Measuring: the channel LEDs, the 62.5 ms setting and read and the module LED, nothing else.
    void measureFast();

    std::unique_ptr<DfcDelaySpiScheduledMessage> delay;
    std::unique_ptr<DfcVWireDataReadySpiScheduledMessage> leds;
    std::unique_ptr<ResetSpiScheduledMessage> reset;
    std::unique_ptr<DfcTotalConfigSpiScheduledMessage> chipConfig;
    std::unique_ptr<LedSpiScheduledMessage> moduleLed;
    std::array<std::array<std::unique_ptr<DfcDsmTotalConfigSpiScheduledMessage>, kChannels>, 2> dsm;  // [fast?0:1]
    std::array<std::array<std::unique_ptr<DfcReadFilterCountSpiScheduledMessage>, kChannels>, 2> read;
    std::unique_ptr<AiConfigCheck> check;
};
