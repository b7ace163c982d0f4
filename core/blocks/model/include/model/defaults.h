#pragma once
// Default values of parameters, generated from the class data files, that a class's cold start
// writes into a fresh instance.
#include <cstddef>

#include "base/types.h"

struct ParamDefault {
    u8 subclass;
    u8 parameter;
    f64 number;            // the value of a numeric parameter
    const char16_t* text;  // the text of a string parameter, else null
};

// Stores each default into the instance's RAM or NV data (plain stores: a cold start rebuilds the
// whole NV image). Parameters that do not resolve are skipped; returns how many were written.
std::size_t apply_param_defaults(u8 class_id, u8 instance, const ParamDefault* defaults, std::size_t count);
