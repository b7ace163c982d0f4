// The analogue output driver's calibration: reading and checking the EEPROM records, the request
// handshake with the calibration area, and the two-point user calibration that stores new trims.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "io_spi/ao2_module.h"
#include "io_spi/io_functions.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace {

// The seed goes into the 16-bit sum of a record, so a record of three zero words fails its check:
// the sum comes to 0x1234, not 0.
constexpr u16 kCheckSeed = 0x1234;
constexpr u8 kEepromCountdown = 10;
// First index is the range (0 voltage, 1 current), second the low or high reference. The voltage
// row spans 22550 counts over 8000 units, about 2.8 counts per unit.
constexpr u16 kDefaultCounts[2][2] = {{21253, 43803}, {18425, 40070}};

// A trim word written in one pass moves WRITTEN to SETTLING in the next and SETTLING to IDLE in
// the one after, so two words lie two passes apart.
enum AoEepromState : u32 { EE_START = 0, EE_READING = 1, EE_IDLE = 2, EE_WRITTEN = 3, EE_SETTLING = 4 };

// The numbers carry meaning: the three write states are consecutive because calibrationStep
// subtracts CAL_WRITE_LOW to get the word to write, and they lie above CAL_FINISHED so that its
// abort test passes them over.
enum AoCalState : u32 {
    CAL_IDLE = 0,
    CAL_STARTED = 1,
    CAL_DRIVING = 2,
    CAL_MEASURED = 3,
    CAL_ACKNOWLEDGED = 4,
    CAL_COMPUTED = 5,
    CAL_STORED = 6,
    CAL_RESTORING = 7,
    CAL_FINISHED = 8,
    CAL_WRITE_LOW = 9,
    CAL_WRITE_HIGH = 10,
    CAL_WRITE_CHECK = 11,
};

constexpr u32 kRequestPointReady = 4;
constexpr u32 kRequestRestoring = 9;

}  // namespace

// Returns 0 when the stored check word matched, and in either case rewrites that word from a and
// b. The first call on a record therefore tests it and a later one seals changed values; the
// result of the first must be used, as the record matches afterwards. For 21253 and 43803 the sum
// 69716 wraps to 4180.
u16 QioQ5100AO2Module::eeCheckCal(AOC_CAL_DATA_T* record) {
    const u16 want = static_cast<u16>(record->a.get() + record->b.get() + kCheckSeed);
    const u16 difference = static_cast<u16>(want - record->check.get());
    record->check = want;
    return difference;
}

// Returns 1 when both factory records matched, which ends the reading of this channel. A bad trim
// record does not count against it: its trims become zero and the counts then come from the
// factory record alone.
u8 QioQ5100AO2Module::decipherCalibration(int channel) {
    Channel& c = m_ch[channel & 1];
    u8 bothValid = 1;
    for (u32 k = 0; k < kCalRanges; ++k) {
        c.userPresent[k] = 0;
        AOC_CAL_DATA_T& f = c.cal[k];
        if (eeCheckCal(&f) != 0) {
            f.a = kDefaultCounts[k][0];
            f.b = kDefaultCounts[k][1];
            eeCheckCal(&f);
            c.factoryValid[k] = 0;
            bothValid = 0;
        } else {
            c.factoryValid[k] = 1;
        }
        AOC_CAL_DATA_T& t = c.cal[2 + k];
        if (eeCheckCal(&t) != 0) {
            t.a = 0;
            t.b = 0;
            eeCheckCal(&t);
        } else if (t.a.get() != 0 || t.b.get() != 0) {
            c.userPresent[k] = 1;
        }
    }
    return bothValid;
}

bool QioQ5100AO2Module::takeBlock(int channel) {
    Channel& c = m_ch[channel & 1];
    EEReadSpiScheduledMessage& read = *m_eeRead[channel & 1];
    // Held over both the test and the copy, so that the image copied is the one the exchange count
    // stands for.
    qio::IntLockGuard lock;
    if (read.takeExchanges() == 0) return false;
    std::memcpy(c.cal.data(), read.getDataPtr(), sizeof(CalImage));
    return true;
}

