// The analogue input drivers' shared calibration: words, constants, the EEPROM image and the user
// calibration's handshake and state machine.
#include "io_spi/ai_calibration.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "base/module_wire.h"
#include "board/spi_scheduler.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace ai_cal {

// The check bits are computed over the big-endian bytes of the masked count and put in bits 28 to
// 31, the nibble that intact() compares when the word is read back. Anything above kCountMask is
// dropped, so a caller must check the range first with countInRange().
u32 sealed(u32 count) {
    u8 bytes[4];
    store_be<u32>(bytes, count & kCountMask);
    return (count & kCountMask) | static_cast<u32>(module_wire::calibrationCheckBits(bytes)) << 28;
}

bool intact(const u8* word) { return (word[0] >> 4) == module_wire::calibrationCheckBits(word); }

// Meant for use before a floating-point result becomes an integer count, since C++ leaves an
// out-of-range conversion undefined. NaN and infinity are refused, and so is anything below 1.
bool countInRange(f64 v) { return std::isfinite(v) && v >= 1.0 && v <= static_cast<f64>(kCountMask); }

// One gain through the origin with no offset, taken from the sums of the two points. Counts 1000
// and 3000 for references 1 and 3 give a = kScaleFactor * 4 / 4000. Equal counts return false and
// leave a and b untouched.
bool voltageConstants(f64 l, f64 h, f64 refLow, f64 refHigh, f32& a, f32& b) {
    if (h == l) return false;
    a = static_cast<f32>(kScaleFactor * (refHigh + refLow) / (h + l));
    b = 0.0f;
    return true;
}

// Solves a divider, count = kScaleFactor * b * R / (series + R), for its two unknowns. Counts 500
// and 750 at 100 and 300 ohm give d = 75000, series = 250 * 30000 / 75000 = 100 and b = 1000 /
// kScaleFactor. When d is zero no divider fits both points, and a and b stay as they were.
bool resistanceConstants(f64 l, f64 h, f64 refLow, f64 refHigh, f32& a, f32& b) {
    const f64 d = l * refHigh - h * refLow;
    if (d == 0.0) return false;
    const f64 series = (h - l) * refLow * refHigh / d;
    a = static_cast<f32>(series);
    b = static_cast<f32>(h * (series + refHigh) / (refHigh * kScaleFactor));
    return true;
}

// Converts the filter time to 125 ms cycles, eight a second: 500000 us gives 4. Anything under one
// cycle is raised to 1, at which secondaryFilter() simply takes over each sample and never divides
// by less than one.
f32 filterLength(u32 us) {
    const f32 cycles = static_cast<f32>(us) * 8.0f / 1000000.0f;
    return cycles < 1.0f ? 1.0f : cycles;
}

// These are five separate stores, so another task sees one consistent record only if the caller
// keeps it out meanwhile, as updateBuffers125ms() does with its PreemptionLock.
void publish(QioAIMeasuredValueRecord* shared, const QioAIMeasuredValue& r) {
    shared->value.store(r.value);
    shared->secondValue.store(r.secondValue);
    shared->status.store(r.status);
    shared->secondStatus.store(r.secondStatus);
    shared->userCalibrated.store(r.userCalibrated);
}

QioAIMeasuredValue fetch(const QioAIMeasuredValueRecord* shared) {
    return {shared->value.load(), shared->secondValue.load(), shared->status.load(), shared->secondStatus.load(),
            shared->userCalibrated.load()};
}

// Resistance to degrees Celsius: at 100 ohm the terms are 10.036 + 235.752 - 245.788, which is
// about 0.
f32 junctionQuadratic(f32 ohm) { return (0.001003595f * ohm + 2.357521f) * ohm - 245.788062f; }

// Inverts the divider of resistanceConstants(), here with b directly in counts: R = n * a / (b -
// n). A count of zero or less, or one that reaches b, has no valid resistance, so it returns false
// without touching celsius.
bool junctionCelsius(i32 n, f32 a, f32 b, f32& celsius) {
    const f32 d = b - static_cast<f32>(n);
    if (n <= 0 || d <= 0.0f) return false;
    celsius = junctionQuadratic(static_cast<f32>(n) * a / d - 0.1f);
    return true;
}

