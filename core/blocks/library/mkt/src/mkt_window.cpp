/*
 * Turns timed inputs into a mean kinetic temperature over a ring of intervals. Steps are gathered
 * by account; when an interval ends, advance drops the oldest entry, pushes the new term and
 * recomputes the result from the running sum. The work is done on a header copy in the object, and
 * commit makes it permanent. At start-up validate picks an intact header, then either rebuilds an
 * empty window or resumes the old one, replaying the time without power as no data.
 */
#include "mkt_window.h"

#include <bit>
#include <cmath>

namespace mkt {
namespace {

constexpr f64 kGasConstant = 0.0083144;  // kJ/(mol K)
constexpr u8 kStatusOk = 0;
constexpr u8 kStatusError = 7;
constexpr u8 kStatusNoData = 9;
constexpr f64 kNoValue = -9999.0;

bool is_no_data(u64 bits) { return bits == kNoDataMarker; }
// Both markers fail this test: the no-data pattern is a NaN and the error pattern a subnormal
// number. They can thus share the ring with real terms without entering the sum.
bool ordinary(f64 v) {
    const int c = std::fpclassify(v);
    return c == FP_ZERO || c == FP_NORMAL;
}

}  // namespace

Window::Window(Record* r, mkt_ram_t* ram, const mkt_nv_t* nv)
    : r_(r), ram_(ram), nv_(nv), h_(r->a), ring_sum_(ram->ring_checksum) {
    k_ = ram->k;
    // The slot count is held between 1 and the ring's capacity. With an interval of 60, 1000 ticks
    // per second and 24 slots, an interval is 60000 ticks and the window 1440000.
    slots_ = nv->num_samples < 1 ? 1 : nv->num_samples > kRingSlots ? kRingSlots : nv->num_samples;
    interval_ = static_cast<i64>(i32{nv->sample_interval}) * ram->ticks_per_second;
    window_ = interval_ * slots_;
}

// An interval too cold for the activation energy underflows: below the normal numbers its term
// weighs nothing against the others, and as zero it stays counted and apart from the markers.
f64 Window::term() const {
    // One good tick is enough to make the interval valid, whatever else it held. Without any, no
    // data takes precedence over an error.
    if (h_.good_ticks != 0) {
        const f64 t = std::exp(k_ / h_.minimum) + std::exp(k_ / h_.maximum);
        return std::fpclassify(t) == FP_SUBNORMAL ? 0.0 : t;
    }
    return std::bit_cast<f64>(h_.nodata_ticks != 0 ? kNoDataMarker : kErrorMarker);
}

// The MKT of terms adding up to sum. When every term underflowed there is no mean to take the
// logarithm of: an error, not a temperature.
void Window::store_mkt(f64 sum, u32 terms) {
    // Inverts the exponential: k divided by the logarithm of the mean term. With k at -10000 and
    // two terms of exp(-40), the logarithms leave -40 and the result is 250. A mean of 1 or more
    // would give no positive temperature and ends as an error.
    const f64 log_mean = sum > 0.0 ? std::log(sum) - std::log(static_cast<f64>(terms)) : 0.0;
    const f64 mkt = log_mean < 0.0 ? k_ / log_mean : 0.0;
    if (std::isfinite(mkt) && mkt > 0.0) {
        store_result(mkt, kStatusOk);
    } else {
        store_result(kNoValue, kStatusError);
    }
}

void Window::store_result(f64 value, u8 status) {
    h_.mkt = value;
    h_.status = status;
}

void Window::account(const StepInput& in, i64 step) {
    const u32 ticks = static_cast<u32>(step);
    const bool error = in.status != kStatusOk && in.status != 5 && in.status != kStatusNoData;
    if (error && h_.interval_end > 0.0) h_.bad_time = h_.processed_system;
    if (in.status == kStatusOk) {
        // The extremes are zero at the start of an interval, so the first good step must replace
        // them instead of being compared with them.
        if (h_.good_ticks == 0) {
            h_.minimum = in.minimum;
            h_.maximum = in.maximum;
        } else {
            if (in.minimum < h_.minimum) h_.minimum = in.minimum;
            if (in.maximum > h_.maximum) h_.maximum = in.maximum;
        }
        h_.good_ticks = h_.good_ticks + ticks;
        // Before the first interval is complete, a provisional result comes from the extremes
        // gathered so far, which are two terms.
        if (h_.entries == 0) store_mkt(term(), 2);
    } else if (in.status == 5 || in.status == kStatusNoData) {
        h_.nodata_ticks = h_.nodata_ticks + ticks;
        if (h_.entries == 0 && h_.good_ticks == 0) store_result(kNoValue, kStatusNoData);
    } else {
        h_.bad_ticks = h_.bad_ticks + ticks;
        if (h_.entries == 0 && h_.good_ticks == 0 && h_.nodata_ticks == 0) store_result(kNoValue, kStatusNoData);
    }
}

// Commits the removal with update_in_progress set before push overwrites the slot. After a power
// cut the checksum then leaves that slot out, and resume can repeat the push from the committed
// header.
void Window::drop() {
    h_.update_in_progress = 1;
    if (h_.entries >= slots_) {
        be64* leaving = slot_at(r_, h_.read);
        const u64 bits = *leaving;
        const f64 v = std::bit_cast<f64>(bits);
        if (is_no_data(bits)) h_.nodata_entries = h_.nodata_entries - 1;
        if (ordinary(v)) {
            h_.sum = h_.sum - v;
        } else {
            // The count is raised ahead of the push, which lowers it again if the new term is a
            // marker. A leaving valid entry needs no change, since its place is assumed to be
            // refilled by a valid one. When one marker replaces another, the count goes up and
            // down by one and ends unchanged.
            h_.valid_entries = h_.valid_entries + 1;
        }
        ring_sum_ = static_cast<u16>(ring_sum_ - byte_sum(leaving, 8));
    } else {
        h_.valid_entries = h_.valid_entries + 1;
    }
    h_.read = next_slot(h_, h_.read);
    commit();
}

void Window::push() {
    // The first entry goes to the slot that write already names; later ones move on first.
    if (h_.entries != 0) h_.write = next_slot(h_, h_.write);
    const f64 t = term();
    const be64 stored = std::bit_cast<u64>(t);
    be64* slot = slot_at(r_, h_.write);
    put(*slot, stored);
    ring_sum_ = static_cast<u16>(ring_sum_ + byte_sum(slot, 8));
    h_.minimum = 0.0;
    h_.maximum = 0.0;
    h_.nodata_ticks = 0;
    h_.bad_ticks = 0;
    h_.good_ticks = 0;
    const u64 bits = std::bit_cast<u64>(t);
    if (is_no_data(bits)) h_.nodata_entries = h_.nodata_entries + 1;
    if (ordinary(t)) {
        h_.sum = h_.sum + t;
    } else {
        h_.valid_entries = h_.valid_entries - 1;
    }
    if (h_.entries < slots_) h_.entries = h_.entries + 1;
    h_.interval_end = static_cast<f64>(h_.processed_elapsed + interval_);
}

// Each entry holds two terms, the interval's minimum and maximum.
void Window::result() {
    const u32 n = h_.valid_entries;
    if (n > 0) {
        store_mkt(h_.sum, 2 * n);
    } else {
        // Subtracting terms one by one can leave a rounding residue, so the sum restarts from
        // exact zero once no valid entry remains.
        h_.sum = 0.0;
        store_result(h_.nodata_entries != 0 ? 0.0 : kNoValue, h_.nodata_entries != 0 ? kStatusNoData : kStatusError);
    }
}

void Window::advance() {
    drop();
    push();
    result();
    h_.update_in_progress = 0;
    commit();
}

// Leaves processed_elapsed alone, so time goes on from where it was. The interval end becomes 0,
// which tells run to set a new one.
void Window::clear() {
    h_.minimum = 0.0;
    h_.maximum = 0.0;
    h_.sum = 0.0;
    h_.mkt = 0.0;
    h_.nodata_ticks = 0;
    h_.bad_ticks = 0;
    h_.good_ticks = 0;
    h_.entries = 0;
    h_.valid_entries = 0;
    h_.nodata_entries = 0;
    h_.processed_system = 0;
    h_.bad_time = 0;
    h_.update_in_progress = 0;
    h_.interval_end = 0.0;
    h_.status = kStatusNoData;
    const u32 start = bus_address(r_->ring);
    h_.ring_start = start;
    h_.read = start;
    h_.write = start;
    h_.ring_end = start + 8u * slots_;
    // An empty ring has the checksum's starting value, the same as in ring_checksum.
    ring_sum_ = 42;
    commit();
}

void Window::rebuild(i64 elapsed_now) {
    // One tick back gives the run that follows at least one step to process.
    h_.processed_elapsed = elapsed_now - 1;
    // The settings are stored with the window so that a later start-up can tell whether its terms
    // still fit them.
    put(r_->sample_interval, bedouble{static_cast<f64>(i32{nv_->sample_interval})});
    put(r_->heat_of_activation, bedouble{static_cast<f64>(f32{nv_->heat_of_activation})});
    clear();
}

void Window::validate(i64 elapsed_now, i64 system_now) {
    // Copy A is the working header, B the last committed one; a copy that fails takes the other.
    bool good = pointers_ok(r_, r_->a, slots_) && r_->checksum_a == header_checksum(r_->a, ring_checksum(r_, slots_));
    if (good) {
        put(r_->b, r_->a);
    } else {
        // The copy comes before the check because ring_checksum reads header A.
        put(r_->a, r_->b);
        good = pointers_ok(r_, r_->a, slots_) && r_->checksum_b == header_checksum(r_->a, ring_checksum(r_, slots_));
    }
    // The constructor copied header A before this possible repair, so the working copy and the
    // ring sum are both taken again.
    h_ = r_->a;
    ring_sum_ = ring_checksum(r_, slots_);
    const bool same_settings = r_->sample_interval == static_cast<f64>(i32{nv_->sample_interval}) &&
                               r_->heat_of_activation == static_cast<f64>(f32{nv_->heat_of_activation});
    if (!good || !same_settings) {
        rebuild(elapsed_now);
    } else {
        resume(elapsed_now, system_now);
    }
    ram_->ring_checksum = ring_sum_;
    // The resumed window shows its result at once, not only after its next step.
    ram_->pv = static_cast<f32>(f64{h_.mkt});
    ram_->status = h_.status;
}

void Window::resume(i64 elapsed_now, i64 system_now) {
    const i64 processed = h_.processed_system;
    const bool pending = h_.update_in_progress != 0;
    if (system_now > processed) {
        const i64 gap = system_now - processed;
        // After a gap longer than the window, no old entry would still be inside it.
        if (gap > window_) return rebuild(elapsed_now);
        // The drop was already committed, so what remains of the interrupted advance is the push
        // and the result.
        if (pending) {
            push();
            result();
            h_.update_in_progress = 0;
            commit();
        }
        if (h_.interval_end != 0.0) {
            // Elapsed time has a new origin, so the end moves to keep the ticks left in the
            // interval. With 5000 processed, an end of 5300, a gap of 100 and elapsed now at 150,
            // the new end is 50 + 300 = 350. This needs the old processed_elapsed, so it must come
            // before the assignment below.
            h_.interval_end = static_cast<f64>(elapsed_now - gap) +
                              (f64{h_.interval_end} - static_cast<f64>(i64{h_.processed_elapsed}));
        }
        h_.processed_elapsed = elapsed_now - gap;
        // The time the instrument was off has no data.
        run(elapsed_now - 1, system_now - 1, [] { return StepInput{kStatusNoData, 0.0, 0.0}; });
    } else if (system_now < processed) {
        // The clock stands before the last processed time, so the length of the gap is unknown and
        // no time is added for it.
        if (pending) {
            push();
            result();
            h_.update_in_progress = 0;
        }
        const i64 moved = processed - (system_now - 1);
        if (h_.interval_end != 0.0) {
            // The ticks already counted tell how much of the interval is left. With an interval of
            // 600, 250 counted and elapsed now at 40, processing resumes at 39 and the end is 389,
            // which leaves 350.
            const i64 counted = i64{h_.good_ticks} + h_.bad_ticks + h_.nodata_ticks;
            h_.interval_end = static_cast<f64>(elapsed_now + interval_ - counted - 1);
        }
        // Moves with processed_system, so the age of the bad input stays the same.
        if (h_.bad_time != 0) h_.bad_time = h_.bad_time - moved;
        h_.processed_system = system_now - 1;
        h_.processed_elapsed = elapsed_now - 1;
        commit();
    }
}

}  // namespace mkt