void QioQ5100AO2Module::updateEepromData125mS() {
    switch (m_eepromState) {
        case EE_START:
            for (Channel& c : m_ch) {
                c.factoryValid.fill(0);
                c.userPresent.fill(0);
            }
            if (!slotIsAo2()) {
                for (auto& read : m_eeRead) read->setEnable(0);
                break;
            }
            for (int ch = 0; ch < kChannels; ++ch) {
                m_ch[ch].readDone = 0;
                m_eeRead[ch]->takeExchanges();  // what it read before (another module, maybe) counts no more
                m_eeRead[ch]->setEnable(1);
            }
            m_eepromCountdown = kEepromCountdown;
            m_eepromState = EE_READING;
            break;
        case EE_READING: {
            bool allDone = true;
            bool anyRead = false;
            for (int ch = 0; ch < kChannels; ++ch) {
                Channel& c = m_ch[ch];
                // A read the host let pass holds what it read before: it goes out again.
                if (c.readDone == 0 && takeBlock(ch)) {
                    anyRead = true;
                    // Stays 0 while a factory record fails its check, so the block is read again;
                    // when the attempts run out, the default counts filled in remain.
                    c.readDone = decipherCalibration(ch);
                }
                if (c.readDone == 0) allDone = false;
            }
            // The attempts that count are those that went out.
            if (anyRead) --m_eepromCountdown;
            for (int ch = 0; ch < kChannels; ++ch) {
                Channel& c = m_ch[ch];
                m_eeRead[ch]->setEnable(m_eepromCountdown != 0 && c.readDone == 0 ? 1 : 0);
                c.backup = c.cal;
            }
            if (allDone || m_eepromCountdown == 0) m_eepromState = EE_IDLE;
            break;
        }
        case EE_IDLE:
            for (auto& read : m_eeRead) read->setEnable(0);
            break;
        case EE_WRITTEN: m_eepromState = EE_SETTLING; break;
        case EE_SETTLING: m_eepromState = EE_IDLE; break;
        default: break;
    }
}

// Runs under the caller's preemption lock while the shared request is nonzero. It copies the
// request and values into the channel and answers through the same request word; calibrationStep
// later works on the copies.
void QioQ5100AO2Module::calibrationHandshake(int ch) {
    Channel& c = m_ch[ch];
    QioAOCalDataRecord* cal = qioQ5100AOCalData(getSlot(), static_cast<u32>(ch));
    if (cal == nullptr) return;
    if (cal->request.load() != kRequestRestoring) {
        c.calRange = static_cast<u8>(cal->range.load());
        c.request = cal->request.load();
    }
    c.calTypeWord = cal->calType.load();
    c.outputValue = cal->outputValue.load();
    c.measuredValue = cal->measuredCurrent.load();
    if (c.request == QIO_AO_CAL_START || c.request == QIO_AO_CAL_RESTORE_DEFAULTS) {
        c.status = AO_STATUS_CALIBRATING;
        if (c.request == QIO_AO_CAL_RESTORE_DEFAULTS) {
            c.calState = CAL_RESTORING;
            c.request = kRequestRestoring;
            cal->request.store(kRequestRestoring);
            c.calRange = 0;
        } else {
            c.calState = CAL_STARTED;
        }
    } else if (c.request == QIO_AO_CAL_RANGE_SET && c.calState == CAL_STARTED) {
        if (c.calRange >= kCalRanges) {
            // No such range: the request ends as an abort before any table is looked at.
            std::printf("AO2 slot %d point %d: calibration range %u refused\n", getSlot(), ch, c.calRange);
            // calibrationStep sees the abort, puts the backup back and ends in CAL_FINISHED, after
            // which this handshake clears the shared request.
            c.request = QIO_AO_CAL_ABORT;
            return;
        }
        c.type = m_calOutputType[c.calRange];
        c.pointIndex = 0;
        c.setpoint[0] = m_calibrationRefLow[c.calRange];
        c.demand = c.setpoint[0];
        c.calState = CAL_DRIVING;
        cal->request.store(kRequestPointReady);
        // The trims are zeroed for the measurement, so both points are driven from the factory
        // counts alone. computeTrims relies on that when it works back from setpoints to counts;
        // the old trims survive in the backup.
        AOC_CAL_DATA_T& t = c.cal[2 + c.calRange];
        t.a = 0;
        t.b = 0;
        eeCheckCal(&t);
    } else if (c.calState == CAL_ACKNOWLEDGED) {
        // The measured-set request of the first point is still standing here. Unless both copies
        // are replaced before CAL_DRIVING returns, calibrationStep would take that same reading
        // for the second point.
        c.request = kRequestPointReady;
        cal->request.store(kRequestPointReady);
        c.calState = CAL_DRIVING;
    } else if (c.calState == CAL_FINISHED) {
        c.request = 0;
        cal->request.store(0);
        c.calState = CAL_IDLE;
    }
}

