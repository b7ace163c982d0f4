// The two-channel analogue input driver's conversion: operating ranges from the configuration,
// filter counts to millivolts, milliamps, ohms, percent and the cold-junction temperature, and the
// value filters.
#include "io_spi/ai2_module.h"

namespace {

constexpr i32 kSaturationMid = 506656;  // a saturated count below this is under range
// Current is measured as the voltage across this resistance: 100 mV stands for 20 mA.
constexpr f32 kShuntOhm = 5.0f;
// Window, in ohms, within which a computed lead resistance is believed; outside it resistance()
// tries its next candidate.
constexpr f32 kLeadLow = -10.0f, kLeadHigh = 100.0f;

// Ranges 7 to 9 count here although their multiplexer sequence never visits input 3; a channel 1
// in them is given the junction measured by channel 0.
bool hasColdJunction(u32 range) { return range == 0 || (range >= 4 && range <= 9) || range == 27; }
bool isThreeWire(u32 range) { return (range >= 12 && range <= 14) || (range >= 18 && range <= 20); }
bool isFourWire(u32 range) { return (range >= 15 && range <= 17) || (range >= 21 && range <= 23); }

// Break response 2, then 0 (or any other), then 1 picks the first, second or third range.
u32 byBreak(u32 first, u32 breakResponse) {
    if (breakResponse == QIO_AI_BREAK_LOW) return first;
    if (breakResponse == QIO_AI_BREAK_HIGH) return first + 2;
    return first + 1;
}

}  // namespace

// Picks the narrowest operating range that holds the configured limits, so the order of the tests
// matters. Besides returning the range it may set the channel's breakThreshold.
u32 QioQ5100AI2Module::getOperatingRange(u32 channel) {
    Channel& c = m_ch[channel & 1];
    if (!breakResponseSupported(channel, QIO_MODULE_AI2)) return kRangeNotSupported;
    auto threshold = [&c] {
        // A tenth of the span below the low limit: 4 to 20 mA gives 4 - 1.6 = 2.4. For 0 to 20 mA
        // the result is -2, which is not stored.
        const f32 t = c.low - 0.1f * (c.high - c.low);
        if (t > 0.0f) c.breakThreshold = t;
    };
    // Channel 0 measures the junction for both channels, so a request from either one decides
    // channel 0's range. That is why reconfigured() works out channel 0's range again when channel
    // 1 changes.
    const bool anyCj = m_ch[0].coldJunction != 0 || m_ch[1].coldJunction != 0;
    switch (c.inputType) {
        case QIO_AI_OFF: return 0;
        case QIO_AI_MILLIVOLTS:
            if (c.low >= -150.0f && c.high <= 150.0f) return byBreak(channel == 0 && anyCj ? 4 : 7, c.breakResponse);
            // Only channel 1 has this range; on channel 0 the same limits fall through to the wide
            // range below.
            if (channel == 1 && c.low >= 0.0f && c.high <= 1800.0f) return 3;
            if (c.low >= -10300.0f && c.high <= 10300.0f) {
                threshold();
                return 1;
            }
            return kRangeNotSupported;
        case QIO_AI_MILLIAMPS:
            // The limits are compared as millivolts across the shunt, so up to 30 mA either way
            // fits the 150 mV range.
            if (5.0f * c.low >= -150.0f && 5.0f * c.high <= 150.0f) {
                threshold();
                return 2;
            }
            return kRangeNotSupported;
        case QIO_AI_OHMS_2WIRE:
        case QIO_AI_OHMS_3WIRE:
        case QIO_AI_OHMS_4WIRE: {
            if (c.low < 0.0f) return kRangeNotSupported;
            // Up to 420 ohm uses the narrow ranges and up to 7000 ohm the wide ones. A three-wire
            // input to 400 ohm with a low break response gets 12, and one to 5000 ohm gets 18.
            const bool narrow = c.high <= 420.0f;
            if (!narrow && c.high > 7000.0f) return kRangeNotSupported;
            if (c.inputType == QIO_AI_OHMS_2WIRE) return narrow ? 10 : 11;
            if (c.inputType == QIO_AI_OHMS_3WIRE) return byBreak(narrow ? 12 : 18, c.breakResponse);
            return byBreak(narrow ? 15 : 21, c.breakResponse);
        }
        case QIO_AI_POTENTIOMETER: return byBreak(24, c.breakResponse);
        default: return kRangeNotSupported;
    }
}

