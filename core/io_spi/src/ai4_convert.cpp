// The four-channel analogue input driver's conversion: operating ranges, filing with averaging,
// counts to millivolts and milliamps, the shared cold junction, the value filters and the LEDs.
#include "io_spi/ai4_module.h"

#include "io_spi/io_functions.h"

namespace {

// Takes a pair's chip readings through filing, conversion and display. fileReading puts each
// accepted count into the pair's Averaged store and notes its age; convertPoints then turns the
// averaged counts into point records, and driveChannelLeds shows the result. Input 1 is the
// reference subtracted from the others: input 0 belongs to the pair's first point, input 2 to its
// second, and input 3 of pair 0 to the cold junction. That junction is measured once, with point
// 0, and shared through m_junction by the points that use it.
constexpr i32 kAi4SaturationMid = 506656;  // a saturated count below this is under range
constexpr f32 kAi4ShuntOhm = 5.0f;
constexpr u8 kAi4Saturated = 0x10;
constexpr u8 kCleared = 0xBF;  // a status byte no reading has (bits 0x60 are never 0x20)

bool isMilliamps(u32 range) { return range == 1 || range == 5; }

// Break response 2, then 0 (or any other), then 1 picks the first, second or third range.
u32 ai4ByBreak(u32 first, u32 breakResponse) {
    if (breakResponse == QIO_AI_BREAK_LOW) return first;
    if (breakResponse == QIO_AI_BREAK_HIGH) return first + 2;
    return first + 1;
}

}  // namespace

// With averaging on, the due input publishes its previous count, and the current input publishes
// the mean of its last two. If input 0 read 100 and then 110, filing 110 as due publishes 100, and
// a later call with input 0 as current publishes 105.
void QioQ5100AI4Module::Averaged::file(u32 due, u32 current, u32 count, u8 status, bool averaging, u32 atTick) {
    due %= kInputs;
    current %= kInputs;
    previous[due] = newest[due];
    previousStatus[due] = newestStatus[due];
    previousAt[due] = newestAt[due];
    newest[due] = count;
    newestStatus[due] = status;
    newestAt[due] = atTick;
    if (!averaging) {
        averaged[due] = newest[due];
        averagedStatus[due] = newestStatus[due];
        averagedAt[due] = newestAt[due];
        return;
    }
    // A count cleared since the last start (its status byte never a reading's) is not averaged in:
    // after a standby the junction would read saturated for a cycle.
    if (previousStatus[due] != kCleared) {
        averaged[due] = previous[due];
        averagedStatus[due] = previousStatus[due];
        averagedAt[due] = previousAt[due];
    }
    if (previousStatus[current] == kCleared) return;
    // Counts compare as signed; the mean truncates toward zero.
    const i64 sum = static_cast<i64>(static_cast<i32>(newest[current])) + static_cast<i32>(previous[current]);
    averaged[current] = static_cast<u32>(static_cast<i32>(sum / 2));
    // Combining the status bytes marks the mean as saturated when either of its counts was.
    averagedStatus[current] = static_cast<u8>(newestStatus[current] | previousStatus[current]);
    // The mean is as old as its older count. The signed difference keeps the order right when the
    // tick counter wraps between the two.
    averagedAt[current] =
        static_cast<i32>(newestAt[current] - previousAt[current]) < 0 ? newestAt[current] : previousAt[current];
}

void QioQ5100AI4Module::Averaged::clear() {
    newest.fill(0);
    previous.fill(0);
    averaged.fill(0);
    // This byte includes the saturated bit, so an input cleared and not yet filed converts as
    // saturated rather than as a count of zero.
    newestStatus.fill(kCleared);
    previousStatus.fill(kCleared);
    averagedStatus.fill(kCleared);
}

u32 QioQ5100AI4Module::getOperatingRange(u32 point) {
    Point& c = m_points[point % kPoints];
    if (!breakResponseSupported(point, QIO_MODULE_AI4)) return kRangeNotSupported;
    // Only point 0 carries the junction in its sequence, whichever points use it.
    const bool cj = point == 0 && modCjRequired();
    switch (c.inputType) {
        case QIO_AI_OFF: return 0;
        case QIO_AI_MILLIAMPS: {
            // Milliamps are measured as the voltage over the 5 ohm shunt, so 150 mV allows up to
            // 30 mA either way.
            if (5.0f * c.low < -150.0f || 5.0f * c.high > 150.0f) return kRangeNotSupported;
            // The threshold lies a tenth of the span below the low end: 4 to 20 mA gives 2.4 mA.
            // For 0 to 20 mA it would be -2, so the field is left as it was.
            const f32 t = c.low - 0.1f * (c.high - c.low);
            if (t > 0.0f) c.breakThreshold = t;
            return cj ? 5 : 1;
        }
        case QIO_AI_MILLIVOLTS:
            if (c.low < -150.0f || c.high > 150.0f) return kRangeNotSupported;
            // This gives 2 to 4, or 6 to 8 with the junction, which stays clear of the milliamp
            // ranges 1 and 5.
            return ai4ByBreak(cj ? 6 : 2, c.breakResponse);
        default: return kRangeNotSupported;
    }
}

