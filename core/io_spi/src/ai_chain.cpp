// A measurement chain's readings: filed, held or of a previous range; and how old they are.
#include "io_spi/ai_chain.h"

#include <algorithm>

#include "io_spi/qio_module.h"
#include "kernel/kernel.h"

namespace {

// The reading a half-cycle files answers the setting loaded three half-cycles before.
constexpr u8 kChainLength = 3;
// A break shifts the reading at it and the one after it (the other half's setting it was converted
// beside also went out of turn).
constexpr u8 kReadingsAfterABreak = 2;

}  // namespace

namespace ai_chain {

u32 now() { return static_cast<u32>(tickGet()); }

u32 staleTicks() { return 3 * static_cast<u32>(sysClkRateGet()); }

}  // namespace ai_chain

bool AiChain::loaded(u32 range) {
    const bool first = range != m_range;
    if (first) {
        m_range = range;
        m_loads = 0;
    }
    if (m_loads < kChainLength) ++m_loads;
    return first;
}

AiChain::Take AiChain::take(u32 writes, u32 reads) {
    const u32 missed = QioQ5100Module::halvesMissed();
    if (m_asItComes) {
        m_asItComes = false;
        m_missedSeen = missed;
        m_unsettled = 0;
        return Take::File;
    }
    if (writes != 1 || reads != 1 || missed != m_missedSeen) {
        m_missedSeen = missed;
        m_unsettled = kReadingsAfterABreak;
    }
    if (m_unsettled != 0) {
        --m_unsettled;
        return Take::Hold;
    }
    return m_loads >= kChainLength ? Take::File : Take::Previous;
}

void AiChain::takeNextAsItComes() {
    m_asItComes = true;
    m_toggleOrder = 0;
}

bool AiChain::toggled(u32 half, u8 toggle, u64 order, u64 otherOrder) {
    u64& own = m_readOrder[half & 1];
    const u64 before = otherOrder < order ? std::max(own, otherOrder) : 0;
    const bool known = before != 0 && before == m_toggleOrder;
    const bool changed = !known || toggle != m_toggle;
    if (order > m_toggleOrder) {
        m_toggle = toggle;
        m_toggleOrder = order;
    }
    own = order;
    return changed;
}

void AiChain::restart() {
    m_range = kNoRange;
    m_loads = 0;
    m_toggleOrder = 0;
    m_readOrder = {};
}

bool aiOtherSettingInTurn(const ScheduledMessage& otherSetting, const ScheduledMessage& read) {
    const u32 otherWrites = otherSetting.exchangesNotTaken();
    return otherWrites == 0 || (otherWrites == 1 && otherSetting.lastExchangeOrder() > read.lastExchangeOrder());
}

void AiInputAges::restart() {
    m_filed = 0;
    m_since = ai_chain::now();
}

void AiInputAges::filed(u32 input, u32 atTick) {
    if (input >= kInputs || static_cast<i32>(atTick - m_since) < 0) return;
    m_at[input] = atTick;
    m_filed |= bit(input);
}

AiInputAges::Readiness AiInputAges::of(u32 inputs) const {
    const u32 now = ai_chain::now();
    bool waiting = false;
    for (u32 i = 0; i < kInputs; ++i) {
        if ((inputs & bit(i)) == 0) continue;
        const bool filed = (m_filed & bit(i)) != 0;
        // Ticks wrap: the difference is taken modulo 2^32.
        if (now - (filed ? m_at[i] : m_since) > ai_chain::staleTicks()) return Readiness::Stale;
        waiting = waiting || !filed;
    }
    return waiting ? Readiness::Waiting : Readiness::Ready;
}

AiInputAges::Readiness aiWorse(AiInputAges::Readiness a, AiInputAges::Readiness b) {
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}