void QioQ5100AI2Module::secondaryFilter(f32 x, f32& state, f32 filterCycles, i8& counter) {
    ai_cal::secondaryFilter(x, state, filterCycles, counter);
}

QioQ5100AI2Module::Conversion QioQ5100AI2Module::coldJunction() {
    Conversion cj;
    const Channel& c = m_ch[0];
    // Bit 0x10 marks a saturated input. clearCounts fills the status bytes with 0xBF, which has
    // this bit set, so an input not yet read is treated as saturated too.
    const auto sat = [&c](int k) { return (c.statusByte[static_cast<std::size_t>(k)] & 0x10) != 0; };
    // Input 1 is the reference of the difference below, so it is judged before input 3.
    if (sat(1)) {
        cj.secondStatus = QIO_AI2_SATURATED_OR_FAULTED;
    } else if (sat(3)) {
        cj.secondStatus = QIO_AI2_MEASUREMENT_FAILED;
    } else if (c.valid[3] == 0) {
        cj.secondStatus = QIO_AI2_NOT_CALIBRATED;
    } else {
        // Index 3 has two meanings here: in count it is the multiplexer input, in a, b and valid
        // the calibration range for low resistances.
        const i32 n = static_cast<i32>(c.count[3] - c.count[1]);
        cj.secondStatus =
            ai_cal::junctionCelsius(n, c.a[3], c.b[3], cj.secondValue) ? QIO_AI2_GOOD : QIO_AI2_MEASUREMENT_FAILED;
    }
    return cj;
}