bool QioQ5100AI4Module::averagingOn(u32 pair) const {
    // The two points share one set of counts, so a count-down on either one suspends averaging for
    // both.
    return m_points[2 * pair].averaging == 0 && m_points[2 * pair + 1].averaging == 0;
}

bool QioQ5100AI4Module::fileReading(bool fast, u32 pair, bool checkToggle) {
    Pair& pr = m_pairs[pair];
    const ChipReading r = takeReading(pr.chain, fast ? 0 : 1, pair);
    // A held reading is not a failure: nothing is filed, and the caller carries on.
    if (r.take == AiChain::Take::Hold) return true;
    // Demanding exactly 0x40 in these bits also keeps a filed status from being mistaken for
    // kCleared, whose bits are 0x20.
    bool ok = (r.status & 0x60) == 0x40 && r.echoed;
    if (checkToggle && !r.toggled) ok = false;
    if (ok && r.take == AiChain::Take::File) {
        pr.counts.file(pr.dueNext, pr.current, r.count, r.status, averagingOn(pair), r.exchangedAt);
        // What the conversions read are the averaged counts: as old as the older count each holds.
        for (const u32 input : {pr.dueNext % kInputs, pr.current % kInputs}) {
            pr.ages.filed(input, pr.counts.averagedAt[input]);
        }
    }
    return ok;
}

AiInputAges::Readiness QioQ5100AI4Module::readiness(u32 p) const {
    const Point& c = m_points[p % kPoints];
    const bool first = p % 2 == 0;
    const u32 inputs =
        c.range == 0 || c.range == kRangeNotSupported ? 0 : AiInputAges::bit(1) | AiInputAges::bit(first ? 0 : 2);
    AiInputAges::Readiness r = m_pairs[(p / 2) % kPairs].ages.of(inputs);
    // The junction inputs belong to pair 0 even for a point in pair 1. The worse answer wins, so
    // an old junction also holds back the point's own value.
    if (c.coldJunction != 0) r = aiWorse(r, m_pairs[0].ages.of(AiInputAges::bit(1) | AiInputAges::bit(3)));
    return r;
}

QioQ5100AI4Module::Junction QioQ5100AI4Module::coldJunction() const {
    const Averaged& a = m_pairs[0].counts;
    const Point& p0 = m_points[0];
    Junction j;
    // The reference is tested first, since the junction's difference means nothing without it. The
    // calibration needed is the resistance range, index 1.
    if ((a.averagedStatus[1] & kAi4Saturated) != 0) {
        j.status = QIO_AI2_SATURATED_OR_FAULTED;
    } else if ((a.averagedStatus[3] & kAi4Saturated) != 0) {
        j.status = QIO_AI2_MEASUREMENT_FAILED;
    } else if (p0.valid[1] == 0) {
        j.status = QIO_AI2_NOT_CALIBRATED;
    } else {
        const i32 n = static_cast<i32>(a.averaged[3] - a.averaged[1]);
        j.status = ai_cal::junctionCelsius(n, p0.a[1], p0.b[1], j.celsius) ? QIO_AI2_GOOD : QIO_AI2_MEASUREMENT_FAILED;
    }
    return j;
}

