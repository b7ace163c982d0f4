// The eight-channel module's calibration steps: the driver passes the user's requests on as the
// module's calibration commands; the module measures and works out its constants itself.
#include <cmath>
#include <cstdio>

#include "io_spi/ai8_module.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_capabilities.h"

namespace {

// A calibration runs from CAL_STARTED through CAL_RANGE_SET and CAL_MEASURING to CAL_POINT_SENT,
// then back for a second point or another range. A range outside the table on channel 0 leads
// through CAL_FACTORY_RANGE and the process word states instead. CAL_IDLE must stay 0, because
// update125mS builds the measuring message only while m_calState is 0.
enum Ai8CalState : u32 {
    CAL_IDLE = 0,
    CAL_STARTED = 1,
    CAL_RANGE_SET = 2,
    CAL_MEASURING = 3,
    CAL_POINT_SENT = 4,
    CAL_FACTORY_RANGE = 5,
    CAL_PROCESS_WORD_SENT = 6,
    CAL_ABORT = 8,
    CAL_PROCESS_WORD = 9,
};

// The module's calibration step codes.
constexpr u8 kStepStart = 2;
constexpr u8 kStepRange = 3;
constexpr u8 kStepPoint = 4;
constexpr u8 kStepMeasure = 5;
constexpr u8 kStepConfirm = 6;
constexpr u8 kStepAbort = 7;
constexpr u8 kStepProcessWord = 8;

}  // namespace

// One channel's request is enough here; it moves the whole module on. Only the actual values are
// waited for on each channel, with calibrationRequestReceivedAll.
bool QioQ5100AI8Module::calibrationRequestReceived(u32 request) const {
    for (u32 c = 0; c < m_channels; ++c) {
        if (m_cal[c].request == request) return true;
    }
    return false;
}

bool QioQ5100AI8Module::calibrationRequestReceivedAll(u32 request) const {
    for (u32 c = 0; c < m_channels; ++c) {
        if (m_cal[c].request != request) return false;
    }
    return true;
}

// Channel data must be written before this call, because the checksum set here covers the whole
// message.
void QioQ5100AI8Module::step(u8 n) {
    m_message->setCommand(Ai8ConfigSpiScheduledMessage::kCalibrationStep, n);
    m_message->setConfigChecksum();
}

// Clears the local copy and the shared record together. With only the copy cleared, the next
// updateCalibrationState would read the old request back in.
void QioQ5100AI8Module::clearRequest(u32 c) {
    m_cal[c].request = QIO_AI_CAL_IDLE;
    if (QioAICalDataRecord* cal = qioQ5100AICalData(getSlot(), c)) cal->request.store(QIO_AI_CAL_IDLE);
}

// Puts the abort step into the message and goes idle at once. The abort stands in the message
// until the next update125mS finds the idle state and builds the measuring message over it.
void QioQ5100AI8Module::abortCalibration() {
    for (u32 c = 0; c < m_channels; ++c) m_message->clearAllCommandData(static_cast<u8>(c));
    step(kStepAbort);
    m_calState = CAL_IDLE;
    // Whatever is left of the calibration's requests would hold back every configuration change.
    for (u32 c = 0; c < kChannels; ++c) clearRequest(c);
}

// Reports the first channel whose range lies outside the table; the caller then aborts. Channel 0
// cannot fail here, because calibrationStep has already sent such a range down the factory path.
bool QioQ5100AI8Module::rangesKnown() {
    for (u32 c = 0; c < m_channels; ++c) {
        if (m_cal[c].range >= kAi8CalRanges) {
            std::printf("AI8 slot %u channel %u: calibration range %u unknown, calibration aborted\n", getSlot(), c,
                        m_cal[c].range);
            return false;
        }
    }
    return true;
}

bool QioQ5100AI8Module::pointValuesAcceptable() {
    for (u32 c = 0; c < m_channels; ++c) {
        const f32 v = m_cal[c].actualValue;
        const f32 full = ai8CalRangeTable[m_cal[c].range].high;
        // The finite test is needed because NaN would pass both comparisons. The limits keep the
        // fraction that setCalibrationPoint forms between 0 and 1, so it fits its 24 bits.
        if (!std::isfinite(v) || v < 0.0f || v > full) {
            std::printf("AI8 slot %u channel %u: calibration value %g outside 0..%g, calibration aborted\n", getSlot(),
                        c, static_cast<double>(v), static_cast<double>(full));
            return false;
        }
    }
    return true;
}

// Copies the users' requests from the shared records, drops stale ones or notes an abort, then
// runs one calibration step. A channel without a shared record keeps its earlier copy.
void QioQ5100AI8Module::updateCalibrationState() {
    for (u32 c = 0; c < m_channels; ++c) {
        if (const QioAICalDataRecord* cal = qioQ5100AICalData(getSlot(), c)) {
            m_cal[c] = {static_cast<u8>(cal->range.load()), cal->calType.load(), cal->request.load(),
                        cal->actualValue.load()};
        }
    }
    if (m_calState == CAL_IDLE) {
        // Only a start is taken while idle; anything else is stale.
        for (u32 c = 0; c < m_channels; ++c) {
            if (m_cal[c].request != QIO_AI_CAL_IDLE && m_cal[c].request != QIO_AI_CAL_START) clearRequest(c);
        }
    } else {
        for (u32 c = 0; c < m_channels; ++c) {
            // While measuring, a channel that no longer reports calibrating has left the
            // calibration, and that ends it for the whole module. calibrationStep below then sends
            // the abort in this same call.
            const bool stopped = m_calState == CAL_MEASURING && m_points[c].record.status != QIO_AI_CALIBRATING;
            if (m_cal[c].request == QIO_AI_CAL_ABORT || stopped) {
                m_calState = CAL_ABORT;
                clearRequest(c);
            }
        }
    }
    calibrationStep();
}