// Works out the total resistance from inputs 3 and 1, then the lead resistance from the first
// believable source, and subtracts it. The lead is published as the second value with a status
// telling where it came from.
void QioQ5100AI2Module::resistance(Channel& c, Conversion& out) {
    const auto sat = [&c](int k) { return (c.statusByte[static_cast<std::size_t>(k)] & 0x10) != 0; };
    const auto r = [&c](int k) { return static_cast<i32>(c.count[static_cast<std::size_t>(k)]); };
    const u32 range = c.range;
    std::array<i32, 3> leads{};
    int leadCount = 0;
    f32 offset = 0.0f, scale = 1.0f;
    u32 second = QIO_AI2_GOOD;
    if (isFourWire(range) && !sat(0) && !sat(1) && !sat(2) && !sat(3)) {
        // Candidates in order of preference: both leads summed, then twice either one. Counts 600,
        // 500, 10200 and 10300 on inputs 0 to 3 give 200 for each candidate, and lastDiff becomes
        // 9800 - 200 = 9600.
        leads = {(r(3) - r(2)) + (r(0) - r(1)), 2 * (r(3) - r(2)), 2 * (r(0) - r(1))};
        leadCount = 3;
        c.cal.lastDiff = (r(3) - r(1)) - leads[0];
    } else if (isThreeWire(range) || isFourWire(range)) {
        if (!sat(0) && !sat(1) && !sat(3)) {
            // One measured lead is doubled to stand for both. A four-wire input comes here when
            // input 2 is saturated, and is then marked as estimated.
            leads[0] = 2 * (r(0) - r(1));
            leadCount = 1;
            offset = -0.12f;
            scale = 1.00041f;
            second = isThreeWire(range) ? QIO_AI2_GOOD : QIO_AI2_LEAD_ESTIMATED;
        } else if (isFourWire(range) && sat(0) && !sat(1) && !sat(2) && !sat(3)) {
            // With input 0 saturated, the lead between inputs 3 and 2 is the one still measurable.
            leads[0] = 2 * (r(3) - r(2));
            leadCount = 1;
            offset = 0.12f;
            second = QIO_AI2_LEAD_ESTIMATED;
        }
    }
    f32 lead = c.lead;
    // Two-wire ranges 10 and 11 have no lead measurement, so the configured lead is their normal
    // source and the status stays good.
    if (leadCount == 0 && range != 10 && range != 11) {
        const QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(getSlot(), &c == &m_ch[0] ? 0 : 1);
        const u32 published = shared != nullptr ? shared->secondStatus.load() : QIO_AI2_SATURATED_OR_FAULTED;
        // During the start countdown a lead already published is carried on instead of dropping to
        // the configured one.
        if (m_startupCountdown != 0 && (published == QIO_AI2_GOOD || published == QIO_AI2_LEAD_ESTIMATED)) {
            lead = shared->secondValue.load();
            second = published;
        } else {
            second = QIO_AI2_LEAD_FROM_CONFIG;
        }
    }
    out.secondStatus = second;
    const u32 cr = calibrationRangeOf(range);
    const i32 n = r(3) - r(1);
    if (sat(1)) {
        out.status = QIO_AI_NO_READING;
        return;
    }
    if (sat(3)) {
        // A saturated high side means an open circuit, reported as over range; a saturated low
        // side gives no reading.
        out.status = r(3) < kSaturationMid ? QIO_AI_NO_READING : QIO_AI_OVER_RANGE;
        return;
    }
    if (c.valid[cr] == 0) {
        out.status = c.cal.state != 0 ? QIO_AI_CALIBRATING : QIO_AI_NOT_CALIBRATED;
        out.secondStatus = QIO_AI2_NOT_CALIBRATED;
        return;
    }
    // A count at or below the reference (a short) or at or beyond the open-circuit count is out of
    // range, not a resistance of the wrong sign or a division by zero.
    const f32 d = c.b[cr] - static_cast<f32>(n);
    if (n <= 0) {
        out.status = QIO_AI_UNDER_RANGE;
        return;
    }
    if (d <= 0.0f) {
        out.status = QIO_AI_OVER_RANGE;
        return;
    }
    // Solves the divider for the resistance: with a = 8200, b = 180600 and n = 4300 this gives
    // 35260000 / 176300 = 200 ohm.
    const f32 ohm = static_cast<f32>(n) * c.a[cr] / d;
    out.status = c.cal.state != 0 ? QIO_AI_CALIBRATING : QIO_AI_GOOD;
    if (leadCount > 0) {
        bool found = false;
        for (int k = 0; k < leadCount && !found; ++k) {
            // Reached when the summed leads fell outside the window; from here on the result rests
            // on one lead and is marked as estimated.
            if (k == 1) {
                offset = 0.12f;
                scale = 1.0f;
                second = QIO_AI2_LEAD_ESTIMATED;
            } else if (k == 2) {
                offset = -0.12f;
                scale = 1.00041f;
            }
            // The same current flows through leads and sensor, so resistances stand in the ratio
            // of their counts: 98 ohm for 9800 counts makes 200 lead counts 2 ohm.
            lead = ohm * static_cast<f32>(leads[static_cast<std::size_t>(k)]) / static_cast<f32>(n);
            found = lead >= kLeadLow && lead <= kLeadHigh;
        }
        if (!found) {
            lead = c.lead;
            offset = 0.0f;
            second = QIO_AI2_LEAD_FROM_CONFIG;
        }
        // Assigned again because the search above may have changed the source.
        out.secondStatus = second;
    }
    out.secondValue = lead + offset;
    out.value = (ohm - (lead + offset)) * scale;
}

