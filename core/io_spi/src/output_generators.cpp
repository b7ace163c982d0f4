// Time-proportioning and valve-positioning generators: the demand scale, the thresholds and the
// per-tick decision.
#include "io_spi/output_generators.h"

#include <algorithm>
#include <cmath>

namespace {

// One tick of full output. It equals 1 << 13, the shift that dioc_calc_hysteresis uses, and the
// two must change together.
constexpr i32 kFullTick = 8192;
// Keeps the threshold in range: 240000 * 8192 = 1966080000 still fits in 32 bits.
constexpr i64 kMaxTpoTicks = 240000;

f32 secondsOf(unsigned int us) { return static_cast<f32>(static_cast<f64>(us)) / 1000000.0f; }

// Scale of the demand ranges onto the 8192 scale: slope and offset with its rounding term.
void scaleOf(f32 inHigh, f32 inLow, f32 outHigh, f32 outLow, f32* slope, f32* offset) {
    // An empty input range gets slope 0 instead of a division by zero. The factor 81.92 is 8192 /
    // 100, so the output range is in percent: for 0..100 onto 0..100, an input of 50 gives 4096 +
    // 0.5, cut to 4096.
    const f32 raw = inHigh == inLow ? 0.0f : (outHigh - outLow) / (inHigh - inLow);
    *slope = raw * 81.92f;
    *offset = (outLow - inLow * raw) * 81.92f + 0.5f;
}

// The encoded demand, rounded half away from zero, within [floor, 8192]; not a number gives 0.
i32 encode(f32 x, f32 inHigh, f32 inLow, f32 slope, f32 offset, i32 floor) {
    // Must come before the clamp and the cast: a NaN passes through std::clamp, and converting it
    // to an integer is undefined.
    if (std::isnan(x)) return 0;
    x = std::clamp(x, inLow, inHigh);
    // The cast below cuts toward zero, so the half has to point away from zero: on a symmetric
    // -100..100 range, -50 gives -4096.5 and then -4096.
    const f32 sign = x < 0.0f ? -1.0f : 1.0f;
    const f32 y = slope * x + sign * offset;
    if (y > static_cast<f32>(kFullTick)) return kFullTick;
    if (y < static_cast<f32>(floor)) return floor;
    return static_cast<i32>(y);
}

}  // namespace

QioTimeProportioningOutput::QioTimeProportioningOutput() { dioc_Initialise(); }

void QioTimeProportioningOutput::dioc_calc_m_x_plus_c() {
    scaleOf(m_inputHigh, m_inputLow, m_outputHigh, m_outputLow, &m_slope, &m_offset);
}

i32 QioTimeProportioningOutput::dioc_encode_TPO_value(float x) const {
    return encode(x, m_inputHigh, m_inputLow, m_slope, m_offset, 0);
}

u32 QioTimeProportioningOutput::dioc_calc_hysteresis() {
    u64 m = m_minimumOnUs;
    u32 cut = 0;
    // Computed in 64 bits, as the product can exceed 32 bits with a long tick.
    const u64 longest = kMaxTpoTicks * m_tickUs;
    if (m < m_tickUs) {
        m = m_tickUs;
    } else if (m > longest) {
        m = longest;
        cut = 1;
    }
    // Rounds up to whole ticks, so the on-time is not shorter than asked: 25000 us at a 10000 us
    // tick gives 3 ticks, a threshold of 24576.
    m_onThreshold = static_cast<u32>((m + m_tickUs - 1) / m_tickUs) << 13;
    return cut;
}

void QioTimeProportioningOutput::dioc_Initialise() {
    m_demand = 0;
    m_accumulator = 0;
    dioc_calc_m_x_plus_c();
    dioc_calc_hysteresis();
}

void QioTimeProportioningOutput::dioc_Tick() {
    // The accumulator holds the output still owed: demand is added each tick and a full tick taken
    // off while on. With demand 2048 and threshold 8192, the output settles at two ticks on and
    // six off, which is 25%.
    m_accumulator += m_demand - (m_output ? kFullTick : 0);
    // Between the two limits the output keeps its state; that gap enforces the minimum on-time.
    if (m_accumulator <= 0 && m_output) {
        m_output = false;
    } else if (m_accumulator >= static_cast<i64>(m_onThreshold) && !m_output) {
        m_output = true;
    }
}

void QioTimeProportioningOutput::setDemandPercentage(float percent) { m_demand = dioc_encode_TPO_value(percent); }

u32 QioTimeProportioningOutput::setMinimumOnTime(unsigned int us) {
    m_minimumOnUs = us;
    return dioc_calc_hysteresis();
}

bool QioTimeProportioningOutput::setTickRate(unsigned int us) {
    // The tick is a divisor in the threshold calculation, so zero is refused and the old rate
    // kept.
    if (us == 0) return false;
    m_tickUs = us;
    dioc_calc_hysteresis();
    return true;
}