void QioQ5100AI4Module::convert(u32 p) {
    Point& c = m_points[p];
    const u32 pair = p / 2;
    const bool first = p % 2 == 0;
    const Averaged& a = m_pairs[pair].counts;
    const bool calibrating = m_pairs[pair].cal.state != 0;
    const auto sat = [&a](u32 k) { return (a.averagedStatus[k] & kAi4Saturated) != 0; };
    const auto r = [&a](u32 k) { return static_cast<i32>(a.averaged[k]); };
    f32 value = 0.0f;
    u32 status = c.record.status;
    u32 second = QIO_AI2_NOT_APPLICABLE;
    f32 secondValue = 0.0f;
    // A repeating point takes no new counts and carries its secondary reading on. For point 0 this
    // also leaves the shared junction untouched.
    if (c.repeat > 0) {
        --c.repeat;
        second = c.record.secondStatus;
        secondValue = c.record.secondValue;
    } else {
        // The module's junction stays as last measured while point 0 waits, the driver restarts, or
        // its inputs wait.
        const u32 junctionInputs = AiInputAges::bit(1) | AiInputAges::bit(3);
        if (p == 0 && m_startupCountdown == 0 && m_pairs[0].ages.of(junctionInputs) == AiInputAges::Readiness::Ready) {
            m_junction = coldJunction();
        }
        // A point waiting for its inputs shows what it showed, up to three seconds.
        const AiInputAges::Readiness ready = readiness(p);
        if (ready == AiInputAges::Readiness::Stale) {
            c.record = {0.0f, 0.0f, QIO_AI_NO_DATA, QIO_AI2_INITIALISING, m_pairs[pair].userCalibrated};
            // The return below skips the later steps that set these counters, so they are set
            // here.
            c.valueFilter = 2;
            c.secondFilter = 2;
        }
        if (ready != AiInputAges::Readiness::Ready) return;
        // Only passes with ready inputs count, so waiting does not bring averaging back early.
        if (c.averaging > 0) --c.averaging;
        if (c.range == 0) {
            status = QIO_AI_GOOD;
        } else if (c.range == kRangeNotSupported) {
            status = QIO_AI_CONFIG_NOT_SUPPORTED;
        } else {
            const u32 input = first ? 0 : 2;
            if (sat(1)) {
                status = QIO_AI_NO_READING;
            } else if (sat(input)) {
                // A saturated count still tells its direction: 600000 is over range and 100000 is
                // under.
                status = r(input) >= kAi4SaturationMid ? QIO_AI_OVER_RANGE : QIO_AI_UNDER_RANGE;
            } else {
                const i32 d = r(input) - r(1);
                // Stored before the valid flag is tested, so a pair without usable constants still
                // supplies differences. The first point alone does this, as the pair is calibrated
                // through it.
                if (first) m_pairs[pair].cal.lastDiff = d;
                if (c.valid[0] != 0) {
                    value = static_cast<f32>(d) * c.a[0];
                    // The gain gives millivolts; across 5 ohms, 100 mV becomes 20 mA.
                    if (isMilliamps(c.range)) value /= kAi4ShuntOhm;
                    status = first && calibrating ? QIO_AI_CALIBRATING : QIO_AI_GOOD;
                } else {
                    status = first && calibrating ? QIO_AI_CALIBRATING : QIO_AI_NOT_CALIBRATED;
                }
            }
        }
        if (c.coldJunction != 0) {
            second = m_junction.status;
            // During the start-up count-down the value shown stays, while the status already
            // follows m_junction.
            secondValue = m_startupCountdown != 0 ? c.record.secondValue : m_junction.celsius;
        }
    }
    c.record.userCalibrated = m_pairs[pair].userCalibrated;
    // Only a good reading can become a break, so a point being calibrated keeps its low values.
    if (status == QIO_AI_GOOD && c.breakThreshold != 0.0f && value < c.breakThreshold &&
        c.breakResponse != QIO_AI_BREAK_NONE) {
        value = 0.0f;
        status = QIO_AI_SENSOR_BREAK;
    }
    c.record.status = status;
    if (status != QIO_AI_GOOD && status != QIO_AI_CALIBRATING) c.valueFilter = 2;
    ai_cal::secondaryFilter(value, c.record.value, c.filterLength, c.valueFilter);
    if (status == QIO_AI_INITIALISING) second = QIO_AI2_INITIALISING;
    c.record.secondStatus = second;
    if (second != QIO_AI2_GOOD) c.secondFilter = 2;
    ai_cal::secondaryFilter(secondValue, c.record.secondValue, c.filterLength, c.secondFilter);
}

void QioQ5100AI4Module::convertPoints() {
    // Ascending order matters: point 0 refreshes the junction before the others read it. The
    // count-down drops after the loop, so the whole pass sees one value.
    for (u32 p = 0; p < kPoints; ++p) convert(p);
    if (m_startupCountdown != 0) --m_startupCountdown;
}

void QioQ5100AI4Module::driveChannelLeds() {
    for (u32 pair = 0; pair < kPairs; ++pair) {
        const Point& first = m_points[2 * pair];
        const Point& second = m_points[2 * pair + 1];
        const auto junctionFault = [](const Point& p) {
            return p.inputType == QIO_AI_MILLIVOLTS && p.coldJunction != 0 && p.record.secondStatus != 0;
        };
        // One LED serves two points. The second point's state becomes what is shown when the first
        // is good: a fault gives steady light and outranks the blinking of a junction fault on
        // either point.
        const u32 good = second.record.status != QIO_AI_GOOD             ? LED_STATE_ON
                         : junctionFault(first) || junctionFault(second) ? LED_STATE_BLINK
                                                                         : LED_STATE_OFF;
        setChannelLed(pair, pointLedLit(2 * pair, good));
    }
}
