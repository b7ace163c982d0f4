// Reading side of a whole file: records in order, the layout from the header block, the group
// state from reference, sample and alarm records.
#include "history/uhh_file_codec.h"

namespace history {

// Decodes a history file one record per call, keeping the running state that later records depend
// on. A segment header announces how many point headers follow; when the last of them arrives the
// layout is built, and reference, sample and alarm records are decoded against it. A sample's time
// is reckoned by adding the current interval to the last sample time, so records must be read in
// file order. The first failure is kept and returned by later calls, and validEnd_ stays at the
// end of the last whole record.
HistError UhhFileDecoder::next(UhhRecord* out) {
    if (stopped_ != HistError::Ok) return stopped_;
    out->offset = reader_.offset();
    u16 id = 0;
    HistError st = reader_.begin(&id);
    if (st == HistError::Ok) {
        out->id = id;
        st = decodeBody(id, out);
        if (st == HistError::Ok) st = reader_.end();
    }
    if (st != HistError::Ok) {
        stopped_ = st;
        return st;
    }
    validEnd_ = reader_.offset();
    return HistError::Ok;
}

UhhSampleRecord UhhFileDecoder::sampleRecord() const {
    UhhSampleRecord s;
    s.time = state_.lastSampleTime;
    for (std::size_t v = 0; v < state_.values.size(); ++v) s.values.push_back(state_.value(layout_, v));
    s.statuses = state_.statuses;
    s.pointStates = state_.pointStates;
    return s;
}

HistError UhhFileDecoder::decodeBody(u16 id, UhhRecord* out) {
    bool ok = false;
    auto decodeInto = [&](auto record) {
        ok = decodeFields(reader_, &record);
        out->body = std::move(record);
    };
    switch (id) {
        case UHH_REC_FILE_HDR: {
            UhhFileHeader h;
            ok = decodeFields(reader_, &h);
            // The first sample is timed from here: with a lead of 2 and an interval of 5 it falls
            // at -2 + 5 = 3 after the start.
            state_.lastSampleTime = -h.lead;
            out->body = h;
            break;
        }
        case UHH_REC_FILE_END: decodeInto(UhhFileEnd{}); break;
        case UHH_REC_HIST_HDR: decodeInto(UhhHistHeader{}); break;
        case UHH_REC_SEG_HDR: {
            UhhSegmentHeader seg;
            ok = decodeFields(reader_, &seg);
            // The old layout is dropped at once, since the new one can only be built when all the
            // announced point headers are in.
            pointsDue_ = seg.pointTypes.size();
            headers_.clear();
            layout_ = {};
            state_.reset(layout_);
            out->body = std::move(seg);
            break;
        }
        case UHH_REC_PT_HDR:
        case UHH_REC_PT_HDR + 1:
        case UHH_REC_PT_HDR + 2:
        case UHH_REC_PT_HDR + 3: {
            UhhPointHeader pt;
            ok = decodeFields(reader_, id, &pt) && pt.storage.valid();
            // Headers beyond the announced number are still returned, but leave layout and state
            // alone.
            if (ok && headers_.size() < pointsDue_) {
                headers_.push_back(pt);
                if (headers_.size() == pointsDue_) {
                    layout_ = UhhLayout::from(headers_);
                    state_.reset(layout_);
                }
            }
            out->body = std::move(pt);
            break;
        }
        case UHH_REC_INTERVAL_INC:
        case UHH_REC_INTERVAL_DEC: {
            UhhIntervalChange c;
            ok = decodeFields(reader_, id, &c);
            // The size carries no sign: an interval of 5 with a decrease of 2 gives 3 for the
            // samples that follow.
            state_.interval += c.increase ? c.size : -c.size;
            out->body = c;
            break;
        }
        case UHH_REC_REF_DATA: {
            UhhReference ref;
            ok = decodeReferenceFields(reader_, layout_, &ref, &state_);
            out->body = ref;
            break;
        }
        case UHH_REC_ALM_STAT: {
            UhhAlarmStat a;
            ok = decodeAlarmStatFields(reader_, layout_, &a.time, &state_);
            a.states = state_.alarms;
            out->body = std::move(a);
            break;
        }
        case UHH_REC_ALM_CHANGE + 1:
        case UHH_REC_ALM_CHANGE + 2:
        case UHH_REC_ALM_CHANGE + 3: {
            UhhAlarmChange c;
            // The index is tested before the xor, so a change for an alarm outside the layout
            // fails instead of writing past the array.
            ok = decodeFields(reader_, id, &c) && c.index < state_.alarms.size();
            // x is a difference, not the new state: 1 with an x of 3 becomes 2.
            if (ok) state_.alarms[c.index] ^= c.x;
            out->body = c;
            break;
        }
        case UHH_REC_MESSAGE: decodeInto(UhhMessage{}); break;
        case UHH_REC_LOST_DATA:
            ok = true;
            out->body = UhhLostData{};
            break;
        case UHH_REC_BATCH_START: decodeInto(UhhBatchStart{}); break;
        case UHH_REC_BATCH_STOP: decodeInto(UhhBatchStop{}); break;
        case UHH_REC_BATCH_HDR: decodeInto(UhhBatchHeader{}); break;
        case UHH_REC_MESSAGE_REF: decodeInto(UhhMessageRef{}); break;
        case UHH_REC_SAMPLE:
            ok = decodeSampleFields(reader_, layout_, &state_);
            // Time moves on before sampleRecord() copies it, so the record bears its own time and
            // not the previous sample's.
            state_.lastSampleTime += state_.interval;
            out->body = sampleRecord();
            break;
        default: break;  // 276 (no change) is never written
    }
    if (ok) return HistError::Ok;
    // The reader's own error comes first; BadRecord covers fields that were read but refused, and
    // ids with no case above.
    return reader_.status() != HistError::Ok ? reader_.status() : HistError::BadRecord;
}

}  // namespace history
