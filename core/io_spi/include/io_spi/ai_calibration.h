#pragma once
// What the analogue input drivers share of their calibration: the sealed calibration words, the
// constants derived from two counts, the module EEPROM's image with its read and write messages,
// and the user calibration's request handshake and state machine. A driver calibrates "units"
// (a channel, a point or a pair of points) and answers, through AiCalibrationOwner, where a unit's
// words live and how its constants are worked out.
#include <array>
#include <memory>

#include "io_spi/backplane_messages.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_data.h"

namespace ai_cal {

inline constexpr u32 kCountMask = 0x0FFFFFFF;
inline constexpr u8 kSamples = 200;
inline constexpr f32 kScaleFactor = 200.0f;  // readings summed per point, and the constants' divisor

// A count with its check nibble in bits 31..28.
u32 sealed(u32 count);
// The word's check nibble matches its count (an all-zero or erased word does not).
bool intact(const u8* word);
// A sum that can be stored as a count.
bool countInRange(f64 v);
// Voltage range: A = 200 (refHigh + refLow) / (H + L), B = 0; false when H = L.
bool voltageConstants(f64 l, f64 h, f64 refLow, f64 refHigh, f32& a, f32& b);
// Resistance range: the series resistance A and the open-circuit count B; false when not derivable.
bool resistanceConstants(f64 l, f64 h, f64 refLow, f64 refHigh, f32& a, f32& b);
// Filter time in microseconds as 125 ms cycles, at least one.
f32 filterLength(u32 us);

void publish(QioAIMeasuredValueRecord* shared, const QioAIMeasuredValue& r);
QioAIMeasuredValue fetch(const QioAIMeasuredValueRecord* shared);

// The cold-junction resistance thermometer's quadratic: degrees Celsius from ohms.
f32 junctionQuadratic(f32 ohm);
// The junction temperature from a thermometer reading n with the resistance range's constants
// (A series resistance, B open-circuit count); false for a shorted or open thermometer (a count at
// or beyond either end), never a temperature of thousands of degrees.
bool junctionCelsius(i32 n, f32 a, f32 b, f32& celsius);

// First-order filter with a hold (counter < 0) and a take-as-is (counter > 0) phase.
void secondaryFilter(f32 x, f32& state, f32 filterCycles, i8& counter);

}  // namespace ai_cal

// The module EEPROM's image (bytes at their own addresses) and the read, write-enable and write
// messages of slot 64+4m+1. The image is read in 40-byte blocks once per start; a word written goes
// to the image and the module, and the next write waits two cycles.
class AiEepromImage {
public:
    struct Plan {
        std::array<u8, 6> reads;  // start of each 40-byte block, in read order
        u8 count;
        u8 decipherAfter;  // the constants are derived after this many blocks
        u32 idle;          // image state while idle
        u32 written;       // image state right after a write
    };
    AiEepromImage(u8 slot, const Plan& plan);

    void schedule(unsigned slot125);
    void deschedule(unsigned slot125);
    // One step of the image's state machine (start of every 125 ms callback).
    template <typename Decipher, typename Check>
    void updateEepromImage125mS(bool typeRight, Decipher decipher, Check check);
    // Writes a sealed word at address, in the image and (write enabled first) in the module.
    void store(u32 address, u32 word);
    void disableWrites();
    void disableAll();

    bool idle() const { return m_state == m_plan.idle; }
    bool loaded() const { return m_loaded != 0; }
    // The constants have been derived from what this read (or the last one) found.
    bool constantsRead() const { return m_state > m_plan.decipherAfter; }
    u32 state() const { return m_state; }
    void setState(u32 state) { m_state = state; }
    void setIdle() { m_state = m_plan.idle; }
    // Another write went to the module's EEPROM: the next waits as after a word.
    void markWritten() { m_state = m_plan.written; }
    const u8* at(u32 address) const { return &m_image[address & 0xFF]; }
    u32 wordAt(u32 address) const;
    // The 8 bytes of an active entry differ from its defaults entry.
    bool differs(u32 active, u32 defaults) const;
    // Both words of an entry pass their check nibble.
    bool entryIntact(u32 address) const;
    EEWriteEnableSpiScheduledMessage& writeEnable() { return *m_writeEnable; }

private:
    // The read's next block; the reads that went out before count no more.
    void readFrom(u32 address);
    // The block at address into the image when the read went out since it was set.
    bool takeBlock(u32 address);

