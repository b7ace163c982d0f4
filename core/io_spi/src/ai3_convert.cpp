// The three-channel milliamp input driver's conversion: operating ranges, counts to milliamps
// with the break rule, the value filter and the channel LEDs on the latch.
#include "io_spi/ai3_module.h"

#include "io_spi/io_functions.h"

namespace {

constexpr u8 kSaturated = 0x10;
// The latch bits of each point's LED; a set bit is dark.
constexpr u8 kLedBits[] = {0x06, 0x18, 0x60};

}  // namespace

u32 QioQ5100AI3Module::getOperatingRange(u32 point) {
    Point& c = m_points[point % kPoints];
    if (!breakResponseSupported(point, QIO_MODULE_AI3)) return kRangeNotSupported;
    if (c.inputType == QIO_AI_OFF) return 0;
    if (c.inputType != QIO_AI_MILLIAMPS || c.low < -28.0f || c.high > 28.0f) return kRangeNotSupported;
    const f32 t = c.low - 0.1f * (c.high - c.low);
    if (t > 0.0f) c.breakThreshold = t;
    return 1;
}

void QioQ5100AI3Module::convertPoints() {
    for (Point& c : m_points) {
        f32 value = 0.0f;
        u32 status = c.record.status;
        const AiInputAges::Readiness ready = c.repeat > 0 || c.range != 1
                                                 ? AiInputAges::Readiness::Ready
                                                 : c.ages.of(AiInputAges::bit(0) | AiInputAges::bit(1));
        if (ready == AiInputAges::Readiness::Stale) {
            // Readings too old to show: no data until there are new ones.
            c.record = {0.0f, 0.0f, QIO_AI_NO_DATA, QIO_AI2_GOOD, c.userCalibrated};
            c.valueFilter = 2;
            continue;
        }
        // A point waiting for its inputs shows what it showed, up to three seconds.
        if (ready == AiInputAges::Readiness::Waiting) continue;
        if (c.repeat > 0) {
            --c.repeat;
        } else if (c.range == 0) {
            status = QIO_AI_GOOD;
        } else if (c.range != 1) {
            status = QIO_AI_CONFIG_NOT_SUPPORTED;
        } else {
            const bool calibrating = c.cal.state != 0;
            const i32 d = static_cast<i32>(c.count[1] - c.count[0]);
            if ((c.statusByte[0] & kSaturated) != 0 || (c.statusByte[1] & kSaturated) != 0) {
                status = d < 0 ? QIO_AI_UNDER_RANGE : QIO_AI_OVER_RANGE;
            } else {
                c.cal.lastDiff = d;
                if (c.valid == 0) {
                    status = calibrating ? QIO_AI_CALIBRATING : QIO_AI_NOT_CALIBRATED;
                } else {
                    value = (static_cast<f32>(d) - c.b) * c.a;
                    status = calibrating ? QIO_AI_CALIBRATING : QIO_AI_GOOD;
                    if (!calibrating && c.breakThreshold != 0.0f && c.breakResponse != QIO_AI_BREAK_NONE &&
                        value < c.breakThreshold) {
                        value = 0.0f;
                        status = QIO_AI_SENSOR_BREAK;
                    }
                }
            }
        }
        c.record.status = status;
        c.record.userCalibrated = c.userCalibrated;
        if (status != QIO_AI_GOOD && status != QIO_AI_CALIBRATING) c.valueFilter = 2;
        ai_cal::secondaryFilter(value, c.record.value, c.filterLength, c.valueFilter);
    }
}

void QioQ5100AI3Module::driveChannelLeds() {
    for (u32 p = 0; p < kPoints; ++p) {
        if (pointLedLit(p, LED_STATE_OFF)) {
            m_led = static_cast<u8>(m_led & ~kLedBits[p]);
        } else {
            m_led = static_cast<u8>(m_led | kLedBits[p]);
        }
    }
    m_ledLatch->setData(m_led);
}
