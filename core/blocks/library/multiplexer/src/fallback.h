#pragma once
// The fallback scheme the multiplexer and the two-input maths block share: what a bad input or an
// out-of-range value turns into under each Fallback Strategy.
#include "base/types.h"

namespace fallback {

enum Strategy : u8 { CLIP_BAD = 0, CLIP_GOOD = 1, FALL_BAD = 2, FALL_GOOD = 3, UPSCALE = 4, DOWNSCALE = 6 };
constexpr u8 kStatusOk = 0;
constexpr u8 kStatusError = 7;

// Strategies whose fallback output is good.
constexpr bool good(u8 strategy) { return strategy == CLIP_GOOD || strategy == FALL_GOOD; }

struct Limits {
    f64 low, high;
};

// Where a value lies against the limits; a NaN lies nowhere and so fails the check.
enum class Side : u8 { WITHIN, HIGH, LOW, NONE };
Side check(f64 value, Limits limits);

}  // namespace fallback