// Turns the filed counts of one channel into a value and status without touching its published
// record; finishRecord does that. The status starts as the one last recorded, so a settling
// channel keeps it.
QioQ5100AI2Module::Conversion QioQ5100AI2Module::convert(u32 ch, const Conversion& previous,
                                                         const Conversion& junction) {
    Channel& c = m_ch[ch];
    Conversion out;
    out.status = c.record.status;
    // Counts down the cycles after a range change. Meanwhile the value is zero, and channel 1
    // repeats channel 0's second value.
    if (c.repeat > 0) {
        --c.repeat;
        out.value = 0.0f;
        out.secondValue = ch == 0 ? 0.0f : previous.secondValue;
        return out;
    }
    const auto sat = [&c](int k) { return (c.statusByte[static_cast<std::size_t>(k)] & 0x10) != 0; };
    const auto r = [&c](int k) { return static_cast<i32>(c.count[static_cast<std::size_t>(k)]); };
    const u32 range = c.range;
    const u32 cr = calibrationRangeOf(range);
    const i32 d = r(0) - r(1);
    const u32 overUnder = r(0) < kSaturationMid ? QIO_AI_UNDER_RANGE : QIO_AI_OVER_RANGE;
    if (range == 0) {
        out.status = QIO_AI_GOOD;
    } else if (range == kRangeNotSupported) {
        out.status = QIO_AI_CONFIG_NOT_SUPPORTED;
    } else if (range <= 9) {
        if (sat(1)) {
            out.status = range == 3 && sat(0) && r(0) >= kSaturationMid ? QIO_AI_OVER_RANGE : QIO_AI_NO_READING;
        } else if (sat(0)) {
            out.status = overUnder;
        } else {
            // Range 2 is left out, as calibration never selects it: its constants come from
            // operating range 5.
            if (range != 2) c.cal.lastDiff = d;
            if (c.valid[cr] != 0) {
                out.value = static_cast<f32>(d) * c.a[cr];
                if (range == 2) out.value /= kShuntOhm;
                out.status = c.cal.state != 0 ? QIO_AI_CALIBRATING : QIO_AI_GOOD;
            } else {
                out.status = c.cal.state != 0 ? QIO_AI_CALIBRATING : QIO_AI_NOT_CALIBRATED;
            }
        }
        // Tested after the conversion because the threshold is in the channel's own unit. With 2.4
        // mA as threshold, 1 mA becomes a sensor break with value 0.
        if ((range == 1 || range == 2) && out.status == QIO_AI_GOOD && c.breakThreshold != 0.0f &&
            out.value < c.breakThreshold && c.breakResponse != QIO_AI_BREAK_NONE) {
            out.value = 0.0f;
            out.status = QIO_AI_SENSOR_BREAK;
        }
        if (range <= 3) {
            out.secondValue = 0.0f;
            out.secondStatus = QIO_AI2_NOT_APPLICABLE;
        }
    } else if (range >= 24) {
        if (sat(1) || sat(3)) {
            out.status = QIO_AI_NO_READING;
        } else if (sat(0)) {
            out.status = overUnder;
        } else {
            const i32 n = r(3) - r(1);
            if (n == 0) {
                out.status = QIO_AI_NO_READING;
            } else {
                // A ratio of two counts from the same supply needs no calibration constants: 2500
                // of 10000 counts is 25 percent.
                const f32 percent = static_cast<f32>(d) * 100.0f / static_cast<f32>(n);
                out.status = percent > 110.0f ? QIO_AI_OVER_RANGE : percent < -10.0f ? QIO_AI_UNDER_RANGE : QIO_AI_GOOD;
                out.value = out.status == QIO_AI_GOOD ? percent : 0.0f;
            }
        }
        out.secondValue = 0.0f;
        out.secondStatus = QIO_AI2_NOT_APPLICABLE;
    } else {
        resistance(c, out);
    }
    // Comes last so that the junction replaces whatever second value the branches above left.
    if (hasColdJunction(range)) {
        out.secondValue = junction.secondValue;
        out.secondStatus = junction.secondStatus;
    }
    return out;
}

void QioQ5100AI2Module::finishRecord(u32 ch, const Conversion& conv) {
    Channel& c = m_ch[ch];
    const u32 range = c.range % kRanges;
    c.record.status = conv.status;
    if (m_ee.loaded()) c.record.userCalibrated = c.userCalibrated[calibrationRangeOf(range)];
    // Reset before filtering, as the filter call below reads and updates this counter.
    if (conv.status != QIO_AI_GOOD && conv.status != QIO_AI_CALIBRATING) c.valueFilter = 2;
    f32 value = c.record.value;
    secondaryFilter(conv.value, value, c.filterLength, c.valueFilter);
    c.record.value = value;

    u32 second = conv.secondStatus;
    f32 secondValue = conv.secondValue;
    // During the start countdown a second value that is not good yields to the published one. An
    // estimated lead keeps its new value and merely takes over a published good status.
    if (m_startupCountdown != 0 && second != QIO_AI2_GOOD) {
        const QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(getSlot(), ch);
        const u32 published = shared != nullptr ? shared->secondStatus.load() : QIO_AI2_SATURATED_OR_FAULTED;
        if (second == QIO_AI2_LEAD_ESTIMATED) {
            if (published == QIO_AI2_GOOD) second = QIO_AI2_GOOD;
        } else if (shared != nullptr) {
            second = published;
            secondValue = shared->secondValue.load();
        }
    }
    if (conv.status == QIO_AI_INITIALISING) second = QIO_AI2_INITIALISING;
    // Kept apart because the status may next be hidden as not applicable, while the filter must
    // still react to the real one.
    const u32 filterSecond = second;
    // Channel 0 may measure the junction just for channel 1; its own record then shows none.
    if (hasColdJunction(range) && c.coldJunction == 0) {
        c.record.secondStatus = QIO_AI2_NOT_APPLICABLE;
        secondValue = 0.0f;
    } else {
        c.record.secondStatus = second;
    }
    if (filterSecond != QIO_AI2_GOOD && filterSecond != QIO_AI2_LEAD_ESTIMATED) c.secondFilter = 2;
    f32 sv = c.record.secondValue;
    secondaryFilter(secondValue, sv, c.filterLength, c.secondFilter);
    c.record.secondValue = sv;
}