void QioQ5100AO2Module::updateCalibrationState() {
    for (int ch = 0; ch < kChannels; ++ch) calibrationStep(ch);
}

void QioQ5100AO2Module::disableEepromWrites() {
    m_eeWriteEnable->setEnable(0);
    m_eeWrite->setEnable(0);
}

void QioQ5100AO2Module::abortCalibration(int ch) {
    Channel& c = m_ch[ch];
    c.calState = CAL_FINISHED;
    c.cal = c.backup;
}

// One 2-byte word of the range's trim record: 0 low trim, 1 high trim, 2 check word.
void QioQ5100AO2Module::writeTrimWord(int ch, u32 range, u32 word) {
    const AOC_CAL_DATA_T& t = m_ch[ch].cal[2 + range];
    const be16& field = word == 0 ? t.a : word == 1 ? t.b : t.check;
    std::memcpy(m_writeData.data(), field.bytes(), 2);
    // A trim record is three words of 2 bytes, hence 6 per range: for channel 1, range 1, the
    // check word lies at kTrimAddress + kBlockStride + 6 + 4.
    const u32 address = kTrimAddress + kBlockStride * static_cast<u32>(ch) + 6 * range + 2 * word;
    m_eeWrite->update(static_cast<u8>(address), 2, m_writeData.data());
    m_eeWriteEnable->setWriteEnable(true);
    m_eeWriteEnable->setEnable(1);
    m_eeWrite->setEnable(1);
    m_eepromState = EE_WRITTEN;
}

// Fits a line through the two measured points and finds the counts at which the output would
// really reach both references; the trims are their distances from the factory counts. With the
// default voltage record and readings of 1010 and 9010 at setpoints 1000 and 9000, the output is
// 10 too high, about 28 counts at 0.355 per count, so both trims come out near -29.
bool QioQ5100AO2Module::computeTrims(int ch, u32 r) {
    Channel& c = m_ch[ch];
    const AOC_CAL_DATA_T& f = c.cal[r];
    const u16 a = f.a.get(), b = f.b.get();
    const f32 L = m_calibrationRefLow[r], H = m_calibrationRefHigh[r];
    const f32 m0 = c.measured[0], m1 = c.measured[1];
    const char* why = nullptr;
    i32 lowTrim = 0, highTrim = 0;
    if (!std::isfinite(m0) || !std::isfinite(m1) || m0 == m1) {
        why = "measured values not usable";
    } else {
        f32 g1 = 1.0f;
        const u16 span = static_cast<u16>(b - a);
        if (span != 0) g1 = (H - L) / static_cast<f32>(span);
        const f32 o1 = H - g1 * static_cast<f32>(b);
        // The counts that were sent for the two setpoints, recovered from the factory line. The
        // setpoints may differ from the references, since an output-set request changes them.
        const f32 n1f = (c.setpoint[1] - o1) / g1, n0f = (c.setpoint[0] - o1) / g1;
        const i32 n1 = std::isfinite(n1f) && std::fabs(n1f) < 2.0e9f ? static_cast<i32>(n1f) : 0;
        const i32 n0 = std::isfinite(n0f) && std::fabs(n0f) < 2.0e9f ? static_cast<i32>(n0f) : 0;
        const u16 driven = static_cast<u16>(n1 - n0);
        if (driven == 0) {
            why = "driven counts equal";
        } else {
            const f32 g2 = (m1 - m0) / static_cast<f32>(driven);
            const f32 o2 = m1 - g2 * static_cast<f32>(static_cast<u16>(n1));
            const f32 countHigh = (H - o2) / g2, countLow = (L - o2) / g2;
            const bool finite = std::isfinite(countHigh) && std::isfinite(countLow) && std::fabs(countHigh) < 1.0e6f &&
                                std::fabs(countLow) < 1.0e6f;
            highTrim = finite ? static_cast<i32>(countHigh) - b : 0;
            lowTrim = finite ? static_cast<i32>(countLow) - a : 0;
            // Trims must fit a signed 16-bit word, which is how getCounts reads them, and the
            // corrected pair must rise from low to high, or the scale there would be flat or
            // reversed.
            const i32 lowCount = a + lowTrim, highCount = b + highTrim;
            if (!finite || lowTrim < -32768 || lowTrim > 32767 || highTrim < -32768 || highTrim > 32767) {
                why = "trims out of range";
            } else if (lowCount < 0 || highCount > 65535 || lowCount >= highCount) {
                why = "trimmed counts out of order";
            }
        }
    }
    if (why != nullptr) {
        std::printf("AO2 slot %d point %d: calibration refused (%s), nothing stored\n", getSlot(), ch, why);
        return false;
    }
    AOC_CAL_DATA_T& t = c.cal[2 + r];
    // A negative trim is kept as its 16-bit pattern: -29 becomes 65507, which getCounts turns back
    // through i16.
    t.a = static_cast<u16>(lowTrim);
    t.b = static_cast<u16>(highTrim);
    eeCheckCal(&t);
    return true;
}

