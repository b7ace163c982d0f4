// The two-input maths block: one function of two scaled inputs in double precision, checked
// against the limits before the float store; a bad input or a result out of range (a NaN
// included) takes the Fallback Strategy.
#include <cmath>

#include "access/rights.h"
#include "blockgen/AnOper.h"
#include "fallback.h"
#include "nvol/nvol.h"

using namespace fallback;

namespace {

enum Operation : u8 {
    OFF = 0,
    ADD,
    SUBTRACT,
    MULTIPLY,
    DIVIDE,
    ABS_DIFF,
    SELECT_MAX,
    SELECT_MIN,
    HOT_SWAP,
    SAMPLE_HOLD,
    POWER,
    SQUARE_ROOT,
    LOG10,
    LN,
    EXPONENTIAL,
    TEN_TO_X,
    SELECT_INPUT = 51,
};
// Operations 11 to 49 read input 1 alone; AnOper_execute then takes input 2 as 0 with a good
// status, so an unused input cannot spoil the result.
constexpr u8 kFirstSingle = 11, kLastSingle = 49;
constexpr u16 kRuleSelectorShown = 1;

struct Outcome {
    f64 value = 0.0;
    u8 bad = 0;
    bool above = false;  // counts as above the High Limit (a division by zero)
    bool hold = false;   // Output value and status stay as they are
};

// Both inputs good.
Outcome compute(const AnOper_nv_t& nv, u8 op, f64 a, f64 b) {
    Outcome o;
    const f64 fallback = static_cast<f32>(nv.fallback_value);
    const auto fail = [&] { o.value = fallback, o.bad = 1; };
    switch (op) {
        case ADD: o.value = a + b; break;
        case SUBTRACT: o.value = a - b; break;
        case MULTIPLY: o.value = a * b; break;
        case DIVIDE:
            if (b == 0.0) {
                // The value stays 0 and the flag stands in for the quotient, so the result counts
                // as above the High Limit whatever the sign of a: -5 / 0 under CLIP_BAD gives the
                // High Limit.
                o.above = true;
            } else {
                o.value = a / b;
            }
            break;
        case ABS_DIFF: o.value = std::fabs(a - b); break;
        case SELECT_MAX: o.value = a >= b ? a : b; break;
        case SELECT_MIN: o.value = a < b ? a : b; break;
        case HOT_SWAP: o.value = a; break;
        case SAMPLE_HOLD:
            o.value = a;
            o.hold = b == 0.0;
            break;
        case POWER:
            // 0 to the power 0 is set to 1. A negative base fails even with a whole exponent, so
            // (-2)^2 gives the fallback, and 0 to a negative power fails because it would be
            // infinite.
            if (a == 0.0 && b == 0.0) {
                o.value = 1.0;
            } else if (a < 0.0 || (a == 0.0 && b < 0.0)) {
                fail();
            } else {
                o.value = std::pow(a, b);
            }
            break;
        case SQUARE_ROOT: a >= 0.0 ? void(o.value = std::sqrt(a)) : fail(); break;
        case LOG10: a > 0.0 ? void(o.value = std::log10(a)) : fail(); break;
        case LN: a > 0.0 ? void(o.value = std::log(a)) : fail(); break;
        case EXPONENTIAL: o.value = std::exp(a); break;
        case TEN_TO_X: o.value = std::pow(10.0, a); break;
        case SELECT_INPUT: o.value = nv.selector == 1 ? b : a; break;
        default: break;  // 16..50 give 0
    }
    return o;
}

// Exactly one of two inputs is bad.
Outcome one_bad(const AnOper_nv_t& nv, u8 op, f64 a, f64 b, bool good1) {
    // Starts from the fallback with a bad status; the cases below lift that where the good input
    // is enough for an answer.
    Outcome o;
    o.value = static_cast<f32>(nv.fallback_value);
    o.bad = 1;
    switch (op) {
        case SELECT_MAX:
        case SELECT_MIN:
        case HOT_SWAP:
            o.value = good1 ? a : b;
            o.bad = 0;
            break;
        case SAMPLE_HOLD:
            // With input 1 bad, input 2 must be good, and its zero asks for a hold: the present
            // status is carried on. AnOper_execute leaves the value alone for this operation while
            // an input is bad.
            if (!good1 && b == 0.0) o.bad = nv.output_status;
            break;
        case SELECT_INPUT:
            // Selector 1 means input 2, which is good here just when input 1 is not. Selector 1
            // with good1 false passes b; selector 0 with good1 true passes a.
            if ((nv.selector == 1) != good1) {
                o.value = nv.selector == 1 ? b : a;
                o.bad = 0;
            }
            break;
        default: break;
    }
    return o;
}

}  // namespace