void QioTimeProportioningOutput::reset() { dioc_Initialise(); }

void QioTimeProportioningOutput::update(bool* out) {
    // Each call advances the accumulator by one tick, so call it exactly once per tick period.
    dioc_Tick();
    *out = m_output;
}

QioValvePositioningOutput::QioValvePositioningOutput() { dioc_Initialise(); }

void QioValvePositioningOutput::dioc_calc_m_x_plus_c() {
    scaleOf(m_inputHigh, m_inputLow, m_outputHigh, m_outputLow, &m_slope, &m_offset);
}

i32 QioValvePositioningOutput::dioc_encode_TPO_value(float x) const {
    // The negative floor admits demands in both directions; the sign selects raise or lower.
    return encode(x, m_inputHigh, m_inputLow, m_slope, m_offset, -kFullTick);
}

u32 QioValvePositioningOutput::dioc_calc_hysteresis() {
    // In 64 bits, then cut: a long inertia or static time must not wrap into a small threshold.
    const i64 inertiaTicks = static_cast<i64>(m_inertia / (2.0f * m_tick));
    // At least one tick, which also keeps the on threshold above the off threshold. With a 0.25 s
    // tick, 1 s inertia and 0.75 s minimum, off is 2 * 8192 = 16384 and on is 3 * 8192 + 16384 =
    // 40960.
    const i64 minimumTicks = static_cast<i64>(std::max(m_minimumOn, m_tick) / m_tick);
    const i64 off = inertiaTicks * kFullTick;
    const i64 on = minimumTicks * kFullTick + off;
    m_offThreshold = static_cast<i32>(std::min(off, kThresholdLimit));
    m_onThreshold = static_cast<i32>(std::min(on, kThresholdLimit));
    return on > kThresholdLimit ? 1 : 0;
}

u32 QioValvePositioningOutput::dioc_Initialise() {
    m_demand = 0;
    m_raise = m_lower = false;
    m_accumulator = 0;
    dioc_calc_m_x_plus_c();
    const u32 cut = dioc_calc_hysteresis();
    m_state = 0;
    m_lastDirection = 0;
    m_backlashCountdown = 0;
    return cut;
}

void QioValvePositioningOutput::dioc_Tick() {
    const i32 step = m_state > 0 ? kFullTick : (m_state < 0 ? -kFullTick : 0);
    // While the backlash is taken up, the accumulator stands still, so that time does not count as
    // valve travel; the outputs hold their direction.
    if (m_backlashCountdown != 0) {
        --m_backlashCountdown;
    } else {
        m_accumulator += m_demand - step;
        if (m_accumulator <= -m_onThreshold) {
            m_state = -1;
        } else if (m_accumulator >= m_onThreshold) {
            // The on thresholds are tested first, so a large opposite error reverses the direction
            // without a stop in between.
            m_state = 1;
        } else if (m_accumulator <= m_offThreshold && m_state == 1) {
            m_state = 0;
        } else if (m_accumulator >= -m_offThreshold && m_state == -1) {
            m_state = 0;
        }
        // Stopping leaves m_lastDirection as it was, so a reversal is recognised even after a
        // pause.
        if (m_lastDirection != 0 && m_lastDirection == -m_state) {
            m_lastDirection = m_state;
            m_backlashCountdown = m_backlashTicks;
        } else if (m_lastDirection == 0 && m_state != 0) {
            m_lastDirection = m_state;
        }
        m_raise = m_state == 1;
    }
    m_lower = m_state == -1;
}

void QioValvePositioningOutput::setDemandVelocityPercentage(float percent) {
    m_demand = dioc_encode_TPO_value(percent);
}

// The new inertia has no effect until reset() recomputes the thresholds, which also clears the
// demand and the motion. The same holds for the minimum on-time and tick rate setters.
void QioValvePositioningOutput::setInertiauS(unsigned int us) { m_inertia = secondsOf(us); }

void QioValvePositioningOutput::setBacklashuS(unsigned int us) {
    // Converted with the current tick, so set the tick rate first. Values beyond 32 bits are
    // capped before the cast, which would otherwise be undefined.
    const f64 ticks = static_cast<f64>(secondsOf(us) / m_tick);
    m_backlashTicks = ticks >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(ticks);
}

void QioValvePositioningOutput::setMinimumOnTime(unsigned int us) { m_minimumOn = secondsOf(us); }

bool QioValvePositioningOutput::setTickRate(unsigned int us) {
    if (us == 0) return false;
    m_tick = secondsOf(us);
    return true;
}

// Returns 1 when the on threshold had to be cut to its limit.
u32 QioValvePositioningOutput::reset() { return dioc_Initialise(); }

void QioValvePositioningOutput::update(bool* raise, bool* lower) {
    dioc_Tick();
    *raise = m_raise;
    *lower = m_lower;
}
