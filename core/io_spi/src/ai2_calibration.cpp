// The two-channel analogue input driver's calibration: the EEPROM image and the constants derived
// from it, the request handshake with the calibration area and the user calibration's state
// machine, which stores its two counts in the module's EEPROM.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "base/module_wire.h"
#include "io_spi/ai2_module.h"
#include "io_spi/io_capabilities.h"
#include "tasks/preemption_lock.h"

namespace {

constexpr u32 kCountMask = 0x0FFFFFFF;
constexpr u32 kActiveBase = 16, kDefaultsBase = 72, kChannelStride = 120, kRangeStride = 8;
constexpr u32 kImageIdle = 5, kImageWritten = 6;
constexpr u8 kSamples = 200;
constexpr f64 kDefaultSeriesOhm = 8200.0;

enum CalState : u32 {
    CAL_IDLE = 0,
    CAL_STARTED = 1,
    CAL_RANGE_SET = 2,
    CAL_SUMMING = 3,
    CAL_SUMMED = 4,
    CAL_AWAIT_ACTUAL = 5,
    CAL_ACTUAL_GIVEN = 6,
    CAL_COMPUTED = 7,
    CAL_STORE_LOW_CLEARED = 8,
    CAL_STORE_HIGH = 9,
    CAL_STORE_DONE = 10,
    CAL_RESTORE_NEXT = 11,
    CAL_END = 12,
    CAL_STORE_LOW = 13,
};

u32 activeAddress(u32 ch, u32 r) { return kActiveBase + kChannelStride * ch + kRangeStride * r; }
u32 defaultsAddress(u32 ch, u32 r) { return kDefaultsBase + kChannelStride * ch + kRangeStride * r; }

// A count with its check nibble in bits 31..28.
u32 sealed(u32 count) {
    u8 bytes[4];
    store_be<u32>(bytes, count & kCountMask);
    return (count & kCountMask) | static_cast<u32>(QioQ5100AI2Module::eeCheckBits(bytes)) << 28;
}

bool countInRange(f64 v) { return std::isfinite(v) && v >= 1.0 && v <= static_cast<f64>(kCountMask); }

}  // namespace

u8 QioQ5100AI2Module::eeCheckBits(const u8* b) { return module_wire::calibrationCheckBits(b); }

u32 QioQ5100AI2Module::wordAt(const u8* image) { return load_be<u32>(image); }

void QioQ5100AI2Module::decipherCalibration() {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        for (u32 r = 0; r < kCalRanges; ++r) {
            const u8* low = &m_image[activeAddress(ch, r)];
            const u8* high = low + 4;
            if ((low[0] >> 4) != eeCheckBits(low) || (high[0] >> 4) != eeCheckBits(high)) {
                c.valid[r] = 0;
                continue;
            }
            const f64 l = wordAt(low) & kCountMask, h = wordAt(high) & kCountMask;
            const f64 refLow = m_calibrationRefLow[r], refHigh = m_calibrationRefHigh[r];
            if (m_calType[r] == 0) {
                if (h != l) {
                    c.a[r] = static_cast<f32>(m_calScaleFactor * (refHigh + refLow) / (h + l));
                    c.b[r] = 0.0f;
                    c.valid[r] = 1;
                }
            } else {
                const f64 d = l * refHigh - h * refLow;
                if (d != 0.0) {
                    const f64 a = (h - l) * refLow * refHigh / d;
                    c.a[r] = static_cast<f32>(a);
                    c.b[r] = static_cast<f32>(h * (a + refHigh) / (refHigh * m_calScaleFactor));
                    c.valid[r] = 1;
                }
            }
        }
        c.savedA = c.a;
        c.savedB = c.b;
        c.savedValid = c.valid;
    }
}

void QioQ5100AI2Module::checkUserCalibration() {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        for (u32 r = 0; r < kCalRanges; ++r) {
            const u8* active = &m_image[activeAddress(ch, r)];
            const u8* defaults = &m_image[defaultsAddress(ch, r)];
            m_ch[ch].userCalibrated[r] = std::memcmp(active, defaults, 8) != 0 ? 1 : 0;
            m_ch[ch].defaultsValid[r] =
                (defaults[0] >> 4) == eeCheckBits(defaults) && (defaults[4] >> 4) == eeCheckBits(defaults + 4) ? 1 : 0;
        }
    }
}