// The sign of the counter picks the mode. Below zero samples are ignored while it counts up, above
// zero each sample replaces the state while it counts down, and at zero a first-order filter runs:
// state 10, sample 14 and length 4 give 11.
void secondaryFilter(f32 x, f32& state, f32 filterCycles, i8& counter) {
    if (counter < 0) {
        ++counter;
    } else if (counter > 0) {
        --counter;
        state = x;
    } else {
        state = state + (x - state) / filterCycles;
    }
}

}  // namespace ai_cal

AiEepromImage::AiEepromImage(u8 slot, const Plan& plan) : m_plan(plan) {
    m_read = std::make_unique<EEReadSpiScheduledMessage>(slot, plan.reads[0], 40, SCI_MODE);
    m_writeEnable = std::make_unique<EEWriteEnableSpiScheduledMessage>(slot);
    // The address and length are only a start value: store() sets the real address and data before
    // it enables the message.
    m_write = std::make_unique<EEWriteSpiScheduledMessage>(slot, plan.reads[0], 4, m_writeData.data(), SCI_MODE);
    disableAll();
}

void AiEepromImage::schedule(unsigned slot125) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    s->scheduleMessageAtEnd(slot125 + 1, m_read.get());
    // A serial EEPROM accepts a write only after a write enable command, so this message has to
    // stand ahead of the write.
    s->scheduleMessageAtEnd(slot125 + 1, m_writeEnable.get());
    s->scheduleMessageAtEnd(slot125 + 1, m_write.get());
}

// The scheduler was handed raw pointers, so this has to run before the image and its messages are
// destroyed.
void AiEepromImage::deschedule(unsigned slot125) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return;
    s->descheduleMessage(slot125 + 1, m_read.get());
    s->descheduleMessage(slot125 + 1, m_writeEnable.get());
    s->descheduleMessage(slot125 + 1, m_write.get());
}

void AiEepromImage::readFrom(u32 address) {
    // One step with the slot's sending: a read of the old address, if one goes out now, counts no more.
    qio::IntLockGuard lock;
    m_read->setStart(static_cast<u8>(address));
    m_read->takeExchanges();
}

// Returns false when no read has gone out since the last take, so an old block is never filed as
// new. The image index wraps at 256: a block at 240 fills 240 to 255 and then 0 to 23.
bool AiEepromImage::takeBlock(u32 address) {
    qio::IntLockGuard lock;
    if (m_read->takeExchanges() == 0) return false;
    const u8* data = m_read->getDataPtr();
    for (u32 i = 0; i < 40; ++i) m_image[(address + i) & 0xFF] = data[i];
    return true;
}

// The image is changed together with the queued write, so later comparisons see the new word
// without a fresh read. The four bytes do not wrap as in takeBlock(), so the address may be at
// most 252. Callers wait for idle() first, because the one write message holds a single word.
void AiEepromImage::store(u32 address, u32 word) {
    store_be<u32>(&m_image[address & 0xFF], word);
    std::memcpy(m_writeData.data(), &m_image[address & 0xFF], 4);
    m_write->update(static_cast<u8>(address), 4, m_writeData.data());
    m_writeEnable->setWriteEnable(true);
    m_write->setEnable(1);
    m_state = m_plan.written;
}

void AiEepromImage::disableWrites() {
    m_writeEnable->setEnable(0);
    m_write->setEnable(0);
}

void AiEepromImage::disableAll() {
    disableWrites();
    m_read->setEnable(0);
}

u32 AiEepromImage::wordAt(u32 address) const { return load_be<u32>(at(address)); }

// Eight bytes are both words of an entry, the low one at the address and the high one at address +
// 4, check bits included.
bool AiEepromImage::differs(u32 active, u32 defaults) const { return std::memcmp(at(active), at(defaults), 8) != 0; }

bool AiEepromImage::entryIntact(u32 address) const {
    return ai_cal::intact(at(address)) && ai_cal::intact(at(address + 4));
}

namespace {

// The numeric order is relied on: states below CAL_STORE_LOW_CLEARED can still be aborted and can
// change range, and those from CAL_COMPUTED up, except CAL_END, count as storing. CAL_STORE_LOW
// runs between CAL_STORE_HIGH and CAL_STORE_DONE in spite of its number.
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

}  // namespace

bool aiCalibrationStoring(const AiCalWork& work) { return work.state >= CAL_COMPUTED && work.state != CAL_END; }