void QioQ5100AO2Module::calibrationStep(int ch) {
    Channel& c = m_ch[ch];
    QioAOCalDataRecord* cal = qioQ5100AOCalData(getSlot(), static_cast<u32>(ch));
    const u32 r = c.calRange & 1;
    if (c.calState == CAL_IDLE) {
        // Only a start or a restore begins a calibration: any other request left here would keep the
        // point from taking its configuration for ever.
        if (c.request != 0 && c.request != QIO_AO_CAL_START && c.request != QIO_AO_CAL_RESTORE_DEFAULTS) {
            c.request = 0;
            if (cal != nullptr) {
                PreemptionLock lock;
                cal->request.store(0);
            }
        }
        return;
    }
    // An abort waits while trim words are being written, so that it does not leave a record with
    // old and new words mixed. A measured value also ends the calibration when the last status
    // pass did not set mayProceed to 5, that is when the point was neither good nor merely
    // uncalibrated.
    if (c.calState <= CAL_FINISHED &&
        (c.request == QIO_AO_CAL_ABORT ||
         (c.request == QIO_AO_CAL_MEASURED_SET && c.calState == CAL_DRIVING && c.mayProceed != 5))) {
        abortCalibration(ch);
    }
    switch (c.calState) {
        case CAL_STARTED: break;
        case CAL_DRIVING:
            if (c.request == QIO_AO_CAL_OUTPUT_SET) {
                c.setpoint[c.pointIndex & 1] = c.outputValue;
                c.demand = c.outputValue;
            } else if (c.request == QIO_AO_CAL_MEASURED_SET) {
                c.measured[c.pointIndex & 1] = c.measuredValue;
                c.calState = CAL_MEASURED;
            }
            break;
        case CAL_MEASURED:
            if (c.pointIndex == 0) {
                c.pointIndex = 1;
                c.setpoint[1] = m_calibrationRefHigh[r];
                c.demand = c.setpoint[1];
                c.calState = CAL_ACKNOWLEDGED;
            } else if (computeTrims(ch, r)) {
                c.calState = CAL_COMPUTED;
            } else {
                abortCalibration(ch);
            }
            break;
        case CAL_ACKNOWLEDGED: break;
        case CAL_COMPUTED:
            // The new trims are already in use here, so an output-set request drives the corrected
            // output; they go to the EEPROM after a complete request.
            if (c.request == QIO_AO_CAL_OUTPUT_SET) c.demand = c.outputValue;
            if (c.request == QIO_AO_CAL_COMPLETE) c.calState = CAL_WRITE_LOW;
            break;
        case CAL_STORED:
            disableEepromWrites();
            if (m_eepromState == EE_IDLE) c.calState = CAL_FINISHED;
            break;
        case CAL_RESTORING:
            if (m_eepromState == EE_IDLE) {
                AOC_CAL_DATA_T& t = c.cal[2 + r];
                t.a = 0;
                t.b = 0;
                eeCheckCal(&t);
                c.calState = CAL_WRITE_LOW;
            }
            break;
        case CAL_FINISHED: disableEepromWrites(); break;
        case CAL_WRITE_LOW:
        case CAL_WRITE_HIGH:
        case CAL_WRITE_CHECK:
            disableEepromWrites();
            if (m_eepromState != EE_IDLE) break;
            writeTrimWord(ch, r, c.calState - CAL_WRITE_LOW);
            if (c.calState != CAL_WRITE_CHECK) {
                ++c.calState;
                break;
            }
            c.userPresent[r] = c.cal[2 + r].a.get() != 0 || c.cal[2 + r].b.get() != 0 ? 1 : 0;
            // What the EEPROM now holds is what an abort from here goes back to.
            c.backup = c.cal;
            // A restore covers both ranges: after range 0 it goes round again for range 1, then
            // ends like a calibration.
            if (c.request == kRequestRestoring && r == 0) {
                c.calRange = 1;
                c.calState = CAL_RESTORING;
            } else {
                c.calState = CAL_STORED;
            }
            break;
        default: c.request = QIO_AO_CAL_ABORT; break;
    }
}