void QioQ5100AI2Module::updateEepromImage125mS() {
    auto copyTo = [this](u32 address) { std::memcpy(&m_image[address], m_eeRead->getDataPtr(), 40); };
    switch (m_eepromImageState) {
        case 0:
            if (typeRight()) {
                m_imageLoaded = 0;
                m_eeRead->setStart(16);
                m_eeRead->setEnable(1);
                m_eepromImageState = 1;
            } else {
                m_eeRead->setEnable(0);
            }
            break;
        case 1:
            copyTo(16);
            m_eeRead->setStart(136);
            m_eepromImageState = 2;
            break;
        case 2:
            copyTo(136);
            decipherCalibration();
            m_eeRead->setStart(72);
            m_eepromImageState = 3;
            break;
        case 3:
            copyTo(72);
            m_eeRead->setStart(192);
            m_eepromImageState = 4;
            break;
        case 4:
            copyTo(192);
            checkUserCalibration();
            m_imageLoaded = 1;
            m_eeRead->setEnable(0);
            m_eepromImageState = kImageIdle;
            break;
        case kImageWritten: m_eepromImageState = 7; break;
        case 7: m_eepromImageState = kImageIdle; break;
        default: break;
    }
}

u8 QioQ5100AI2Module::getCalibrated(u8 point, QioAICalType type, u8 range) {
    if (point > 1) return 0;
    u32 r = range;
    if (point == 0 && r >= 2) ++r;  // channel 0 has no 0..1800 mV range
    if (r >= kCalRanges) return 0;
    return static_cast<u8>(type == 0 ? m_ch[point].defaultsValid[r] : m_ch[point].userCalibrated[r]);
}

void QioQ5100AI2Module::calibrationHandshake(u32 ch) {
    Channel& c = m_ch[ch];
    const u8 m = getSlot();
    QioAICalDataRecord* cal = qioQ5100AICalData(m, ch);
    QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(m, ch);
    if (cal == nullptr || shared == nullptr) return;
    if (cal->request.load() != QIO_AI_CAL_RESTORING) {
        shared->value.store(c.record.value);
        shared->secondValue.store(c.record.secondValue);
        shared->status.store(c.record.status);
        shared->secondStatus.store(c.record.secondStatus);
        shared->userCalibrated.store(c.record.userCalibrated);
        u32 range = cal->range.load();
        if (ch == 0 && range >= 2) ++range;
        c.request = cal->request.load();
        if (range < kCalRanges) {
            c.calRange = static_cast<u8>(range);
        } else if (c.calState < CAL_STORE_LOW_CLEARED) {
            // No such calibration range on this channel: abandoned, never looked up.
            std::printf("AI2 slot %d channel %u: calibration range %u refused\n", m, ch, range);
            c.request = QIO_AI_CAL_ABORT;
        }
    }
    c.calTypeWord = cal->calType.load();
    c.actualValue = cal->actualValue.load();
    shared->status.store(QIO_AI_CALIBRATING);
    shared->secondStatus.store(QIO_AI2_CALIBRATING);
    c.record.value = shared->value.load();
    c.record.secondValue = shared->secondValue.load();
    c.record.status = QIO_AI_CALIBRATING;
    c.record.secondStatus = QIO_AI2_CALIBRATING;
    c.record.userCalibrated = shared->userCalibrated.load();
    if (c.request == QIO_AI_CAL_START) {
        c.calState = CAL_STARTED;
    } else if (c.request == QIO_AI_CAL_RESTORE_DEFAULTS) {
        c.calState = CAL_RESTORE_NEXT;
        c.request = QIO_AI_CAL_RESTORING;
        cal->request.store(QIO_AI_CAL_RESTORING);
        c.calRange = 0;
    } else if (c.request == QIO_AI_CAL_RANGE_SET && c.calState == CAL_STARTED) {
        const u32 range = m_calOperatingRange[c.calRange];
        if (range != c.range) {
            c.range = range;
            c.repeat = static_cast<u8>(m_rangeRepeatCycles[range] + 1);
            shared->value.store(0.0f);
            shared->secondValue.store(0.0f);
            m_skipCount = 2;
        }
        c.calState = CAL_RANGE_SET;
        cal->request.store(QIO_AI_CAL_RANGE_ACTIVE);
    } else if (c.calState == CAL_SUMMED) {
        cal->request.store(QIO_AI_CAL_MEASURED);
        c.calState = CAL_AWAIT_ACTUAL;
    } else if (c.calState == CAL_END) {
        c.request = QIO_AI_CAL_IDLE;
        cal->request.store(QIO_AI_CAL_IDLE);
        c.calState = CAL_IDLE;
    }
}