    Plan m_plan;
    u32 m_state = 0;
    u8 m_loaded = 0;
    std::array<u8, 256> m_image{};
    std::array<u8, 4> m_writeData{};
    std::unique_ptr<EEReadSpiScheduledMessage> m_read;
    std::unique_ptr<EEWriteEnableSpiScheduledMessage> m_writeEnable;
    std::unique_ptr<EEWriteSpiScheduledMessage> m_write;
};

template <typename Decipher, typename Check>
void AiEepromImage::updateEepromImage125mS(bool typeRight, Decipher decipher, Check check) {
    if (m_state == 0) {
        if (typeRight) {
            m_loaded = 0;
            readFrom(m_plan.reads[0]);
            m_read->setEnable(1);
            m_state = 1;
        } else {
            m_read->setEnable(0);
        }
    } else if (m_state <= m_plan.count) {
        // A read that did not go out since it was set (its slot let pass by a stall of the host)
        // holds the block read before it: it goes out again.
        if (!takeBlock(m_plan.reads[m_state - 1])) return;
        if (m_state == m_plan.decipherAfter) decipher();
        if (m_state < m_plan.count) {
            readFrom(m_plan.reads[m_state]);
            ++m_state;
        } else {
            check();
            m_loaded = 1;
            m_read->setEnable(0);
            m_state = m_plan.idle;
        }
    } else if (m_state == m_plan.written) {
        m_state = m_plan.written + 1;
    } else if (m_state == m_plan.written + 1) {
        m_state = m_plan.idle;
    }
}

// The work fields of one calibrated unit and its copy of the calibration area.
struct AiCalWork {
    u32 state = 0;
    u8 samples = 0;
    std::array<u32, 2> word{};
    i32 lastDiff = 0;
    u32 pointIndex = 0;
    std::array<f32, 2> actual{};
    u8 range = 0;
    u32 calType = 0;
    u32 request = 0;
    f32 actualValue = 0.0f;
};

// What the shared calibration asks of a driver.
class AiCalibrationOwner {
public:
    static constexpr u32 kRangeRefused = 0xFFFFFFFF;

    // The driver's calibration range for the range a request names, or kRangeRefused.
    virtual u32 calRangeOf(u32 unit, u32 requested) const = 0;
    // Request 3 taken: the unit's operating range for the calibration.
    virtual void calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) = 0;
    // The unit's conversions have settled after a range change.
    virtual bool calSettled(u32 unit) const = 0;
    virtual u32 calLiveStatus(u32 unit) const = 0;
    // New words and constants from the two sums and actual values; false refuses them.
    virtual bool calCompute(u32 unit) = 0;
    // Back to the constants last read.
    virtual void calAbandon(u32 unit) = 0;
    // The EEPROM entry the words of a range go to: active (low word; high word at +4) and defaults.
    virtual u32 calActiveAddress(u32 unit, u32 range) const = 0;
    virtual u32 calDefaultsAddress(u32 unit, u32 range) const = 0;
    // The range the computed words are stored as.
    virtual u32 calStoreRange(u32 range) const { return range; }
    // Entries a restore of the defaults walks.
    virtual u32 calEntries() const = 0;
    // An entry was written; userCalibrated: it now differs from its defaults.
    virtual void calStored(u32 unit, u32 range, bool userCalibrated) = 0;
    // A restore has rewritten every entry: the constants and flags are read from the image anew.
    virtual void calRestored() = 0;
    virtual AiEepromImage& calImage() = 0;
    virtual AiCalWork& calWork(u32 unit) = 0;

protected:
    ~AiCalibrationOwner() = default;
};

// The request handshake of the buffer exchange (preemption locked, module active, a request
// present): the shared record shows the calibration and the request moves on.
void aiCalibrationHandshake(AiCalibrationOwner& owner, u32 unit, QioAICalDataRecord* cal,
                            QioAIMeasuredValueRecord* shared, QioAIMeasuredValue& record);
// One 125 ms step of a unit's calibration state machine.
void aiCalibrationStep(AiCalibrationOwner& owner, u32 unit, QioAICalDataRecord* cal);
// From its new constants until both words are stored the unit's constants are not yet those the
// module's EEPROM holds.
bool aiCalibrationStoring(const AiCalWork& work);
