#include "io_spi/fi2_settings.h"

u32 qioQ5100FI2GetPSUEnum(f32 millivolts) {
    // The bounds are whole millivolts, so comparing the value itself gives what comparing its
    // integer part would, without converting a value outside the integers.
    for (u32 i = 1; i < qioQ5100FI2PSUValuesmV.size(); ++i) {
        const i32 bound = (qioQ5100FI2PSUValuesmV[i - 1] + qioQ5100FI2PSUValuesmV[i]) / 2;
        if (!(millivolts >= static_cast<f32>(bound))) return i - 1;
    }
    return static_cast<u32>(qioQ5100FI2PSUValuesmV.size() - 1);
}

u32 qioQ5100FI2GetDebounceEnum(u32 microseconds) {
    for (u32 i = 1; i < qioQ5100FI2DebounceValuesus.size(); ++i) {
        if (qioQ5100FI2DebounceValuesus[i] > microseconds) return i - 1;
    }
    return static_cast<u32>(qioQ5100FI2DebounceValuesus.size() - 1);
}
