/*
 * Places a value against two limits; a value equal to either is within.
 */
#include "fallback.h"

#include <cmath>

namespace fallback {

Side check(f64 value, Limits limits) {
    if (std::isnan(value)) return Side::NONE;
    if (value > limits.high) return Side::HIGH;
    if (value < limits.low) return Side::LOW;
    return Side::WITHIN;
}

}  // namespace fallback