void QioQ5100AI2Module::storeWord(u32 ch, u32 address, u32 word) {
    (void)ch;
    store_be<u32>(&m_image[address], word);
    std::memcpy(m_writeData.data(), &m_image[address], 4);
    m_eeWrite->update(static_cast<u8>(address), 4, m_writeData.data());
    m_eeWriteEnable->setWriteEnable(true);
    m_eeWrite->setEnable(1);
    m_eepromImageState = kImageWritten;
}

// The actual values and sums a calibration may be stored from: anything else would seal a
// count derived from a division by zero or a non-number.
bool QioQ5100AI2Module::computeAcceptable(u32 ch, u32 r) const {
    const Channel& c = m_ch[ch];
    const f64 a0 = c.actual[0], a1 = c.actual[1];
    const f64 l = static_cast<i32>(c.word[0]), h = static_cast<i32>(c.word[1]);
    if (!std::isfinite(a0) || !std::isfinite(a1) || !countInRange(l) || !countInRange(h)) return false;
    // The interface numbers channel 0's ranges without the 0..1800 mV one.
    const u8 apiRange = static_cast<u8>(ch == 0 && r >= 3 ? r - 1 : r);
    const u8 point = static_cast<u8>(ch);
    const f64 low = qioQ5100AICalGetRangeLowLimit(&Q5810IOSystem_16w, QIO_MODULE_AI2, point, c.calTypeWord, apiRange);
    const f64 high = qioQ5100AICalGetRangeHighLimit(&Q5810IOSystem_16w, QIO_MODULE_AI2, point, c.calTypeWord, apiRange);
    if (a0 < low || a0 > high || a1 < low || a1 > high) return false;
    if (m_calType[r] == 0) return a0 + a1 > 0.0;
    return a0 > 0.0 && a1 > 0.0 && a0 != a1;
}

// New counts normalised to the range's nominal points; 0 when they cannot be stored.
u32 QioQ5100AI2Module::compute(u32 ch, u32 r) {
    Channel& c = m_ch[ch];
    if (!computeAcceptable(ch, r)) return 0;
    const f64 a0 = c.actual[0], a1 = c.actual[1];
    const f64 l = static_cast<i32>(c.word[0]), h = static_cast<i32>(c.word[1]);
    const f64 n0 = m_calibrationRefLow[r], n1 = m_calibrationRefHigh[r];
    f64 lp = 0.0, hp = 0.0;
    if (m_calType[r] == 0) {
        const f64 k = (l + h) / (a0 + a1);
        lp = n0 * k;
        hp = n1 * k;
    } else {
        const f64 denominator = l * a1 - h * a0;
        const f64 rs = denominator != 0.0 ? a0 * a1 * (h - l) / denominator : kDefaultSeriesOhm;
        lp = l * n0 * (rs + a0) / (a0 * (rs + n0));
        hp = h * n1 * (rs + a1) / (a1 * (rs + n1));
    }
    if (!countInRange(lp) || !countInRange(hp)) return 0;
    const u32 lw = static_cast<u32>(lp), hw = static_cast<u32>(hp);
    if (lw == hw) return 0;
    const f64 lc = lw, hc = hw;
    if (m_calType[r] == 0) {
        c.a[r] = static_cast<f32>(m_calScaleFactor * (n1 + n0) / (hc + lc));
        c.b[r] = 0.0f;
        c.valid[r] = 1;
    } else {
        const f64 d = lc * n1 - hc * n0;
        if (d == 0.0) return 0;
        const f64 a = (hc - lc) * n0 * n1 / d;
        c.a[r] = static_cast<f32>(a);
        c.b[r] = static_cast<f32>(hc * (a + n1) / (n1 * m_calScaleFactor));
        c.valid[r] = 1;
    }
    c.word[0] = sealed(lw);
    c.word[1] = sealed(hw);
    return 1;
}

void QioQ5100AI2Module::updateCalibrationState() {
    for (u32 ch = 0; ch < kChannels; ++ch) calibrationStep(ch);
}

