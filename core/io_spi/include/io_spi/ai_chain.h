#pragma once
// What the host's scheduling may do to a measurement, and what the drivers make of it.
//
// A filter-chip reading comes back through a chain of messages: each half-cycle's modulator setting
// goes out, the chip converts a setting while the next one goes out, and the count read after that
// brings the conversion back: the reading a half-cycle files answers the setting loaded three
// half-cycles before. A host that lets slots pass unsent (a stall of the process), that holds the
// I/O task up past its signal, or lets a callback run while its messages go out, breaks the chain:
// the reading then answers another setting than the driver's sequence says, or none, and neither the
// data-ready toggle nor the setting's echo says anything about the module. The driver knows it from
// its own messages, which count the times they went out, and from the half-cycles the I/O task
// missed; the module cannot tell it, and is not asked to.
//
// A reading is filed only from an unbroken chain and from a setting of the channel's present range,
// and a channel converts only the inputs filed since its range began; inputs it cannot renew are
// shown for a bounded time, then as no data.
#include <array>

#include "board/spi_message.h"
#include "io_spi/data_areas.h"

namespace ai_chain {

// Board time for the age of a reading: the system clock's ticks, which a stall of the host moves
// on as well.
u32 now();
// How long a reading that cannot be renewed still serves: three seconds. An unbroken chain renews
// every input within 375 ms (the longest sequence, six settings a half-cycle apart) and a break
// costs two readings (125 ms), so only a host that keeps the chain broken reaches it; a value shown
// Ok is then never more than three seconds older than the moment it is shown. A loaded host breaks
// the chain often enough that a second would show its inputs as no data several times a minute.
u32 staleTicks();

}  // namespace ai_chain

// One modulator channel's chain of settings and readings.
class AiChain {
public:
    // The status byte's data-ready toggle, which the chip changes with every reading it gives.
    static constexpr u8 kDataReadyToggle = 0x80;
    enum class Take {
        File,      // the reading answers the setting the sequence says
        Hold,      // the chain broke at this reading or the one before: neither filed nor checked
        Previous,  // a reading of a setting from before the present range: checked, not filed
    };
    // A setting of the range was loaded (end of every half-cycle); true for the first of a range.
    bool loaded(u32 range);
    // The half's reading, its setting having gone out `writes` times and its read `reads` times
    // since the half last looked.
    Take take(u32 writes, u32 reads);
    // The measurement starts anew (the chip reset, the counts cleared): only settings loaded from
    // now on are answered by readings that count.
    void restart();
    // The next reading is taken as it comes and starts the sequence (the first one after a standby,
    // whose messages did not go out meanwhile); its toggle is not checked.
    void takeNextAsItComes();
    // Whether the data-ready toggle of `half`'s reading, exchanged as `order`, changed from the
    // reading the chip gave just before it; `otherOrder` the other half's last read exchange. Both
    // halves read the channel and the chip changes the toggle at every reading, so the check needs the
    // reading exchanged just before, whichever half took it; a host that ran a half's look late
    // (after the other half's next read went out) leaves that unknown: true, no module fault.
    // Meaningful only for a reading `take` files or checks (this half's read went out once).
    bool toggled(u32 half, u8 toggle, u64 order, u64 otherOrder);

private:
    static constexpr u32 kNoRange = 0xFFFFFFFF;
    u32 m_range = kNoRange;
    u8 m_loads = 0;  // settings loaded under the present range, up to the chain's length
    u8 m_unsettled = 0;
    u32 m_missedSeen = 0;
    bool m_asItComes = false;
    // The newest reading's toggle and its exchange (0: none known), and each half's last reading.
    u8 m_toggle = 0;
    u64 m_toggleOrder = 0;
    std::array<u64, 2> m_readOrder{};
};

// Whether the other half's setting, which the chip converts for a half's reading (it converts the
// setting written before the read's own), went out in turn: the other half has looked at its writes
// since, or the one write it has not looked at came after the read. Otherwise the reading answers
// another setting than the sequence says.
bool aiOtherSettingInTurn(const ScheduledMessage& otherSetting, const ScheduledMessage& read);

// Which inputs of a channel have been filed since its present range began, and when each last was.
class AiInputAges {
public:
    static constexpr u32 kInputs = 5;
    enum class Readiness {
        Ready,    // every input filed, none older than the bound
        Waiting,  // an input not yet filed under the present range, none too old
        Stale,    // an input older than the bound, or not filed for as long since the range began
    };
    static constexpr u32 bit(u32 input) { return 1u << input; }

    void restart();
    // An input filed from a read exchanged at atTick (ScheduledMessage::lastExchangedAt): its age
    // counts from the exchange, which a stall of the host may have kept from its filing. A count
    // read before the present range began (one a mean still holds) is no input of it.
    void filed(u32 input, u32 atTick);
    Readiness of(u32 inputs) const;

private:
    std::array<u32, kInputs> m_at{};
    u32 m_filed = 0;
    u32 m_since = 0;
};

// The worse of two readinesses.
AiInputAges::Readiness aiWorse(AiInputAges::Readiness a, AiInputAges::Readiness b);
