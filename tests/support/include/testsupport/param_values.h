#pragma once
// Typed value records of the parameter database, one builder per member a data type uses.
#include "param/value.h"

namespace testsupport {

// Types 0, 1, 9 (and the first byte of a text).
inline ParamValue byte(u8 v) {
    ParamValue r;
    r.byte = v;
    return r;
}
// Type 2.
inline ParamValue i16v(i16 v) {
    ParamValue r;
    r.i16v = v;
    return r;
}
// Types 3 (milliseconds), 6 and 8.
inline ParamValue i32v(i32 v) {
    ParamValue r;
    r.i32v = v;
    return r;
}
// Types 4 and 5 (with its status byte).
inline ParamValue f32v(f32 v, u8 status = 0) {
    ParamValue r;
    r.f32v = v;
    r.status = status;
    return r;
}

}  // namespace testsupport
