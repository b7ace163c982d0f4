#pragma once
// The filter chip's configuration read back after each half-cycle's count reads. A module whose
// supply dipped, or that was re-seated between two ident reads, has forgotten it together with its
// modulator settings: its first conversion after that runs with the power-on setting, which neither
// the data-ready toggle nor the setting's echo need show. A read-back after the reads that still
// holds what the driver wrote at start says the chip kept its power while they went out.
#include <array>
#include <memory>

#include "base/types.h"
#include "io_spi/dfc_messages.h"

class AiConfigCheck {
public:
    // `rewritten`: a register of the configuration the driver sets again while it runs (0: none).
    AiConfigCheck(u8 slot, const DfcTotalConfigSpiScheduledMessage* configuration, u8 rewritten = 0);

    // Appended to a half's read slot, after its count reads.
    void schedule(bool fast, unsigned readSlot);
    void deschedule(bool fast, unsigned readSlot);
    // Sent with the half's setting and reads; what it answered before is no answer.
    void enable(bool fast, bool on);
    // Read back since the half last looked, and no longer what the driver wrote.
    bool lost(bool fast);

private:
    std::array<std::unique_ptr<DfcCheckTotalConfigSpiScheduledMessage>, 2> m_check;  // [fast?0:1]
    u8 m_rewritten;
};