// Swaps requests and states between the shared records and the unit's work. It expects the caller
// to hold the lock, and it makes only the transitions the requester must see; aiCalibrationStep()
// makes the others.
void aiCalibrationHandshake(AiCalibrationOwner& owner, u32 unit, QioAICalDataRecord* cal,
                            QioAIMeasuredValueRecord* shared, QioAIMeasuredValue& record) {
    AiCalWork& w = owner.calWork(unit);
    // During a restore the state machine steps w.range through the entries itself, so the shared
    // range must not overwrite it.
    if (cal->request.load() != QIO_AI_CAL_RESTORING) {
        ai_cal::publish(shared, record);
        const u32 range = owner.calRangeOf(unit, cal->range.load());
        w.request = cal->request.load();
        // Once the store has begun the range is the one being written.
        if (w.state < CAL_STORE_LOW_CLEARED && range != AiCalibrationOwner::kRangeRefused) {
            w.range = static_cast<u8>(range);
        } else if (w.state < CAL_STORE_LOW_CLEARED) {
            // No such calibration range on this unit: abandoned, never looked up.
            std::printf("AI unit %u: calibration range %u refused\n", unit, cal->range.load());
            w.request = QIO_AI_CAL_ABORT;
        }
    }
    w.calType = cal->calType.load();
    w.actualValue = cal->actualValue.load();
    shared->status.store(QIO_AI_CALIBRATING);
    shared->secondStatus.store(QIO_AI2_CALIBRATING);
    record = ai_cal::fetch(shared);
    // A start is honoured in any state and for as long as the request stands, which keeps the unit
    // at CAL_STARTED until the next request arrives.
    if (w.request == QIO_AI_CAL_START) {
        w.state = CAL_STARTED;
    } else if (w.request == QIO_AI_CAL_RESTORE_DEFAULTS) {
        w.state = CAL_RESTORE_NEXT;
        w.request = QIO_AI_CAL_RESTORING;
        // The shared request has to change as well: if the restore request stayed, the next
        // exchange would start again at range 0.
        cal->request.store(QIO_AI_CAL_RESTORING);
        w.range = 0;
    } else if (w.request == QIO_AI_CAL_RANGE_SET && w.state == CAL_STARTED) {
        owner.calEnterRange(unit, shared);
        w.state = CAL_RANGE_SET;
        cal->request.store(QIO_AI_CAL_RANGE_ACTIVE);
    } else if (w.state == CAL_SUMMED) {
        cal->request.store(QIO_AI_CAL_MEASURED);
        w.state = CAL_AWAIT_ACTUAL;
    } else if (w.state == CAL_END) {
        w.request = QIO_AI_CAL_IDLE;
        // An idle shared request also lets updateBuffers125ms() take over the point's changed
        // configuration, which it puts off while a calibration runs.
        cal->request.store(QIO_AI_CAL_IDLE);
        w.state = CAL_IDLE;
    }
}