void QioQ5100AI8Module::calibrationStep() {
    const u8 range0 = m_cal[0].range;
    switch (m_calState) {
        case CAL_IDLE:
            if (!calibrationRequestReceived(QIO_AI_CAL_START)) break;
            for (u32 c = 0; c < m_channels; ++c) {
                // The module starts as a whole, but the flag is 1 only for the channels that
                // asked.
                m_message->startCalibration(static_cast<u8>(c), static_cast<u8>(m_cal[c].calType),
                                            m_cal[c].request == QIO_AI_CAL_START ? 1 : 0);
            }
            step(kStepStart);
            m_calState = CAL_STARTED;
            break;
        case CAL_STARTED:
            if (!calibrationRequestReceived(QIO_AI_CAL_RANGE_SET)) break;
            // This test must come before rangesKnown, which would abort on the very range that
            // selects the factory path.
            if (range0 >= kAi8CalRanges) {
                m_calState = CAL_FACTORY_RANGE;
            } else if (!rangesKnown()) {
                abortCalibration();
            } else {
                for (u32 c = 0; c < m_channels; ++c) m_message->setCalibrationRange(static_cast<u8>(c), m_cal[c].range);
                m_calPoint = 0;
                step(kStepRange);
                m_calState = CAL_RANGE_SET;
            }
            break;
        case CAL_RANGE_SET:
            if (!calibrationRequestReceived(QIO_AI_CAL_RESTART)) break;
            for (u32 c = 0; c < m_channels; ++c) m_message->clearAllCommandData(static_cast<u8>(c));
            step(kStepMeasure);
            m_calState = CAL_MEASURING;
            break;
        case CAL_MEASURING:
            // One message carries the point values of all channels, so it waits until each has its
            // actual value.
            if (!calibrationRequestReceivedAll(QIO_AI_CAL_ACTUAL_SET)) break;
            if (!pointValuesAcceptable()) {
                abortCalibration();
                break;
            }
            for (u32 c = 0; c < m_channels; ++c) {
                m_message->setCalibrationPoint(static_cast<u8>(c), static_cast<u8>(m_calPoint), m_cal[c].actualValue,
                                               ai8CalRangeTable[m_cal[c].range].high);
            }
            step(kStepPoint);
            m_calState = CAL_POINT_SENT;
            break;
        case CAL_POINT_SENT:
            // A one-point range is finished here. Otherwise point 0 leads back to CAL_RANGE_SET
            // for point 1, which waits for a new restart request, and after point 1 another range
            // can be chosen.
            if (range0 < kAi8CalRanges && ai8CalRangeTable[range0].points == 1) {
                m_calState = CAL_STARTED;
            } else if (m_calPoint == 0) {
                m_calPoint = 1;
                m_calState = CAL_RANGE_SET;
            } else {
                m_calState = CAL_STARTED;
            }
            break;
        case CAL_FACTORY_RANGE:
            if (calibrationRequestReceived(QIO_AI_CAL_WRITE_PROCESS_WORD)) {
                m_calState = CAL_PROCESS_WORD;
            } else if (range0 >= kAi8CalRanges) {
                // The range step is written again on each call until the process word is requested
                // or channel 0's range comes back into the table.
                for (u32 c = 0; c < m_channels; ++c) m_message->setCalibrationRange(static_cast<u8>(c), m_cal[c].range);
                step(kStepRange);
            }
            break;
        case CAL_PROCESS_WORD_SENT:
            if (!calibrationRequestReceived(QIO_AI_CAL_COMPLETE)) break;
            for (u32 c = 0; c < m_channels; ++c) m_message->clearAllCommandData(static_cast<u8>(c));
            step(kStepConfirm);
            m_calState = CAL_IDLE;
            for (u32 c = 0; c < kChannels; ++c) clearRequest(c);
            break;
        case CAL_ABORT: abortCalibration(); break;
        case CAL_PROCESS_WORD: {
            const QioAICalDataRecord* first = qioQ5100AICalData(getSlot(), 0);
            const u16 word = first != nullptr ? static_cast<u16>(first->processWord.load()) : 0;
            // The word travels in channel 0's first two data bytes, high byte first: 0x1234 goes
            // out as 0x12, 0x34. Without a shared record it is 0.
            m_message->startCalibration(0, static_cast<u8>(word >> 8), static_cast<u8>(word));
            step(kStepProcessWord);
            m_calState = CAL_PROCESS_WORD_SENT;
            break;
        }
        default: m_calState = CAL_IDLE; break;
    }
}
