#pragma once
// The host's pulse generators of the digital output points, one decision per output tick:
// time-proportioning turns a demand of 0..100 % into on/off pulses whose average equals the
// demand, each on pulse at least a minimum long; valve positioning integrates a velocity demand of
// -100..+100 % into raise and lower pulses for a valve without position feedback, allowing for the
// valve's static time, its run-on (inertia) and backlash at every reversal.
//
// Both work on a fixed-point scale where 8192 is 100 % of one tick, with integer arithmetic only
// in the tick; they know nothing of modules or messages and allocate nothing.
#include "base/types.h"

class QioTimeProportioningOutput {
public:
    QioTimeProportioningOutput();
    virtual ~QioTimeProportioningOutput() = default;

    void setDemandPercentage(float percent);
    // 1 when the time had to be cut to 240000 ticks, else 0. Takes effect at once.
    u32 setMinimumOnTime(unsigned int us);
    // False (nothing changed) for a period of 0.
    bool setTickRate(unsigned int us);
    void reset();
    void update(bool* out);

    i32 dioc_encode_TPO_value(float x) const;
    // What tests look at.
    i32 demand() const { return m_demand; }
    u32 onThreshold() const { return m_onThreshold; }

private:
    void dioc_Initialise();
    void dioc_Tick();
    u32 dioc_calc_hysteresis();
    void dioc_calc_m_x_plus_c();

    bool m_output = false;
    u32 m_tickUs = 55000;
    u32 m_minimumOnUs = 55000;
    f32 m_inputHigh = 100.0f, m_inputLow = 0.0f;
    f32 m_outputHigh = 100.0f, m_outputLow = 0.0f;
    i32 m_demand = 0;
    i32 m_accumulator = 0;
    u32 m_onThreshold = 0;
    f32 m_slope = 0.0f, m_offset = 0.0f;
};

class QioValvePositioningOutput {
public:
    // Thresholds of (2^30) / 8192 ticks and more are cut there.
    static constexpr i64 kThresholdLimit = i64{1} << 30;

    QioValvePositioningOutput();
    virtual ~QioValvePositioningOutput() = default;

    void setDemandVelocityPercentage(float percent);
    // The next three act at the next reset(); the backlash follows the tick period in force.
    void setInertiauS(unsigned int us);
    void setBacklashuS(unsigned int us);
    void setMinimumOnTime(unsigned int us);
    // False (nothing changed) for a period of 0.
    bool setTickRate(unsigned int us);
    // 1 when a threshold had to be cut, else 0.
    u32 reset();
    void update(bool* raise, bool* lower);

    i32 dioc_encode_TPO_value(float x) const;
    // What tests look at.
    i32 demand() const { return m_demand; }
    i32 onThreshold() const { return m_onThreshold; }
    i32 offThreshold() const { return m_offThreshold; }
    u32 backlashTicks() const { return m_backlashTicks; }

private:
    u32 dioc_Initialise();
    void dioc_Tick();
    u32 dioc_calc_hysteresis();
    void dioc_calc_m_x_plus_c();

    bool m_raise = false, m_lower = false;
    f32 m_tick = 0.055f;
    f32 m_minimumOn = 0.055f;
    f32 m_inputHigh = 100.0f, m_inputLow = -100.0f;
    f32 m_outputHigh = 100.0f, m_outputLow = -100.0f;
    f32 m_inertia = 0.0f;
    i32 m_demand = 0;
    i32 m_accumulator = 0;
    i32 m_onThreshold = 0;
    i32 m_offThreshold = 0;
    f32 m_slope = 0.0f, m_offset = 0.0f;
    u32 m_backlashCountdown = 0;
    u32 m_backlashTicks = 0;
    i8 m_lastDirection = 0;
    i8 m_state = 0;
};