void QioQ5100AI2Module::calibrationStep(u32 ch) {
    Channel& c = m_ch[ch];
    QioAICalDataRecord* cal = qioQ5100AICalData(getSlot(), ch);
    const u32 r = c.calRange % kCalRanges;
    auto setShared = [cal](u32 request) {
        if (cal == nullptr) return;
        PreemptionLock lock;
        cal->request.store(request);
    };
    auto abandon = [&] {
        c.calState = CAL_END;
        c.a[r] = c.savedA[r];
        c.b[r] = c.savedB[r];
        c.valid[r] = c.savedValid[r];
    };
    if (c.calState == CAL_IDLE) {
        // Only a start or a restore begins a calibration; any other request left here would hold
        // the point calibrating, its configuration never taken over.
        if (c.request != QIO_AI_CAL_IDLE && c.request != QIO_AI_CAL_START && c.request != QIO_AI_CAL_RESTORE_DEFAULTS) {
            c.request = QIO_AI_CAL_IDLE;
            setShared(QIO_AI_CAL_IDLE);
        }
        return;
    }
    if ((c.request == QIO_AI_CAL_ABORT || (c.calState == CAL_SUMMING && c.record.status != QIO_AI_CALIBRATING)) &&
        c.calState < CAL_STORE_LOW_CLEARED) {
        abandon();
    }
    switch (c.calState) {
        case CAL_STARTED: break;
        case CAL_RANGE_SET:
            if (c.repeat == 0 && c.request == QIO_AI_CAL_RESTART) {
                c.pointIndex = 0;
                c.samples = 0;
                c.word[0] = 0;
                c.calState = CAL_SUMMING;
            }
            break;
        case CAL_SUMMING:
            c.word[c.pointIndex & 1] += static_cast<u32>(c.lastDiff);
            if (++c.samples >= kSamples) c.calState = CAL_SUMMED;
            break;
        case CAL_SUMMED: break;
        case CAL_AWAIT_ACTUAL:
            if (c.request == QIO_AI_CAL_ACTUAL_SET) {
                c.actual[c.pointIndex & 1] = c.actualValue;
                c.calState = CAL_ACTUAL_GIVEN;
            }
            break;
        case CAL_ACTUAL_GIVEN:
            if (c.pointIndex == 0) {
                if (c.request == QIO_AI_CAL_RESTART) {
                    c.pointIndex = 1;
                    c.samples = 0;
                    c.word[1] = 0;
                    c.calState = CAL_SUMMING;
                }
            } else if (compute(ch, r) != 0) {
                c.calState = CAL_COMPUTED;
            } else {
                std::printf("AI2 slot %d channel %u: calibration values refused, nothing stored\n", getSlot(), ch);
                abandon();
            }
            break;
        case CAL_COMPUTED:
            if (c.request == QIO_AI_CAL_COMPLETE) c.calState = CAL_STORE_LOW_CLEARED;
            break;
        case CAL_STORE_LOW_CLEARED:
            // The low word goes first as 0: a cut before the last write leaves the range not
            // calibrated, never a pair from two calibrations.
            if (m_eepromImageState == kImageIdle) {
                storeWord(ch, activeAddress(ch, r), 0);
                c.calState = CAL_STORE_HIGH;
            }
            break;
        case CAL_STORE_HIGH:
            disableEeprom();
            if (m_eepromImageState == kImageIdle) {
                storeWord(ch, activeAddress(ch, r) + 4, c.word[1]);
                c.calState = CAL_STORE_LOW;
            }
            break;
        case CAL_STORE_LOW:
            disableEeprom();
            if (m_eepromImageState == kImageIdle) {
                storeWord(ch, activeAddress(ch, r), c.word[0]);
                c.userCalibrated[r] =
                    std::memcmp(&m_image[activeAddress(ch, r)], &m_image[defaultsAddress(ch, r)], 8) != 0;
                c.calState = CAL_STORE_DONE;
                if (c.request == QIO_AI_CAL_RESTORING) {
                    if (r + 1 < kCalRanges) {
                        c.calRange = static_cast<u8>(r + 1);
                        c.calState = CAL_RESTORE_NEXT;
                    } else {
                        decipherCalibration();
                        checkUserCalibration();
                    }
                }
            }
            break;
        case CAL_STORE_DONE:
            disableEeprom();
            if (m_eepromImageState == kImageIdle) c.calState = CAL_END;
            break;
        case CAL_RESTORE_NEXT:
            c.word[0] = wordAt(&m_image[defaultsAddress(ch, r)]);
            c.word[1] = wordAt(&m_image[defaultsAddress(ch, r) + 4]);
            c.calState = CAL_STORE_LOW_CLEARED;
            break;
        case CAL_END: disableEeprom(); break;
        default: c.request = QIO_AI_CAL_ABORT; break;
    }
}