// Gathers the inputs that the range's sequence visits and asks how fresh they are. Range 1 visits
// inputs 0 and 1, so just those two count; an unsupported range needs none.
AiInputAges::Readiness QioQ5100AI2Module::readiness(u32 ch) const {
    const Channel& c = m_ch[ch & 1];
    const u32 range = c.range % m_family.ranges;
    u32 inputs = 0;
    if (range != m_family.unsupportedRange) {
        const DsmTotalConfigDataType* s = m_family.sequences + range * m_family.steps;
        for (u32 step = 0; step < m_family.steps; ++step) inputs |= AiInputAges::bit(s[step].mux % kInputs);
    }
    AiInputAges::Readiness r = c.ages.of(inputs);
    // Channel 1 uses channel 0's junction, so its result is no fresher than inputs 1 and 3 there.
    if (ch == 1 && m_family.sharedJunction && c.coldJunction != 0 && hasColdJunction(m_ch[0].range)) {
        r = aiWorse(r, m_ch[0].ages.of(AiInputAges::bit(1) | AiInputAges::bit(3)));
    }
    return r;
}

void QioQ5100AI2Module::showNoData(u32 ch) {
    Channel& c = m_ch[ch & 1];
    c.record = {0.0f, 0.0f, QIO_AI_NO_DATA, QIO_AI2_INITIALISING, c.record.userCalibrated};
    c.valueFilter = 2;
    c.secondFilter = 2;
}

// Channel 0 goes first because channel 1 uses its junction and, while settling, its second value.
void QioQ5100AI2Module::convertChannels(bool failed) {
    using Readiness = AiInputAges::Readiness;
    Conversion previous;
    previous.secondValue = 0.0f;
    Conversion junction;
    junction.secondStatus = QIO_AI2_NOT_APPLICABLE;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        if (ch == 0) {
            if (hasColdJunction(c.range)) {
                // While channel 0 waits, its junction stays as it was last measured.
                const bool measured =
                    c.repeat == 0 && c.ages.of(AiInputAges::bit(1) | AiInputAges::bit(3)) == Readiness::Ready;
                junction = measured ? coldJunction() : Conversion{0.0f, 0, c.record.secondValue, c.record.secondStatus};
            }
        } else if (!hasColdJunction(m_ch[0].range)) {
            junction = Conversion{0.0f, 0, 0.0f, QIO_AI2_NOT_APPLICABLE};
        }
        // A settling channel must reach convert whatever the age of its inputs, since that is
        // where repeat counts down.
        const Readiness ready = c.repeat > 0 ? Readiness::Ready : readiness(ch);
        if (ready == Readiness::Ready) {
            const Conversion conv = convert(ch, previous, junction);
            finishRecord(ch, conv);
            previous = conv;
            continue;
        }
        // Not converted: what the channel shows stays as it is, up to three seconds.
        if (ready == Readiness::Stale) showNoData(ch);
        previous = Conversion{0.0f, c.record.status, c.record.secondValue, c.record.secondStatus};
    }
    if (m_startupCountdown != 0) --m_startupCountdown;
    // Done after both channels, so the conversion cannot overwrite the fault values.
    if (failed) setFaultValues();
}