// Called once per unit in each 125 ms update, it normally moves on by one state a call. The way
// for two points is range set, summing, summed, actual value given, then the same again from
// summing for the second point, then computed and stored. A null cal is accepted: only the shared
// request then stays unwritten.
void aiCalibrationStep(AiCalibrationOwner& owner, u32 unit, QioAICalDataRecord* cal) {
    AiCalWork& w = owner.calWork(unit);
    AiEepromImage& image = owner.calImage();
    const u32 r = w.range;
    auto setShared = [cal](u32 request) {
        if (cal == nullptr) return;
        PreemptionLock lock;
        cal->request.store(request);
    };
    auto abandon = [&] {
        w.state = CAL_END;
        owner.calAbandon(unit);
    };
    // Words go low cleared, high, then low: a cut before the last write leaves the range not
    // calibrated, never a pair from two calibrations.
    auto storeStep = [&](u32 address, u32 word, u32 next) {
        image.disableWrites();
        if (!image.idle()) return false;
        image.store(address, word);
        w.state = next;
        return true;
    };
    if (w.state == CAL_IDLE) {
        // Only a start or a restore begins a calibration; any other request left here would hold
        // the point calibrating, its configuration never taken over.
        if (w.request != QIO_AI_CAL_IDLE && w.request != QIO_AI_CAL_START && w.request != QIO_AI_CAL_RESTORE_DEFAULTS) {
            w.request = QIO_AI_CAL_IDLE;
            setShared(QIO_AI_CAL_IDLE);
        }
        return;
    }
    // Once the store has begun an abort is ignored, because stopping after the low word is cleared
    // would leave the range without a calibration.
    if ((w.request == QIO_AI_CAL_ABORT ||
         (w.state == CAL_SUMMING && owner.calLiveStatus(unit) != QIO_AI_CALIBRATING)) &&
        w.state < CAL_STORE_LOW_CLEARED) {
        abandon();
    }
    switch (w.state) {
        case CAL_STARTED: break;
        case CAL_RANGE_SET:
            if (owner.calSettled(unit) && w.request == QIO_AI_CAL_RESTART) {
                w.pointIndex = 0;
                w.samples = 0;
                w.word[0] = 0;
                w.state = CAL_SUMMING;
            }
            break;
        case CAL_SUMMING:
            // The two words serve as running sums here and hold what is stored later. The unsigned
            // addition wraps modulo 2^32, so a negative difference still subtracts correctly.
            w.word[w.pointIndex & 1] += static_cast<u32>(w.lastDiff);
            if (++w.samples >= ai_cal::kSamples) w.state = CAL_SUMMED;
            break;
        case CAL_SUMMED: break;
        case CAL_AWAIT_ACTUAL:
            if (w.request == QIO_AI_CAL_ACTUAL_SET) {
                w.actual[w.pointIndex & 1] = w.actualValue;
                w.state = CAL_ACTUAL_GIVEN;
            }
            break;
        case CAL_ACTUAL_GIVEN:
            if (w.pointIndex == 0) {
                if (w.request == QIO_AI_CAL_RESTART) {
                    w.pointIndex = 1;
                    w.samples = 0;
                    w.word[1] = 0;
                    w.state = CAL_SUMMING;
                }
            } else if (owner.calCompute(unit)) {
                w.state = CAL_COMPUTED;
            } else {
                std::printf("AI unit %u: calibration values refused, nothing stored\n", unit);
                abandon();
            }
            break;
        case CAL_COMPUTED:
            if (w.request == QIO_AI_CAL_COMPLETE) {
                // The range written may differ from the one measured. It is fixed before the state
                // moves on, since the handshake stops changing it from the next state.
                w.range = static_cast<u8>(owner.calStoreRange(r));
                w.state = CAL_STORE_LOW_CLEARED;
            }
            break;
        // While the EEPROM image is busy storeStep() leaves the state alone, so the same word is
        // tried again at the next call.
        case CAL_STORE_LOW_CLEARED: storeStep(owner.calActiveAddress(unit, r), 0, CAL_STORE_HIGH); break;
        case CAL_STORE_HIGH: storeStep(owner.calActiveAddress(unit, r) + 4, w.word[1], CAL_STORE_LOW); break;
        case CAL_STORE_LOW:
            if (!storeStep(owner.calActiveAddress(unit, r), w.word[0], CAL_STORE_DONE)) break;
            // The image already holds both new words, so the comparison with the defaults is valid
            // before the last write has gone out.
            owner.calStored(unit, r, image.differs(owner.calActiveAddress(unit, r), owner.calDefaultsAddress(unit, r)));
            if (w.request == QIO_AI_CAL_RESTORING) {
                // With three entries, ranges 0 and 1 lead on to the next one, and range 2 ends the
                // restore, leaving the state at CAL_STORE_DONE.
                if (r + 1 < owner.calEntries()) {
                    w.range = static_cast<u8>(r + 1);
                    w.state = CAL_RESTORE_NEXT;
                } else {
                    owner.calRestored();
                }
            }
            break;
        case CAL_STORE_DONE:
            image.disableWrites();
            if (image.idle()) w.state = CAL_END;
            break;
        case CAL_RESTORE_NEXT:
            // The defaults come from the image, already sealed, and then pass through the same
            // three writes as a new calibration.
            w.word[0] = image.wordAt(owner.calDefaultsAddress(unit, r));
            w.word[1] = image.wordAt(owner.calDefaultsAddress(unit, r) + 4);
            w.state = CAL_STORE_LOW_CLEARED;
            break;
        case CAL_END: image.disableWrites(); break;
        default: w.request = QIO_AI_CAL_ABORT; break;
    }
}
