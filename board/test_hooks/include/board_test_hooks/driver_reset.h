#pragma once
// Hooks the test kit uses between tests; the instrument itself never resets its drivers in place.
#include <cstdint>

// Resets the state of every board driver (hook tables, counters, LEDs, self-test state...).
void boardDriversResetForTest();
// Sets the 1/1024 s counter (tests of its wrap).
void boardSetMillisecondCounterForTest(std::uint32_t value);