void AnOper_execute(u8, u8*, u8* nvBytes, u8*, u8) {
    auto& nv = *reinterpret_cast<AnOper_nv_t*>(nvBytes);
    const u8 op = nv.operation;
    if (op == OFF) return;
    const bool single = op >= kFirstSingle && op <= kLastSingle;
    // The product is formed in double, so 1e30 times 1e30 gives 1e60 instead of infinity and can
    // still be compared with the limits.
    const f64 a = static_cast<f64>(static_cast<f32>(nv.input1)) * static_cast<f32>(nv.multiplier1);
    const f64 b = single ? 0.0 : static_cast<f64>(static_cast<f32>(nv.input2)) * static_cast<f32>(nv.multiplier2);
    const bool good1 = nv.input1_status == kStatusOk;
    const bool good2 = single || nv.input2_status == kStatusOk;

    Outcome o;
    // A one-input operation counts input 2 as good, so its bad input 1 must be kept out of one_bad
    // and goes to the plain fallback.
    if (good1 && good2) {
        o = compute(nv, op, a, b);
    } else if (!single && good1 != good2) {
        o = one_bad(nv, op, a, b, good1);
    } else {
        o.value = static_cast<f32>(nv.fallback_value);
        o.bad = 1;
    }
    // Must come before the limit check and the writes, or a held output would be replaced.
    if (o.hold) return;

    const f64 low = static_cast<f32>(nv.low_limit), high = static_cast<f32>(nv.high_limit);
    const Side side = o.above ? Side::HIGH : check(o.value, {low, high});
    if (side != Side::WITHIN) {
        // The clip strategies and unlisted values go to default. A low value needs no line there,
        // because the clamp after the switch lifts it: with limits 0 and 100, -5 becomes 0. The
        // same clamp turns a fallback of 150 into 100.
        switch (nv.strategy) {
            case FALL_BAD:
            case FALL_GOOD: o.value = static_cast<f32>(nv.fallback_value); break;
            case UPSCALE: o.value = high; break;
            case DOWNSCALE: o.value = low; break;
            default:
                if (side == Side::HIGH) o.value = high;
                if (side == Side::NONE) o.value = static_cast<f32>(nv.fallback_value);
                break;
        }
        o.value = o.value > high ? high : o.value < low ? low : o.value;
        o.bad = 1;
    }
    const bool bad_inputs = !good1 || !good2;
    // CLIP_GOOD and FALL_GOOD report a good output even for bad inputs; otherwise a nonzero bad,
    // whatever its number, becomes kStatusError.
    const u8 status = good(nv.strategy) ? kStatusOk : (o.bad != 0 ? kStatusError : kStatusOk);
    if (op == SAMPLE_HOLD && bad_inputs) {
        nvol_write_uint8_m(status, &nv.output_status, 0);
        return;
    }
    const f32 out = static_cast<f32>(o.value);
    nvol_write_f32_status_m(&out, status, reinterpret_cast<u8*>(&nv.output), 0);
}

void AnOper_cold_start(u8, u8*, u8* nvBytes, u8) {
    auto& nv = *reinterpret_cast<AnOper_nv_t*>(nvBytes);
    const f32 zero = 0.0f;
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv.multiplier1), 0, 1.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv.multiplier2), 0, 1.0);
    // The inputs go to 0, but the status each one has now is written back with it.
    nvol_write_f32_status_m(&zero, nv.input1_status, reinterpret_cast<u8*>(&nv.input1), 0);
    nvol_write_f32_status_m(&zero, nv.input2_status, reinterpret_cast<u8*>(&nv.input2), 0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv.high_limit), 0, 99999999.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv.low_limit), 0, -99999999.0);
}

u8 AnOper_AvailAlt(u16 rule, u8*, u8* nvBytes, u8, u8 connection) {
    const auto& nv = *reinterpret_cast<const AnOper_nv_t*>(nvBytes);
    if (rule != kRuleSelectorShown || nv.operation != SELECT_INPUT) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 AnOper_Effects(u16, u8*, u8*, u8, u8) { return 1; }
