#pragma once
// The sliding window of one MKT instance: the per-cycle steps, the ring advance and the start-up
// validation and resume, on a working copy of header A that every step commits.
#include "blockgen/mkt.h"
#include "mkt_pool.h"

namespace mkt {

// Status of one step's input: 0 good (with the value range of the step), 5 or 9 no data, else error.
struct StepInput {
    u8 status;
    f64 minimum;
    f64 maximum;
};

class Window {
public:
    Window(Record* r, mkt_ram_t* ram, const mkt_nv_t* nv);

    // Start-up and configuration: validation, rebuild or resume at elapsed and system now.
    void validate(i64 elapsed_now, i64 system_now);
    // One engine cycle; input() gives the status of each step (its value range when good).
    template <typename Input>
    void run(i64 elapsed_now, i64 system_now, Input input);
    void clear();
    // The clock was set: a bad-input time keeps its place in elapsed time.
    void clock_moved(i64 delta) {
        if (h_.bad_time != 0) h_.bad_time = h_.bad_time + delta;
    }

private:
    void rebuild(i64 elapsed_now);
    void resume(i64 elapsed_now, i64 system_now);
    void account(const StepInput& in, i64 step);
    void drop();
    void push();
    void result();
    void advance();
    void store_result(f64 value, u8 status);
    void store_mkt(f64 sum, u32 terms);
    void commit() {
        mkt::commit(r_, h_, ring_sum_);
        ram_->ring_checksum = ring_sum_;
    }
    f64 term() const;

    Record* r_;
    mkt_ram_t* ram_;
    const mkt_nv_t* nv_;
    Header h_;
    u16 ring_sum_;
    f64 k_;
    i64 interval_;  // ticks of one interval
    i64 window_;    // ticks of the whole window
    u8 slots_;
};

template <typename Input>
void Window::run(i64 elapsed_now, i64 system_now, Input input) {
    h_.processed_system = system_now - (elapsed_now - h_.processed_elapsed);
    while (h_.processed_elapsed < elapsed_now) {
        if (h_.interval_end == 0.0) h_.interval_end = static_cast<f64>(h_.processed_elapsed + interval_);
        const i64 end = static_cast<i64>(h_.interval_end);
        const i64 target = elapsed_now >= end ? end : elapsed_now;
        const i64 step = target - h_.processed_elapsed;
        h_.processed_elapsed = h_.processed_elapsed + step;
        h_.processed_system = h_.processed_system + step;
        const StepInput in = input();
        account(in, step);
        if (h_.processed_elapsed >= end) advance();
        ram_->pv = static_cast<f32>(f64{h_.mkt});
        ram_->status = h_.status;
    }
    if (ram_->clear_request != 0) {
        ram_->clear_request = 0;
        clear();
        h_.interval_end = static_cast<f64>(h_.processed_elapsed + interval_);
    }
    const i64 bad = h_.bad_time;
    if (bad != 0 && (h_.processed_system >= bad + window_ || bad > h_.processed_system)) h_.bad_time = 0;
    commit();
}

}  // namespace mkt
